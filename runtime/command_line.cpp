/*
 * Turns argv into a run_options, a text to print, or a one-line reason for refusing.
 * parse_command_line walks the arguments with getopt_long, whose table gives a long name its code;
 * take_option switches on that code, has the value checked by the small parsers and stores it. A
 * refused value leaves its reason in error and ends the scan as a usage error, so the options may
 * then be half filled and are not to be run. The check that needs two options, the slice against
 * the grid, waits until the scan is over. The scan works through getopt's global variables, so two
 * threads must not parse at once.
 */
#include "runtime/command_line.h"

#include "core/messages.h"

#include <getopt.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

// The header's extern declaration gives this const array external linkage; without it the name
// would be local to this source. Defaults and limits are written out by hand here, so a change in
// run_options or take_option needs the same change in this text.
const char USAGE_TEXT[] =
    "usage: grainview [OPTION]... [FRAME_FILE]...\n"
    "\n"
    "Reads the frames of the FRAME_FILEs, one after another as one run (asks for\n"
    "a name when none is given; - is standard input; gzip and zstd files are\n"
    "read as they are), appends the sums of squares of each checkpoint's frame\n"
    "to grain_<t>.dat and draws them in a window.\n"
    "\n"
    "Data:\n"
    "  --grid N|NX,NY,NZ      grid of the frame files (default 64)\n"
    "  --checkpoints LIST     checkpoint times, increasing, comma separated\n"
    "                         (default 0,60,100,200,300)\n"
    "  --tolerance X          a frame within X of the next checkpoint is its frame\n"
    "                         (default 1)\n"
    "  --nearest              each checkpoint takes the frame nearest to it within\n"
    "                         the tolerance; one no frame reaches is skipped\n"
    "  --max-entries N        the most entries a point may hold, 1 to 127\n"
    "                         (default 14)\n"
    "Output:\n"
    "  -o, --output-dir DIR   where the snapshot files go (created if missing;\n"
    "                         default: the current directory)\n"
    "  --png DIR              save each drawn checkpoint as DIR/grain_<t>.png\n"
    "  --stats FILE.csv       write grain statistics of every frame\n"
    "  --plot FILE            write a coarsening plot (.png, .svg or .pdf) at the end\n"
    "  --boundary-below X     sum of squares below which a point counts as\n"
    "                         boundary (default 0.9)\n"
    "  --grains FILE.csv      write one row per grain per frame\n"
    "  --min-volume N         leave grains of fewer points out of the grain table\n"
    "                         and the size statistics (default 1)\n"
    "  --export FILE.h5       write the 3D fields to HDF5, with an XDMF description\n"
    "                         next to it\n"
    "  --export-frames WHICH  checkpoints (default) or all\n"
    "  --export-centering C   point (default: values at the points) or cell (one\n"
    "                         voxel per point)\n"
    "  --lifetimes FILE.csv   write when each grain was first and last seen\n"
    "  --boundaries FILE.csv  write the area of each boundary of every frame\n"
    "  --spacing DX           write lengths in grid spacings times DX (default 1)\n"
    "  --time-scale S         write times as frame-file times times S (default 1)\n"
    "  --fit-from TIME        fit the growth exponent to the frames from this\n"
    "                         frame-file time on (default: from a fifth of the run)\n"
    "Pictures (window and --png; any of these: one slice, square cells, grey\n"
    "clamped at 255):\n"
    "  --slice AXIS=INDEX     the slice to show, such as k=10 or i=0 (default k=0,\n"
    "                         on a 2D grid its plane)\n"
    "  --picture-colour C     grey (default) or grains (a colour per grain,\n"
    "                         boundaries dark)\n"
    "  --picture-label        the frame time in the top left corner\n"
    "Running:\n"
    "  --headless             never open a window\n"
    "  --threads N            threads for parsing and formatting, 1 to 256\n"
    "                         (default: one per CPU the process may run on)\n"
    "  --progress SECONDS     print a progress line on stderr at this interval\n"
    "  --resume               continue the outputs of a stopped run of the same\n"
    "                         command: frames they hold are read, not written again\n"
    "  --follow               wait for the last frame file to grow (a simulation\n"
    "                         still writing it) and read its frames as they come\n"
    "  --follow-timeout SECONDS  end when it has not grown for this long (default 60)\n"
    "  -q, --quiet            no warnings and no progress (errors still show)\n"
    "  -h, --help             show this text\n"
    "  --version              show the version\n"
    "\n"
    "Exit status:\n"
    "  0        the frames were processed to the end, or Yes at the prompt\n"
    "  1        a file cannot be read or written, or holds bad data\n"
    "  2        a usage error\n"
    "  128+N    stopped by signal N (SIGTERM 143, SIGINT 130, SIGHUP 129) after\n"
    "           writing what the frames so far give\n";

