/*
 * Turns the command line into run options, and the output times into step numbers. parse_run_args
 * walks the arguments once, checking each value by itself, and afterwards checks the rules that
 * join several options, since these may come in any order. It also fills in evenly spaced times
 * when no list was given. output_steps works on the finished options, because it needs both the
 * times and the time step, and it is where the order of the times is enforced.
 */
#include "tools/phasefield/phasefield.h"
#include "tools/tool_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace phasefield {

namespace {

// Limits one axis, not the volume: 4096 cubed is 2^36, so parse_grid checks the product as well.
constexpr int MAX_EDGE = 4096;
// At 14 entries per point this makes 1,879,048,192 slots, below the 2,147,483,647 an int32 can
// hold. Raising MAX_ENTRIES to 16 would need a lower limit here.
constexpr long long MAX_POINTS = 1LL << 27;  // keeps every slot index in 32 bits
constexpr int MAX_GRAINS = 1000000;
constexpr int MAX_THREADS = 1024;
constexpr long MAX_FRAMES = 100000;
constexpr double DEFAULT_EVERY = 10.0;
constexpr double DEFAULT_END = 300.0;

using tool_options::parse_number;
using tool_options::parse_real;

// parse_real has already refused infinities and NaN, so the result is finite.
bool parse_positive(std::string_view text, double& value) { return parse_real(text, value) && value > 0.0; }

// Output times: not negative.
bool parse_list(std::string_view text, std::vector<double>& times) {
    if (!tool_options::parse_real_list(text, times)) return false;
    for (double t : times)
        if (t < 0.0) return false;
    return true;
}

bool parse_grid(std::string_view text, grid_size& grid) {
    // Accepts one edge for a cube or all three: "64" gives 64,64,64, while "64,32" is refused. The
    // caller's grid is assigned only once everything has passed.
    int edge[3];
    int found = 0;
    for (;;) {
        // Tested before parsing, since a fourth number would be stored past the end of edge.
        if (found == 3) return false;
        const std::size_t comma = text.find(',');
        // Without a comma, substr takes all the remaining text. A trailing comma leaves an empty
        // text, which parse_number refuses.
        if (!parse_number(text.substr(0, comma), edge[found]) || edge[found] < 1 || edge[found] > MAX_EDGE)
            return false;
        ++found;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (found == 2) return false;
    if (found == 1) edge[1] = edge[2] = edge[0];
    // The cast makes the whole product 64-bit; in int it could overflow before the comparison.
    if (static_cast<long long>(edge[0]) * edge[1] * edge[2] > MAX_POINTS) return false;
    grid = {edge[0], edge[1], edge[2]};
    return true;
}

// Times 0, every, 2 every, ... up to end.
bool even_times(double every, double end, std::vector<double>& times) {
    times.clear();
    for (long m = 0;; ++m) {
        // Multiplied out from m rather than summed, so rounding errors do not build up over many
        // frames.
        const double t = static_cast<double>(m) * every;
        // The slack keeps a last frame that rounding puts just past the end: 3 * 0.1 is slightly
        // above 0.3, yet belongs to the range.
        if (t > end * (1.0 + 1e-12)) return true;
        if (m >= MAX_FRAMES) return false;
        times.push_back(t);
    }
}

}  // namespace

// The defaults are spelled out in this text, so it must change along with the constants above and
// the initializers in phasefield.h.
const char* run_usage() {
    return "usage: phasefield [--grid N|NX,NY,NZ] [--grains N] [--seed N] [--dt T]\n"
           "                  [--times T1,T2,...|--every T [--end T]] [--threads N]\n"
           "                  [--format e|f|g] [--mobility L] [--kappa K] [--threshold X]\n"
           "                  [--report [--fit-from T]] [-o FILE|-]\n"
           "Grows grains from a Voronoi start with a sparse phase-field model on a periodic\n"
           "grid and writes frames at the given times (standard output without -o or with -o -).\n"
           "Defaults: grid 64, 2000 grains, seed 1, dt 0.25, frames every 10 from 0 to 300,\n"
           "one thread per core, values as %.6e (f: %f, g: %g), L 0.5, kappa 0.5, threshold 1e-4.\n"
           "--report writes the grain figures of every frame to standard error, and the fit\n"
           "of R^n - R0^n = k (t - t0) to the mean radii of the frames from --fit-from (60) on.\n";
}

bool parse_run_args(int argc, const char* const* argv, run_options& o, std::string& error) {
    // Options are stored as they are read: a repeated option takes its last value, and a failure
    // leaves the earlier ones set.
    double every = 0.0, end = DEFAULT_END;
    bool have_times = false, have_every = false, have_end = false;
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        if (arg == "-h" || arg == "--help") {
            o.show_help = true;
            // Parsing goes on after a help request, so a bad argument elsewhere is still reported
            // as an error.
            continue;
        }
        if (arg == "--report") {
            o.report = true;
            continue;
        }
        std::string_view value;
        // Moves a on to the value, while arg still names the option for the message below. Each
        // name listed here needs its own branch, because the final else treats whatever is left as
        // -o.
        if (!tool_options::option_value(
                argc, argv, a,
                {"--grid", "--grains", "--seed", "--dt", "--times", "--every", "--end", "--threads", "--format",
                 "--mobility", "--kappa", "--threshold", "--fit-from", "-o"},
                value, error))
            return false;
        bool ok = true;
        if (arg == "--grid") {
            ok = parse_grid(value, o.grid);
        } else if (arg == "--grains") {
            ok = parse_number(value, o.grains) && o.grains >= 1 && o.grains <= MAX_GRAINS;
        } else if (arg == "--seed") {
            // The seed is unsigned, so a minus sign is refused.
            ok = parse_number(value, o.seed);
        } else if (arg == "--dt") {
            ok = parse_positive(value, o.parameters.dt);
        } else if (arg == "--times") {
            ok = parse_list(value, o.times) && o.times.size() <= static_cast<std::size_t>(MAX_FRAMES);
            have_times = true;
        } else if (arg == "--every") {
            ok = parse_positive(value, every);
            have_every = true;
        } else if (arg == "--end") {
            ok = parse_real(value, end) && end >= 0.0;
            have_end = true;
        } else if (arg == "--threads") {
            ok = parse_number(value, o.threads) && o.threads >= 0 && o.threads <= MAX_THREADS;
        } else if (arg == "--format") {
            if (value == "e")
                o.form = number_form::exponent;
            else if (value == "f")
                o.form = number_form::fixed;
            else if (value == "g")
                o.form = number_form::general;
            else
                ok = false;
        } else if (arg == "--mobility") {
            ok = parse_positive(value, o.parameters.mobility);
        } else if (arg == "--kappa") {
            ok = parse_positive(value, o.parameters.kappa);
        } else if (arg == "--threshold") {
            // Grain interiors hold the value 1 and only values above the threshold are kept, so a
            // threshold of 1 would empty the field.
            ok = parse_positive(value, o.parameters.threshold) && o.parameters.threshold < 1.0;
        } else if (arg == "--fit-from") {
            ok = parse_real(value, o.fit_from);
        } else {
            ok = !value.empty();
            o.output_path = value;
        }
        if (!ok) {
            error = "bad value '" + std::string(value) + "' for " + std::string(arg);
            return false;
        }
    }
    if (have_times && (have_every || have_end)) {
        error = "--times does not go with --every or --end";
        return false;
    }
    // Checked after the loop because --grains may come before --grid.
    if (o.grains > o.grid.points()) {
        error = "more grains than grid points";
        return false;
    }
    if (!have_times && !even_times(have_every ? every : DEFAULT_EVERY, end, o.times)) {
        error = "too many frames";
        return false;
    }
    return true;
}

bool output_steps(const run_options& options, std::vector<long>& steps, std::string& error) {
    steps.clear();
    const double dt = options.parameters.dt;
    for (double t : options.times) {
        // Takes the nearest step and checks that it leads back to the time. With dt 0.25, time 10
        // gives step 40, while 0.3 gives step 1, which is 0.05 off and refused.
        const double whole = std::round(t / dt);
        // The negated test also catches NaN, and an infinite quotient from a tiny dt. The
        // tolerance is absolute up to time 1 and relative beyond.
        if (!(whole < 1e15) || std::fabs(whole * dt - t) > 1e-9 * std::max(1.0, t)) {
            error = "time " + std::to_string(t) + " is not a whole number of steps of " + std::to_string(dt);
            return false;
        }
        const long step = static_cast<long>(whole);
        // Compares steps rather than times, so two times that round to the same step are refused
        // too.
        if (!steps.empty() && step <= steps.back()) {
            error = "output times must increase";
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

}  // namespace phasefield
