// Command-line helpers shared by the data tools: whole-text numbers, lists
// of reals, and the value that follows an option.
#pragma once

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tool_options {

// The whole text as a number: no blanks, nothing after it.
template <typename T>
bool parse_number(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end && !text.empty();
}

inline bool parse_real(std::string_view text, double& value) {
    return parse_number(text, value) && std::isfinite(value);
}

// Finite reals separated by commas.
inline bool parse_real_list(std::string_view text, std::vector<double>& values) {
    values.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        double v;
        if (!parse_real(text.substr(0, comma), v)) return false;
        values.push_back(v);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// For an option at argv[a] that is one of `with_values`, takes the value
// after it (a moves on to it). False with the reason for an unknown option
// or a missing value.
inline bool option_value(int argc, const char* const* argv, int& a, std::initializer_list<std::string_view> with_values,
                         std::string_view& value, std::string& error) {
    const std::string_view arg = argv[a];
    bool known = false;
    for (std::string_view name : with_values) known = known || arg == name;
    if (!known) {
        error = "unknown option '" + std::string(arg) + "'";
        return false;
    }
    if (a + 1 >= argc) {
        error = "option '" + std::string(arg) + "' needs a value";
        return false;
    }
    value = argv[++a];
    return true;
}

}  // namespace tool_options