namespace {

// Joined by the preprocessor's literal concatenation, so GRAINVIEW_VERSION has to be defined as a
// quoted string when this is compiled.
constexpr char VERSION_TEXT[] = "grainview " GRAINVIEW_VERSION "\n";
// About three weeks: the wait is counted in milliseconds in an int.
constexpr double MAX_FOLLOW_TIMEOUT_SECONDS = 2000000;

// Whole-text numbers: no blanks, no trailing characters.
bool parse_long(const std::string& text, long& value) {
    // from_chars skips no blanks and takes no leading plus, but it does accept a minus sign, so
    // callers check the range themselves. It stops at the first character that does not fit: "12x"
    // leaves ptr at the x, short of end, and is refused, though value already holds 12.
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // A number too large for a long comes back with an error code instead of wrapping round.
    return ec == std::errc() && ptr == end && !text.empty();
}

// Unlike strtod, from_chars ignores the locale, so the decimal separator is a point everywhere. It
// also reads "inf" and "nan", which the isfinite test turns away; range checks in the callers can
// therefore rely on ordinary comparisons.
bool parse_double(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty() && std::isfinite(value);
}

// Keeps empty pieces, so that stray commas reach the number parsers and are refused there: "1,,2"
// gives "1", "" and "2", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // For the last piece at is npos, and npos - start is still larger than what remains, so
        // substr takes everything to the end.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Accepts one size for a cube or three for a box, and writes grid once all checks have passed, so
// a refused text leaves the earlier grid in place.
bool parse_grid(const std::string& text, grid_size& grid, std::string& error) {
    const std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 1 && parts.size() != 3) {
        error = "option '--grid' needs N or NX,NY,NZ, not " + quoted_path(text);
        return false;
    }
    // Held as long until the product is known to fit an int. The test below divides rather than
    // multiplies, so it cannot overflow itself, and sizes of at least 1 rule out division by zero.
    // A cube of 1290 passes, as 1290 * 1290 = 1664100 is not above INT_MAX / 1290 = 1664716; a
    // cube of 1291 is refused.
    long sizes[3];
    for (std::size_t n = 0; n < 3; ++n) {
        // A single part serves all three directions: "64" becomes 64, 64, 64.
        const std::string& part = parts[parts.size() == 1 ? 0 : n];
        if (!parse_long(part, sizes[n]) || sizes[n] < 1) {
            error = "option '--grid' needs positive integer sizes, not " + quoted_path(text);
            return false;
        }
    }
    // The reader numbers points with an int.
    if (sizes[0] > INT_MAX / sizes[1] || sizes[0] * sizes[1] > INT_MAX / sizes[2]) {
        error = "grid " + quoted_path(text) + " has too many points (at most " + std::to_string(INT_MAX) + ")";
        return false;
    }
    // The casts lose nothing: a size above INT_MAX would have made one of the quotients above 0 or
    // exceeded one, and been refused.
    grid = grid_size{static_cast<int>(sizes[0]), static_cast<int>(sizes[1]), static_cast<int>(sizes[2])};
    return true;
}

