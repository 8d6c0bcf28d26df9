#include "runtime/run.h"

#include "analysis/sums.h"
#include "core/frame_store.h"
#include "core/messages.h"
#include "core/worker_pool.h"
#include "graphics/gw.h"
#include "output/number_text.h"
#include "output/snapshot.h"
#include "reading/frame_reader.h"
#include "runtime/progress.h"
#include "runtime/stats_recorder.h"
#include "view/render.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace {

constexpr int CANVAS_SIZE = 400;
constexpr char PROMPT[] = "input file name = ? ";

// Reads one whitespace-delimited token from standard input.
bool read_name_token(std::string& name) {
    int c;
    do {
        c = std::getchar();
    } while (c == ' ' || (c >= '\t' && c <= '\r'));
    while (c != EOF && c != ' ' && !(c >= '\t' && c <= '\r')) {
        name.push_back(static_cast<char>(c));
        c = std::getchar();
    }
    return !name.empty();
}

bool prepare_picture_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        error = cannot("create directory", dir, ec ? ec.message() : "not a directory");
        return false;
    }
    return true;
}

std::string picture_path(const std::string& dir, int checkpoint) {
    return dir + "/grain_" + std::to_string(checkpoint) + ".png";
}

// "time <frame time>" on standard output, delivered at once.
void print_time_line(double time) {
    char line[8 + FIXED_TEXT_MAX];
    char* out = line;
    for (const char* p = "time "; *p; ++p) *out++ = *p;
    out = format_fixed(time, out);
    *out++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(out - line), stdout);
    std::fflush(stdout);
}

// Stops the run on an error: the window goes without the prompt or the hold.
int fail(const std::string& message) {
    report_error(message);
    gw_abandon();
    return EXIT_RUN_ERROR;
}

}  // namespace

int run(const run_options& options) {
    int next_checkpoint = 0;
    std::string name = options.have_frame_file ? options.frame_files.front() : std::string();
    if (!options.have_frame_file) {
        std::fputs(PROMPT, stdout);
        std::fflush(stdout);
        if (!read_name_token(name)) {
            report_error("no frame file name given");
            return EXIT_USAGE;
        }
    }

    shared_pool().set_threads(options.threads);
    gw_choose_display(options.headless ? gw_display::headless : gw_display::automatic);
    gw_set_size(CANVAS_SIZE, CANVAS_SIZE);
    gw_open(GW_DIRECT);
    gw_set_origin(0, 0);

    std::string error;
    if (!options.png_dir.empty() && !prepare_picture_dir(options.png_dir, error)) return fail(error);
    // The run's state: the frame read last, its sums, and what is written.
    frame_stream stream;
    if (!stream.open(name, error)) return fail(error);
    frame_store store(DEFAULT_GRID);
    std::vector<double> sums(store.points());
    snapshot_writer snapshots(store.points());
    slice_renderer renderer(store.grid());
    stats_recorder stats;
    if (!stats.begin(stats_options{options.stats_csv, options.plot_file, options.boundary_below}, error))
        return fail(error);

    // Statistics and the plot of the frames processed so far are written
    // however the loop ends; an error of the run decides the exit status.
    auto finish = [&](int status, const std::string& run_error) {
        std::string stats_error, flush_error;
        const bool stats_ok = stats.end(stats_error);
        const bool flushed = snapshots.finish(flush_error);
        if (status != 0) return fail(run_error);
        if (!flushed) return fail(flush_error);
        if (!stats_ok) return fail(stats_error);
        return 0;
    };

    progress_line progress(stream.file_size());
    for (;;) {
        const read_status status = read_frame(stream, store);
        if (status == read_status::error) {
            progress.finish();
            return finish(EXIT_RUN_ERROR, stream.error_message());
        }
        if (status == read_status::no_frame) {
            progress.finish();
            return finish(EXIT_RUN_ERROR, "no frames in " + name);
        }
        sum_squares(store, sums.data());
        bool taken = false;
        int checkpoint = 0;
        if (next_checkpoint < CHECKPOINT_COUNT &&
            matches_checkpoint(store.frame_time, checkpoints[next_checkpoint])) {
            checkpoint = checkpoints[next_checkpoint];
            taken = true;
            progress.finish();
            print_time_line(store.frame_time);
            renderer.render(store);
            if (!options.png_dir.empty() && !gw_save_canvas_png(picture_path(options.png_dir, checkpoint), error))
                return finish(EXIT_RUN_ERROR, error);
            if (!snapshots.write(snapshot_name(checkpoint), store.frame_time, sums.data(), error))
                return finish(EXIT_RUN_ERROR, error);
            ++next_checkpoint;
        }
        if (!stats.record_frame(store, sums.data(), taken, checkpoint, error)) return finish(EXIT_RUN_ERROR, error);
        progress.update(stream.frame_number(), stream.bytes_consumed());
        if (gw_poll() != 0) return finish(0, "");
        if (stream.at_end()) break;
    }
    progress.finish();
    stream.close();
    return finish(0, "");
}
