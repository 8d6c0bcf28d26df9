#include "core/messages.h"

#include <cstdio>
#include <cstring>

std::string printable_text(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char byte) {
        switch (byte) {
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            default: out += {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(byte);
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string quoted_path(const std::string& path) {
    std::string quoted(1, '\'');
    quoted += printable_text(path);
    quoted += '\'';
    return quoted;
}

std::string cannot(const char* verb, const std::string& path, const std::string& reason) {
    return std::string("cannot ") + verb + " " + quoted_path(path) + ": " + reason;
}

std::string cannot_errno(const char* verb, const std::string& path, int error_number) {
    return cannot(verb, path, std::strerror(error_number));
}

std::string out_of_memory() { return "out of memory"; }

std::string out_of_memory(const std::string& grid, std::uint64_t bytes) {
    constexpr std::uint64_t MB = 1000 * 1000, GB = 1000 * MB;
    const std::string need = bytes >= GB ? std::to_string((bytes + GB - 1) / GB) + " GB"
                                         : std::to_string((bytes + MB - 1) / MB) + " MB";
    return "out of memory (grid " + grid + " needs about " + need + ")";
}

void report_error(const std::string& message) {
    std::fflush(stdout);
    // Whatever a reason carries (a library's text, a name) stays on the line.
    std::fprintf(stderr, "grainview: %s\n", printable_text(message).c_str());
}

namespace {

bool quiet_run = false;

}  // namespace

void set_quiet(bool quiet) { quiet_run = quiet; }
bool quiet() { return quiet_run; }

void report_warning(const std::string& message) {
    if (!quiet_run) report_error("warning: " + message);
}