bool parse_checkpoints(const std::string& text, std::vector<checkpoint_entry>& checkpoints, std::string& error) {
    // The list given replaces the default schedule, or that of an earlier --checkpoints, rather
    // than adding to it. This happens before any check, so a refused text leaves the list cut
    // short.
    checkpoints.clear();
    if (text.empty()) {
        error = "option '--checkpoints' needs at least one time";
        return false;
    }
    for (const std::string& part : split(text, ',')) {
        double time;
        if (!parse_double(part, time)) {
            error = "option '--checkpoints' needs numbers separated by commas, not " + quoted_path(text);
            return false;
        }
        // Equal times are refused too: "0,60,60.0" fails at its third entry. As each time is above
        // the one before, no two checkpoints can share a name, and so a snapshot file.
        if (!checkpoints.empty() && time <= checkpoints.back().time) {
            error = "checkpoints must increase: " + quoted_path(part) + " follows " + quoted_path(checkpoints.back().name);
            return false;
        }
        // The text is kept as typed, not formatted again from the number, so "60.0" stays "60.0"
        // in the file name.
        checkpoints.push_back(checkpoint_entry{time, part});
    }
    return true;
}

// Codes for options without a short letter. They start at 1000 to stay clear of the character
// values getopt_long returns: the letters o, q and h, and the marks '?' and ':'.
enum option_code : int {
    OPT_HEADLESS = 1000,
    OPT_PNG,
    OPT_THREADS,
    OPT_STATS,
    OPT_PLOT,
    OPT_BOUNDARY_BELOW,
    OPT_GRID,
    OPT_CHECKPOINTS,
    OPT_TOLERANCE,
    OPT_PROGRESS,
    OPT_EXPORT,
    OPT_EXPORT_FRAMES,
    OPT_GRAINS,
    OPT_MIN_VOLUME,
    OPT_MAX_ENTRIES,
    OPT_NEAREST,
    OPT_EXPORT_CENTERING,
    OPT_SLICE,
    OPT_PICTURE_COLOUR,
    OPT_PICTURE_LABEL,
    OPT_LIFETIMES,
    OPT_BOUNDARIES,
    OPT_SPACING,
    OPT_TIME_SCALE,
    OPT_FIT_FROM,
    OPT_RESUME,
    OPT_FOLLOW,
    OPT_FOLLOW_TIMEOUT,
    OPT_VERSION,
};

