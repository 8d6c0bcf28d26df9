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

std::string frame_in_run(long frame_in_file, const std::string& file, long frame_of_run) {
    return "frame " + std::to_string(frame_in_file) + " of " + quoted_path(file) + " (frame " +
           std::to_string(frame_of_run) + " of the run)";
}

namespace {

std::string short_real(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::string time_not_increasing(const std::string& frame, double time, const std::string& previous_frame,
                                double previous_time) {
    return "frame times do not increase: " + frame + " is at time " + short_real(time) + ", after time " +
           short_real(previous_time) + " of " + previous_frame;
}

std::string grid_hint(long long points_per_frame, bool more_than) {
    return std::string(" (the file's frames hold ") + (more_than ? "more than " : "") +
           std::to_string(points_per_frame) + " points: is --grid right?)";
}

std::string appending_to_snapshots(const std::string& path) {
    return quoted_path(path) +
           " already holds data: this run appends its blocks (--resume continues a stopped run instead)";
}

std::string entry_count_limit_message(std::int32_t count, int limit, int most) {
    std::string text = "entry count " + std::to_string(count) + " is above the limit of " + std::to_string(limit);
    if (count <= most) text += " (--max-entries " + std::to_string(count) + " allows it)";
    return text;
}
