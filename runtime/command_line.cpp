#include "runtime/command_line.h"

#include <charconv>
#include <cstring>

const char USAGE_TEXT[] =
    "usage: grainview [--headless] [--png DIR] [--threads N] [--stats FILE.csv]\n"
    "                 [--plot FILE] [--boundary-below X] [FRAME_FILE]\n"
    "\n"
    "Reads the frames of FRAME_FILE (asks for its name when none is given),\n"
    "appends the sums of squares at the checkpoints 0, 60, 100, 200 and 300 to\n"
    "grain_<t>.dat in the current directory and draws them in a window.\n"
    "\n"
    "  --headless          never open a window\n"
    "  --png DIR           save each drawn checkpoint as DIR/grain_<t>.png\n"
    "  --threads N         threads for parsing and formatting (default: one per core)\n"
    "  --stats FILE.csv    write grain statistics of every frame\n"
    "  --plot FILE         write a coarsening plot (.png, .svg or .pdf) at the end\n"
    "  --boundary-below X  sum of squares below which a point counts as boundary (0.9)\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n";

namespace {

constexpr char VERSION_TEXT[] = "grainview 0.1.0\n";

bool parse_int(const char* text, int& value) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end;
}

bool parse_double(const char* text, double& value) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && *text != '\0';
}

}  // namespace

parse_outcome parse_command_line(int argc, char** argv, run_options& options, std::string& out, std::string& error) {
    bool only_operands = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        auto value = [&](const char*& text) {
            if (a + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            text = argv[++a];
            return true;
        };
        const char* text = nullptr;
        if (!only_operands && arg == "--") {
            only_operands = true;
        } else if (!only_operands && (arg == "-h" || arg == "--help")) {
            out = USAGE_TEXT;
            return parse_outcome::exit_ok;
        } else if (!only_operands && arg == "--version") {
            out = VERSION_TEXT;
            return parse_outcome::exit_ok;
        } else if (!only_operands && arg == "--headless") {
            options.headless = true;
        } else if (!only_operands && arg == "--png") {
            if (!value(text)) return parse_outcome::usage_error;
            options.png_dir = text;
            if (options.png_dir.empty()) {
                error = "option --png needs a directory";
                return parse_outcome::usage_error;
            }
        } else if (!only_operands && arg == "--threads") {
            if (!value(text)) return parse_outcome::usage_error;
            if (!parse_int(text, options.threads) || options.threads < 1) {
                error = "option --threads needs a positive integer, not '" + std::string(text) + "'";
                return parse_outcome::usage_error;
            }
        } else if (!only_operands && arg == "--stats") {
            if (!value(text)) return parse_outcome::usage_error;
            options.stats_csv = text;
        } else if (!only_operands && arg == "--plot") {
            if (!value(text)) return parse_outcome::usage_error;
            options.plot_file = text;
        } else if (!only_operands && arg == "--boundary-below") {
            if (!value(text)) return parse_outcome::usage_error;
            if (!parse_double(text, options.boundary_below)) {
                error = "option --boundary-below needs a number, not '" + std::string(text) + "'";
                return parse_outcome::usage_error;
            }
        } else if (!only_operands && arg.size() > 1 && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            return parse_outcome::usage_error;
        } else if (options.have_frame_file) {
            error = "more than one frame file given";
            return parse_outcome::usage_error;
        } else {
            options.have_frame_file = true;
            options.frame_files.push_back(arg);
        }
    }
    return parse_outcome::run;
}