// A null flag field makes getopt_long return the code in the last field. Entries with a short
// letter share its code, so both spellings reach the same case. GNU getopt_long also takes
// unambiguous shortened names, and an exact name wins over longer ones: --export is not confused
// with --export-frames. The entry of zeros ends the table and has to stay last.
const option LONG_OPTIONS[] = {
    {"headless", no_argument, nullptr, OPT_HEADLESS},
    {"png", required_argument, nullptr, OPT_PNG},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"stats", required_argument, nullptr, OPT_STATS},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"boundary-below", required_argument, nullptr, OPT_BOUNDARY_BELOW},
    {"grid", required_argument, nullptr, OPT_GRID},
    {"checkpoints", required_argument, nullptr, OPT_CHECKPOINTS},
    {"tolerance", required_argument, nullptr, OPT_TOLERANCE},
    {"output-dir", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"progress", required_argument, nullptr, OPT_PROGRESS},
    {"export", required_argument, nullptr, OPT_EXPORT},
    {"export-frames", required_argument, nullptr, OPT_EXPORT_FRAMES},
    {"grains", required_argument, nullptr, OPT_GRAINS},
    {"min-volume", required_argument, nullptr, OPT_MIN_VOLUME},
    {"max-entries", required_argument, nullptr, OPT_MAX_ENTRIES},
    {"nearest", no_argument, nullptr, OPT_NEAREST},
    {"export-centering", required_argument, nullptr, OPT_EXPORT_CENTERING},
    {"slice", required_argument, nullptr, OPT_SLICE},
    {"picture-colour", required_argument, nullptr, OPT_PICTURE_COLOUR},
    {"picture-label", no_argument, nullptr, OPT_PICTURE_LABEL},
    {"lifetimes", required_argument, nullptr, OPT_LIFETIMES},
    {"boundaries", required_argument, nullptr, OPT_BOUNDARIES},
    {"spacing", required_argument, nullptr, OPT_SPACING},
    {"time-scale", required_argument, nullptr, OPT_TIME_SCALE},
    {"fit-from", required_argument, nullptr, OPT_FIT_FROM},
    {"resume", no_argument, nullptr, OPT_RESUME},
    {"follow", no_argument, nullptr, OPT_FOLLOW},
    {"follow-timeout", required_argument, nullptr, OPT_FOLLOW_TIMEOUT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages.
std::string option_name(int code) {
    // The letter codes are answered before the search, so they are named by their short form;
    // other codes get the long name from the table. The null test in the loop passes over the end
    // entry.
    if (code == 'o') return "-o";
    if (code == 'q') return "-q";
    if (code == 'h') return "-h";
    for (const option& o : LONG_OPTIONS)
        if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
    return "?";
}

// The value of a path option: it may not be empty.
bool path_value(int code, const char* text, std::string& out, std::string& error) {
    // An empty path means "not asked for" in the options, so storing one would silently drop the
    // output. text must not be null, which holds for options declared with required_argument.
    if (*text == '\0') {
        error = "option '" + option_name(code) + "' needs a path";
        return false;
    }
    out = text;
    return true;
}

// Returns false whatever happens, so that a case can set the message and give up in one return
// statement.
bool number_error(int code, const char* kind, const char* text, std::string& error) {
    error = "option '" + option_name(code) + "' needs " + kind + ", not " + quoted_path(text);
    return false;
}

// One option and its value into the options; false with the reason.
bool take_option(int code, const char* value, run_options& options, std::string& error) {
    // optarg is null for options that take no value; a std::string cannot be built from a null
    // pointer.
    const std::string text = value ? value : "";
    switch (code) {
        case OPT_HEADLESS: options.headless = true; return true;
        case 'q': options.quiet = true; return true;
        case OPT_RESUME: options.resume = true; return true;
        case OPT_FOLLOW: options.follow = true; return true;
        // Zero is allowed. The upper limit is 2000000 seconds, or 2000000000 milliseconds, just
        // under the 2147483647 an int holds. The message spells the limit out and has to change
        // with the constant. The value is parsed straight into the options, so one out of range is
        // stored there before the scan ends with the error.
        case OPT_FOLLOW_TIMEOUT:
            if (!parse_double(text, options.follow_timeout_seconds) || options.follow_timeout_seconds < 0 ||
                options.follow_timeout_seconds > MAX_FOLLOW_TIMEOUT_SECONDS)
                return number_error(code, "a number of seconds from 0 to 2000000", value, error);
            return true;
        case OPT_PNG:
            // An empty png_dir stands for no pictures, so an empty value is an error rather than a
            // way to switch them off.
            if (text.empty()) {
                error = "option '--png' needs a directory";
                return false;
            }
            options.png_dir = text;
            return true;
        case 'o':
            // Empty is the default and stands for the current directory; a user who wants that
            // leaves the option out or gives a dot.
            if (text.empty()) {
                error = "option '--output-dir' needs a directory";
                return false;
            }
            options.output_dir = text;
            return true;
        case OPT_STATS: return path_value(code, value, options.stats_csv, error);
        case OPT_PLOT: return path_value(code, value, options.plot_file, error);
        case OPT_EXPORT: return path_value(code, value, options.export_path, error);
        case OPT_GRAINS: return path_value(code, value, options.grains_csv, error);
        case OPT_LIFETIMES: return path_value(code, value, options.lifetimes_csv, error);
        case OPT_BOUNDARIES: return path_value(code, value, options.boundaries_csv, error);
        case OPT_SPACING:
        case OPT_TIME_SCALE: {
            // Both options follow the same rule, so one reference picks the field to fill. Zero is
            // refused along with negative factors.
            double& factor = code == OPT_SPACING ? options.spacing : options.time_scale;
            if (!parse_double(text, factor) || !(factor > 0)) return number_error(code, "a number above 0", value, error);
            // Set even when the factor is 1, which the factors alone could not tell from the
            // default.
            options.units_given = true;
            return true;
        }
        case OPT_FIT_FROM:
            // Negative times pass. NaN, the default that stands for "not given", cannot be typed
            // in, since parse_double refuses it.
            if (!parse_double(text, options.fit_from)) return number_error(code, "a number", value, error);
            return true;
        case OPT_THREADS: {
            // Parsed as a long and narrowed after the range check. A typed 0 is refused although
            // it is the default's mark for one thread per CPU. The message text is a temporary
            // that lives until number_error has returned, so passing its c_str() is sound.
            long threads;
            if (!parse_long(text, threads) || threads < 1 || threads > MAX_THREADS)
                return number_error(code, ("an integer from 1 to " + std::to_string(MAX_THREADS)).c_str(), value,
                                    error);
            options.threads = static_cast<int>(threads);
            return true;
        }
        case OPT_BOUNDARY_BELOW:
            if (!parse_double(text, options.boundary_below)) return number_error(code, "a number", value, error);
            return true;
        case OPT_GRID: return parse_grid(text, options.grid, error);
        case OPT_CHECKPOINTS: return parse_checkpoints(text, options.checkpoints, error);
        case OPT_TOLERANCE:
            // Zero is accepted, unlike for --progress below, where 0 is the default that means no
            // progress line.
            if (!parse_double(text, options.tolerance) || options.tolerance < 0)
                return number_error(code, "a number of at least 0", value, error);
            return true;
        case OPT_PROGRESS:
            if (!parse_double(text, options.progress_seconds) || options.progress_seconds <= 0)
                return number_error(code, "a number of seconds above 0", value, error);
            return true;
        case OPT_EXPORT_FRAMES:
            if (text == "checkpoints") {
                options.export_all_frames = false;
            } else if (text == "all") {
                options.export_all_frames = true;
            } else {
                error = "option '--export-frames' needs 'checkpoints' or 'all', not " + quoted_path(text);
                return false;
            }
            return true;
        case OPT_NEAREST: options.nearest = true; return true;
        case OPT_EXPORT_CENTERING:
            if (text != "point" && text != "cell") {
                error = "option '--export-centering' needs 'point' or 'cell', not " + quoted_path(text);
                return false;
            }
            options.export_cell_centred = text == "cell";
            return true;
        case OPT_SLICE: {
            long index;
            // The position in "ijk" is the axis number: 0, 1 or 2, in the order nx, ny, nz. For
            // "k=10" find gives 2 and the text from position 2 on gives index 10. The length test
            // comes first, and the || after it keeps substr(2) from running on a shorter text,
            // where it could throw. "k=" leaves an empty number and is refused.
            const std::size_t axis = text.size() >= 2 && text[1] == '=' ? std::string("ijk").find(text[0]) : std::string::npos;
            if (axis == std::string::npos || !parse_long(text.substr(2), index) || index < 0 || index > INT_MAX) {
                error = "option '--slice' needs AXIS=INDEX with AXIS i, j or k, such as k=10, not " + quoted_path(text);
                return false;
            }
            // Each of the three picture options sets this mark, so even one that repeats a
            // default, such as --slice k=0, counts as asking for a picture of its own.
            options.picture.requested = true;
            options.picture.slice_axis = static_cast<int>(axis);
            options.picture.slice_index = static_cast<int>(index);
            return true;
        }
        case OPT_PICTURE_COLOUR:
            if (text != "grey" && text != "grains") {
                error = "option '--picture-colour' needs 'grey' or 'grains', not " + quoted_path(text);
                return false;
            }
            options.picture.requested = true;
            options.picture.colour = text == "grains" ? picture_colour::grains : picture_colour::grey;
            return true;
        case OPT_PICTURE_LABEL:
            options.picture.requested = true;
            options.picture.label = true;
            return true;
        case OPT_MIN_VOLUME:
            // Goes directly into a long field, so there is no upper limit but that of the type.
            if (!parse_long(text, options.min_volume) || options.min_volume < 1)
                return number_error(code, "a positive integer", value, error);
            return true;
        case OPT_MAX_ENTRIES: {
            // The check uses MOST_ENTRIES while its message spells out 127, so the two have to be
            // changed together.
            long most = 0;
            if (!parse_long(text, most) || most < 1 || most > MOST_ENTRIES)
                return number_error(code, "an integer from 1 to 127", value, error);
            options.max_entries = static_cast<int>(most);
            return true;
        }
        // Help and version are answered by the caller before this function. A new table entry
        // without a case here ends up on this line.
        default: error = "unknown option"; return false;
    }
}

}  // namespace

