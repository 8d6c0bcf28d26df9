/*
 * Builds the wording of the program's errors and warnings and prints them to stderr. The builders
 * only return strings; report_error() does the printing, and report_warning() goes through it
 * unless the run is quiet. Paths are escaped and quoted as they enter a text, and report_error()
 * escapes the whole message once more, which leaves text already escaped unchanged. The program
 * name and the quiet flag are plain variables without a lock, so set them before other threads
 * report.
 */
#include "core/messages.h"

#include <cstdio>
#include <cstring>

// Replaces control characters by visible escapes and copies all other bytes, so UTF-8 names stay
// readable. A backslash is not escaped itself: the result is for reading, not for turning back
// into the original, and a second pass changes nothing.
std::string printable_text(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char byte) {
        switch (byte) {
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            // The two hex digits are the byte's high and low half: 0x1b becomes \x1b.
            default: out += {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            // In UTF-8 the control characters U+0080 to U+009F are the byte 0xc2 followed by 0x80
            // to 0x9f. Other pairs that begin with 0xc2 are printable and pass through; the length
            // test keeps a 0xc2 at the very end from reading past the text.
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

// Takes the error number as an argument, so a caller can save errno before other calls change it.
std::string cannot_errno(const char* verb, const std::string& path, int error_number) {
    return cannot(verb, path, std::strerror(error_number));
}

std::string out_of_memory() { return "out of memory"; }

std::string out_of_memory(const std::string& grid, std::uint64_t bytes) {
    constexpr std::uint64_t MB = 1000 * 1000, GB = 1000 * MB;
    // Decimal units, rounded up so that the need is not understated: 1,500,000,000 bytes read as 2
    // GB, 1,500,000 as 2 MB.
    const std::string need = bytes >= GB ? std::to_string((bytes + GB - 1) / GB) + " GB"
                                         : std::to_string((bytes + MB - 1) / MB) + " MB";
    return "out of memory (grid " + grid + " needs about " + need + ")";
}

namespace {

const char* program = "grainview";
bool quiet_run = false;

}  // namespace

// Keeps the pointer, not a copy: the name must stay valid as long as messages may be printed.
void set_program_name(const char* name) { program = name; }
const char* program_name() { return program; }

void report_error(const std::string& message) {
    // Output still buffered for stdout goes out first, so the error follows it where both streams
    // share a terminal.
    std::fflush(stdout);
    // Whatever a reason carries (a library's text, a name) stays on the line.
    std::fprintf(stderr, "%s: %s\n", program, printable_text(message).c_str());
}

namespace {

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

// Six significant digits at most: 0.1234567 reads 0.123457. The longest such text fits the buffer
// easily.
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

// Starts with a space and stands in brackets because it is meant to be appended to another
// message.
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
    // The option is suggested only where it can help: with a limit of 14 and a most of 127, a
    // count of 20 gets the hint and a count of 200 does not.
    if (count <= most) text += " (--max-entries " + std::to_string(count) + " allows it)";
    return text;
}

namespace {

std::string time_text(double time) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", time);
    return text;
}

}  // namespace

std::string checkpoints_not_reached(const std::vector<std::string>& names, double last_time) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    const std::string text =
        names.size() == 1 ? "checkpoint " + list + " was not reached" : "checkpoints " + list + " were not reached";
    return text + "; the last frame is at time " + time_text(last_time);
}

std::string nearer_frame_after_checkpoint(const std::string& checkpoint, double taken_time, double next_time) {
    return "checkpoint " + checkpoint + " took the frame at time " + time_text(taken_time) +
           ", the first within the tolerance, but the next frame, at time " + time_text(next_time) +
           ", is nearer to it; --nearest takes the nearest frame";
}

std::string removed_cut_short_block(const std::string& path, long long bytes) {
    return "removed a snapshot block cut short from the end of " + quoted_path(path) + " (" + std::to_string(bytes) +
           " bytes)";
}

std::string not_supported_yet(const std::string& what) { return what + " is not supported yet (use grainview)"; }

std::string read_by_first_rank(const std::string& path, long frame) {
    return quoted_path(path) + " is not laid out as a time line and one line a point from frame " +
           std::to_string(frame) + " on: rank 0 reads it alone from there (slower, the same results)";
}
