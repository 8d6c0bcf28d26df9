// phasefield: grows grains with the sparse phase-field model and writes
// frame files for grainview.
#include "core/worker_pool.h"
#include "tools/phasefield/grain_analysis.h"
#include "tools/phasefield/phasefield.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_USAGE = 2;

// Returns the exit status, so main can report a failure and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "phasefield: %s\n", message.c_str());
    return EXIT_FAILED;
}

// A stdio call can fail without setting errno. A saved 0 is replaced by EIO, because strerror(0)
// would describe success.
std::string reason(int saved_errno) { return std::strerror(saved_errno != 0 ? saved_errno : EIO); }

// The figures of the frame just formatted, read back from its text.
bool report_frame(const phasefield::frame_writer& writer, const phasefield::grid_size& grid, double seconds,
                  std::vector<double>& times, std::vector<double>& radii) {
    std::string text;
    // read_frame_labels takes one contiguous range, so the pieces are joined in file order, time
    // line first.
    for (int p = 0; p < writer.pieces(); ++p) text += writer.piece(p);
    const char* cursor = text.data();
    double time = 0.0;
    std::vector<std::int32_t> labels;
    std::string error;
    if (!phasefield::read_frame_labels(cursor, text.data() + text.size(), grid.points(), time, labels, error)) {
        std::fprintf(stderr, "phasefield: frame text does not read back: %s\n", error.c_str());
        return false;
    }
    const phasefield::grain_figures f = phasefield::measure_grains(labels, grid);
    std::fprintf(stderr,
                 "time %g grains %d mean_radius %.4f mean_volume_radius %.4f mean_faces %.3f "
                 "max_relative_radius %.3f elapsed %.2f s\n",
                 time, f.grains, f.mean_radius, f.mean_volume_radius, f.mean_faces, f.max_relative_radius, seconds);
    std::fprintf(stderr, "  R/<R> in bins of 0.2 from 0:");
    for (double fraction : phasefield::radius_histogram(f.relative_radii, 0.2, 15))
        std::fprintf(stderr, " %.3f", fraction);
    std::fprintf(stderr, "\n");
    // Both lists grow together, after the text has read back, so one index names the same frame in
    // each. report_fit relies on that.
    times.push_back(time);
    radii.push_back(f.mean_radius);
    return true;
}

void report_fit(const std::vector<double>& times, const std::vector<double>& radii, double from) {
    std::vector<double> t, r;
    for (std::size_t s = 0; s < times.size(); ++s)
        if (times[s] >= from) {
            t.push_back(times[s]);
            r.push_back(radii[s]);
        }
    // This return also ensures that t is not empty when t.front() is read below.
    if (t.size() < 3) {
        std::fprintf(stderr, "fit: fewer than 3 frames from time %g on\n", from);
        return;
    }
    const phasefield::growth_fit fit = phasefield::fit_growth(t, r);
    // Prints the first time used rather than the limit asked for: with frames every 10 and a limit
    // of 55, that is 60.
    std::fprintf(stderr, "fit from time %g: n %.3f k %.5g rms %.4f\n", t.front(), fit.n, fit.k, fit.rms);
}

}  // namespace

int main(int argc, char** argv) {
    phasefield::run_options options;
    std::string error;
    if (!phasefield::parse_run_args(argc, argv, options, error)) {
        std::fprintf(stderr, "phasefield: %s\n%s", error.c_str(), phasefield::run_usage());
        return EXIT_BAD_USAGE;
    }
    if (options.show_help) {
        std::fputs(phasefield::run_usage(), stdout);
        return 0;
    }
    // Resolved before the output is opened, because "wb" truncates an existing file and a bad time
    // should not cost the user that file.
    std::vector<long> steps;
    if (!phasefield::output_steps(options, steps, error)) {
        std::fprintf(stderr, "phasefield: %s\n", error.c_str());
        return EXIT_BAD_USAGE;
    }

    const bool to_stdout = options.output_path == "-";
    const std::string name = to_stdout ? std::string("standard output") : options.output_path;
    std::FILE* file = to_stdout ? stdout : std::fopen(options.output_path.c_str(), "wb");
    if (file == nullptr) return fail("cannot open " + name + ": " + reason(errno));

    // Started before the pool and the Voronoi start are built, so the reported seconds include
    // that set-up as well as the writing of frames.
    const auto started = std::chrono::steady_clock::now();
    // Declared before sim and writer, which hold references to it, so it is destroyed after them.
    worker_pool pool;
    pool.set_threads(options.threads);
    phasefield::simulation sim(options.grid, options.parameters, options.grains, options.seed, pool);
    phasefield::frame_writer writer(pool);
    std::vector<double> report_times, report_radii;
    bool ok = true;
    int saved_errno = 0;
    for (std::size_t f = 0; f < steps.size() && ok; ++f) {
        // The steps increase strictly, so the field only has to move forward. With dt 0.25 and
        // times 0, 10, 20 the targets are 0, 40, 80: the first frame shows the start itself, and
        // 40 steps separate the others.
        while (sim.steps_done() < steps[f]) {
            sim.step();
            // Tested after each step, so a meaningless field is not formatted as a frame.
            if (!sim.stable())
                return fail("the field became unstable at step " + std::to_string(sim.steps_done()) +
                            "; use a shorter --dt");
        }
        writer.format(sim, options.times[f], options.form);
        // Cleared first so that a stale value is not blamed for this write. It is copied right
        // after a failure because later library calls may change it.
        errno = 0;
        if (!writer.write(file)) {
            ok = false;
            saved_errno = errno;
        }
        if (ok && options.report) {
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
            if (!report_frame(writer, options.grid, seconds.count(), report_times, report_radii)) return EXIT_FAILED;
        }
    }
    if (ok) {
        errno = 0;
        // Buffered text may reach the disk only here, so a full disk can first show at this point.
        if (std::fflush(file) != 0 || std::ferror(file)) {
            ok = false;
            saved_errno = errno;
        }
    }
    if (!to_stdout) {
        errno = 0;
        // fclose stands first in the condition so that the file is closed even after an earlier
        // error, whose errno is then kept.
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            saved_errno = errno;
        }
    }
    if (!ok) return fail("cannot write " + name + ": " + reason(saved_errno));
    if (options.report) report_fit(report_times, report_radii, options.fit_from);
    return 0;
}