// Works on options that come in with their defaults: values given replace them, and frame file
// names are appended to the list. A later option overrides an earlier one of the same kind, so
// --threads 2 --threads 8 leaves 8.
parse_outcome parse_command_line(int argc, char** argv, run_options& options, std::string& out, std::string& error) {
    // GNU order: options and operands in any order, '--' ends the options;
    // the leading ':' tells a missing value apart from an unknown option.
    optind = 0;  // a fresh scan, also when called more than once
    // Stops getopt_long from printing messages itself; the caller prints the one put together in
    // error.
    opterr = 0;
    for (;;) {
        // Remembered because optind moves on only when an argument is used up. Inside a cluster
        // such as -qh it stays put after the q, and the argument in hand is then the one at
        // before, not the one ahead of optind.
        const int before = optind;
        const int code = getopt_long(argc, argv, ":o:qh", LONG_OPTIONS, nullptr);
        if (code == -1) break;
        // The argument just scanned, for messages about it.
        const int scanned = optind > before ? optind - 1 : before;
        const std::string arg = scanned < argc ? argv[scanned] : "";
        // A bad short option leaves its letter in optopt, and the message names that letter alone:
        // x for -qx. A long one is recognised by its leading dashes and shown without its value:
        // --colour=red is reported as --colour.
        if (code == '?') {
            if (optopt != 0 && arg.rfind("--", 0) != 0)
                error = "invalid option " + quoted_path(std::string("-") + static_cast<char>(optopt));
            else
                error = "unrecognized option " + quoted_path(arg.substr(0, arg.find('=')));
            return parse_outcome::usage_error;
        }
        // optopt holds the code of the option that lacks its value, so --grid as the last argument
        // is reported by name.
        if (code == ':') {
            error = "option '" + option_name(optopt) + "' requires a value";
            return parse_outcome::usage_error;
        }
        // Answered at once, so what follows is not looked at, but a mistake before it is reported
        // first: "--grid x --help" is a usage error, "--help --grid x" shows the help.
        if (code == 'h') {
            out = USAGE_TEXT;
            return parse_outcome::exit_ok;
        }
        if (code == OPT_VERSION) {
            out = VERSION_TEXT;
            return parse_outcome::exit_ok;
        }
        if (!take_option(code, optarg, options, error)) return parse_outcome::usage_error;
    }
    // getopt_long has moved the operands behind the options in argv, keeping their order, and
    // optind is the first of them. A lone - counts as an operand and is stored like a name.
    for (int a = optind; a < argc; ++a) {
        // An unset variable in quotes on a shell line gives such an argument.
        if (*argv[a] == '\0') {
            error = "an empty frame file name";
            return parse_outcome::usage_error;
        }
        options.frame_files.push_back(argv[a]);
    }
    options.have_frame_file = !options.frame_files.empty();
    // The slice's index is checked against the grid, which may come after it.
    if (options.picture.slice_axis >= 0) {
        // In the order of the axis numbers take_option stores, i, j, k. Indices count from 0: on a
        // grid of 64, k=63 is the last slice, and k=64 is refused with "an index below 64".
        const int sizes[3] = {options.grid.nx, options.grid.ny, options.grid.nz};
        const int size = sizes[options.picture.slice_axis];
        if (options.picture.slice_index >= size) {
            error = std::string("option '--slice' needs an index below ") + std::to_string(size) + " for " +
                    "ijk"[options.picture.slice_axis] + ", not " + std::to_string(options.picture.slice_index);
            return parse_outcome::usage_error;
        }
    }
    return parse_outcome::run;
}
