/*
 * Drives one whole run: gets the frame file name, sets up the worker pool and the window, then
 * handles frames until the stream ends, gw_poll returns nonzero or a step fails. Each frame goes
 * through sum_squares first, because the snapshot and the statistics read the sums it leaves; a
 * frame at the next checkpoint is also drawn and saved. Errors before statistics have begun go
 * straight to fail, later ones through the finish lambda.
 */
#include "run.h"

#include "frame_reader.h"
#include "grain_stats.h"
#include "graphics/gw.h"
#include "progress.h"
#include "render.h"
#include "snapshot.h"
#include "sums.h"
#include "worker_pool.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// render.cpp maps the cells to pixels 0 to 400 on both axes, so the two must change together.
constexpr int CANVAS_SIZE = 400;
constexpr char PROMPT[] = "input file name = ? ";

// Reads one whitespace-delimited token from standard input.
bool read_name_token(std::string& name) {
    // An int keeps EOF distinct from every character. At end of input the first loop stops, the
    // second never starts, and an empty name gives false.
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
        error = "cannot create directory '" + dir + "': " + (ec ? ec.message() : "not a directory");
        return false;
    }
    return true;
}

std::string picture_path(const std::string& dir, int checkpoint) {
    return dir + "/grain_" + std::to_string(checkpoint) + ".png";
}

// Stops the run on an error: the window goes without the prompt or the hold.
int fail(const std::string& message) {
    report_error(message);
    gw_abandon();
    return EXIT_RUN_ERROR;
}

}  // namespace

void report_error(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "grainview: %s\n", message.c_str());
}

int run(const run_options& options) {
    int next_checkpoint = 0;
    std::string name = options.frame_file;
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
    static frame_stream stream;
    if (!stream.open(name, error)) return fail(error);
    // stats_begin empties an existing CSV, so it waits until the frame file has opened: a mistyped
    // input name leaves the old CSV alone.
    const stats_options stats{options.stats_csv, options.plot_file, options.boundary_below};
    if (!stats_begin(stats, error)) return fail(error);

    // Statistics and the plot of the frames processed so far are written
    // however the loop ends; an error of the run decides the exit status.
    auto finish = [&](int status, const std::string& run_error) {
        // Separate strings keep run_error intact, since some callers pass the shared error by
        // reference. Both closing steps run before any result is tested.
        std::string stats_error, flush_error;
        const bool stats_ok = stats_end(stats_error);
        const bool flushed = finish_snapshot_writes(flush_error);
        if (status != 0) return fail(run_error);
        if (!flushed) return fail(flush_error);
        if (!stats_ok) return fail(stats_error);
        return 0;
    };

    progress_line progress(stream.file_size());
    for (;;) {
        const read_status status = read_frame(stream);
        if (status == read_status::error) {
            progress.finish();
            return finish(EXIT_RUN_ERROR, stream.error_message());
        }
        if (status == read_status::no_frame) {
            progress.finish();
            return finish(EXIT_RUN_ERROR, "no frames in " + name);
        }
        sum_squares();
        bool taken = false;
        int checkpoint = 0;
        // Only the next checkpoint is compared and a match moves the index on, so several frames
        // within its tolerance yield one snapshot.
        if (next_checkpoint < CHECKPOINT_COUNT &&
            matches_checkpoint(frame_store.frame_time, checkpoints[next_checkpoint])) {
            checkpoint = checkpoints[next_checkpoint];
            taken = true;
            progress.finish();
            render_slices();
            if (!options.png_dir.empty() && !gw_save_canvas_png(picture_path(options.png_dir, checkpoint), error))
                return finish(EXIT_RUN_ERROR, error);
            if (!write_snapshot(checkpoint, error)) return finish(EXIT_RUN_ERROR, error);
            ++next_checkpoint;
        }
        // The label is the nominal checkpoint, not the frame's own time; without a match it is 0
        // and unused.
        if (!stats_record_frame(taken, checkpoint, error)) return finish(EXIT_RUN_ERROR, error);
        progress.update(stream.frame_number(), stream.bytes_consumed());
        // Stopping here counts as success: the status is 0 unless finishing the output fails.
        if (gw_poll() != 0) return finish(0, "");
        if (stream.at_end()) break;
    }
    progress.finish();
    stream.close();
    return finish(0, "");
}
