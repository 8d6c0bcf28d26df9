#include "runtime/run.h"

#include "analysis/sums.h"
#include "core/frame_store.h"
#include "core/messages.h"
#include "core/signal_mask.h"
#include "core/worker_pool.h"
#include "graphics/gw.h"
#include "core/signal_mask.h"
#include "output/continuation.h"
#include "output/number_text.h"
#include "output/output_file.h"
#include "output/snapshot.h"
#include "platform/png_encoder.h"
#include "runtime/pending_pictures.h"
#include "reading/frame_reader.h"
#include "runtime/frame_slabs.h"
#include "runtime/memory_needs.h"
#include "runtime/output_guard.h"
#include "runtime/progress.h"
#include "runtime/schedule.h"
#include "runtime/signals.h"
#include "runtime/stats_recorder.h"
#include "view/render.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

// Weak: a test build of the program that asks for faults defines its own.
[[gnu::weak]] snapshot_faults run_faults() { return {}; }
[[gnu::weak]] bool run_named_temporaries() { return false; }
[[gnu::weak]] std::size_t run_slab_points() { return 0; }

namespace {

constexpr int CANVAS_SIZE = 400;
constexpr char PROMPT[] = "input file name = ? ";
constexpr char STDIN_NAME[] = "-";
constexpr char STDIN_DISPLAY_NAME[] = "<stdin>";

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

// Stops the run on an error: the window goes without the prompt or the hold.
int fail(const std::string& message) {
    report_error(message);
    gw_abandon();
    return EXIT_RUN_ERROR;
}

int usage_failure(const std::string& message) {
    report_error(message);
    return EXIT_USAGE;
}

// One thread per CPU this process may run on (a batch system's binding
// included), or the given count.
int thread_count(int asked) {
    if (asked > 0) return asked;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
    return 0;  // the pool's own choice
}

// Checks that need no file opened for writing: the output directory is one
// (or can be made), no frame file is named twice. Returns 0 or the exit
// status of a usage error.
int check_paths(const run_options& options, const std::vector<std::string>& inputs) {
    if (!options.output_dir.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(options.output_dir, ec) && !std::filesystem::is_directory(options.output_dir, ec))
            return usage_failure("output directory " + quoted_path(options.output_dir) + " is not a directory");
    }
    struct identity {
        dev_t device;
        ino_t inode;
    };
    std::vector<identity> seen;
    bool stdin_seen = false;
    for (const std::string& name : inputs) {
        if (name == STDIN_NAME) {
            if (stdin_seen) return usage_failure("standard input is named twice as a frame file");
            stdin_seen = true;
            continue;
        }
        struct stat st;
        if (::stat(name.c_str(), &st) != 0) continue;  // reported when it is opened
        for (const identity& other : seen)
            if (other.device == st.st_dev && other.inode == st.st_ino)
                return usage_failure("frame file " + quoted_path(name) + " is named twice");
        seen.push_back({st.st_dev, st.st_ino});
    }
    return 0;
}

// The frame files one after another, as one sequence of frames.
class frame_source {
public:
    explicit frame_source(const std::vector<std::string>& names) : names_(names) {}

    // Opens the next file; false at the end of the list or with error set.
    bool open_next(std::string& error) {
        stream_ = std::make_unique<frame_stream>();
        if (next_ >= names_.size()) return false;
        const std::string& name = names_[next_++];
        if (name == STDIN_NAME) {
            const int fd = ::dup(STDIN_FILENO);
            if (fd < 0) {
                error = cannot_errno("read", STDIN_DISPLAY_NAME, errno);
                return false;
            }
            return stream_->open_descriptor(fd, STDIN_DISPLAY_NAME, error);
        }
        return stream_->open(name, error);
    }
    bool more_files() const { return next_ < names_.size(); }
    frame_stream& stream() { return *stream_; }
    // Ends the reading of the current file (and its decompression thread);
    // keeps the stream's memory.
    void close() {
        if (stream_) stream_->close();
    }
    const std::string& current_name() const { return names_[next_ - 1]; }

    // The bytes of all regular files, or -1 when one is not (a pipe).
    std::int64_t total_size() const {
        std::int64_t total = 0;
        for (const std::string& name : names_) {
            struct stat st;
            if (name == STDIN_NAME || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
            total += st.st_size;
        }
        return total;
    }

private:
    const std::vector<std::string>& names_;
    std::size_t next_ = 0;
    std::unique_ptr<frame_stream> stream_;
};

// A frame as messages name it: in a run of several files, in its file and
// in the run ("frame 3 of 'b.txt' (frame 9 of the run)"), the run's number
// being the one the CSVs use; in a run of one file, "frame 9".
class frame_namer {
public:
    explicit frame_namer(bool several_files) : several_files_(several_files) {}
    void start_file(long frames_of_run_before) { before_ = frames_of_run_before; }
    std::string name(const frame_stream& stream, long frame_in_file) const {
        if (!several_files_) return "frame " + std::to_string(frame_in_file);
        return frame_in_run(frame_in_file, stream.name(), before_ + frame_in_file);
    }
    // The reader's message names the frame in its file: the run's number
    // goes next to it.
    std::string error(const frame_stream& stream) const {
        std::string message = stream.error_message();
        if (!several_files_) return message;
        const std::string said = ": frame " + std::to_string(stream.frame_number());
        const std::size_t at = message.find(said, stream.name().size());
        if (at == std::string::npos) return message;
        const std::size_t end = at + said.size();
        if (end < message.size() && message[end] >= '0' && message[end] <= '9') return message;
        return message.replace(at + 2, said.size() - 2, name(stream, stream.frame_number()));
    }

private:
    bool several_files_;
    long before_ = 0;
};

bool stop_is_pending() { return pending_stop_signal() != 0; }

// Whether the run's statistics take a grain field of the whole grid: the
// grain table's centroids and the export do; the other statistics count
// grains plane by plane.
bool grain_field_needed(const run_options& options) {
    return !options.grains_csv.empty() || !options.export_path.empty();
}

// "checkpoints 200, 300 were not reached; the last frame is at time 150"
std::string unreached_message(const std::vector<checkpoint_entry>& unreached, double last_time) {
    std::vector<std::string> names;
    for (const checkpoint_entry& c : unreached) names.push_back(c.name);
    return checkpoints_not_reached(names, last_time);
}

std::string time_text(double time) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", time);
    return text;
}

// "checkpoint 1 was skipped: no frame came within 1 of it before the frame at time 2.5"
std::string skipped_message(const std::vector<checkpoint_entry>& skipped, double tolerance, double time) {
    std::string list;
    for (const checkpoint_entry& c : skipped) list += (list.empty() ? "" : ", ") + c.name;
    const bool one = skipped.size() == 1;
    const std::string subject = one ? "checkpoint " + list + " was" : "checkpoints " + list + " were";
    return subject + " skipped: no frame came within " + time_text(tolerance) + (one ? " of it" : " of them") +
           " before the frame at time " + time_text(time);
}

// The default rule took a frame although the frame after it is nearer.
std::string nearer_frame_message(const checkpoint_entry& checkpoint, double taken_time, double next_time) {
    return nearer_frame_after_checkpoint(checkpoint.name, taken_time, next_time);
}

// The run's largest state, left for the end of the process to take back:
// a frame store and the input's buffer are tens of megabytes that many
// threads have touched, and unmapping them range by range took 2 to 4 ms
// at the end of a 30 ms run on 15 threads, where the teardown of the
// exiting process takes them back in a fraction of that. Kept reachable
// from here (so leak checkers see no leak) and replaced if run() is called
// again. The input itself is closed at the end of the run, so that no
// decompression goes on after it. When a window shows the picture, the
// process waits for it to be closed after the run: the state is released
// then, not held meanwhile.
struct kept_state {
    std::unique_ptr<frame_source> source;
    std::unique_ptr<frame_store> store;
    large_array<double> sums;
};
kept_state* kept = nullptr;

}  // namespace

int run(const run_options& options) {
    set_quiet(options.quiet);
    std::vector<std::string> inputs = options.frame_files;
    if (!options.have_frame_file) {
        std::fputs(PROMPT, stdout);
        std::fflush(stdout);
        std::string name;
        if (!read_name_token(name)) {
            report_error("no frame file name given");
            return EXIT_USAGE;
        }
        inputs = {name};
    }
    if (const int status = check_paths(options, inputs)) return status;
    if (std::string clash; !check_outputs(inputs, run_outputs(options), clash)) return usage_failure(clash);
    install_stop_handling();
    allow_open_files();
    set_temporary_files(run_named_temporaries() ? temporary_files::named : temporary_files::unnamed_where_possible);

    const pool_size pool = shared_pool().set_threads(thread_count(options.threads));
    if (pool.running < pool.requested)
        report_warning("running on " + std::to_string(pool.running) + " threads instead of " +
                       std::to_string(pool.requested) + ": no more could be started");
    gw_choose_display(options.headless ? gw_display::headless : gw_display::automatic);
    gw_set_notes(!options.quiet);
    gw_end_waits_when(stop_is_pending);
    gw_set_size(CANVAS_SIZE, CANVAS_SIZE);
    gw_open(GW_DIRECT);
    gw_set_origin(0, 0);

    std::string error;
    if (!options.png_dir.empty() && (!pf_load_png_module(error) || !make_directory(options.png_dir, error)))
        return fail(error);
    if (!options.png_dir.empty())
        for (const checkpoint_entry& c : options.checkpoints)
            if (!check_output_name(picture_path(options.png_dir, c), error)) return fail(error);
    if (!options.output_dir.empty() && !make_directory(options.output_dir, error)) return fail(error);
    // The run's state: the frame read last, its sums, and what is written.
    delete kept;
    kept = nullptr;
    // After every local below is gone: the input ends with the run, its
    // memory with the process (or now, when a window is shown).
    struct end_of_run {
        ~end_of_run() {
            if (kept == nullptr) return;
            if (kept->source) kept->source->close();
            if (!gw_drawing_is_watched()) return;
            delete kept;
            kept = nullptr;
        }
    } end;
    kept = new kept_state;
    kept->source = std::make_unique<frame_source>(inputs);
    frame_source& source = *kept->source;
    if (!source.open_next(error)) return fail(error);
    // A frame is taken whole when something needs all of it after its
    // reading: a frame held for the nearest rule, a resumed run's block
    // compared with its file's end, the export's fields.
    const bool whole_frames = options.nearest || options.resume || !options.export_path.empty();
    const std::size_t slab_points = run_slab_points() > 0
                                        ? frame_slab_points(options.grid, whole_frames, run_slab_points(), run_slab_points())
                                        : frame_slab_points(options.grid, whole_frames);
    const std::uint64_t state_bytes = run_bytes(options.grid, slab_points, grain_field_needed(options));
    if (!grid_fits(options.grid, state_bytes, error)) return fail(error);
    begin_grid_state(options.grid, state_bytes);
    kept->store = std::make_unique<frame_store>(options.grid, options.max_entries, slab_points);
    frame_store& store = *kept->store;
    const bool in_slabs = slab_points < store.points();
    // Written whole by sum_squares before anything reads them, so not
    // cleared: a run that needs no sums touches none of their pages.
    kept->sums = make_large_array<double>(slab_points, wants_huge_pages(slab_points));
    const large_array<double>& sums = kept->sums;
    checkpoint_schedule schedule(options.checkpoints, options.tolerance,
                                 options.nearest ? checkpoint_rule::nearest : checkpoint_rule::first_within);
    snapshot_writer snapshots(store.points(), run_faults());
    slice_renderer renderer(store.grid(), options.picture);
    end_grid_state();
    stats_recorder stats;
    if (!stats.begin(stats_options_for(options, GRAINVIEW_VERSION), error)) return fail(error);
    pending_pictures pictures;

    // The statistics, the plot, the export and the pictures of the frames
    // processed replace the earlier ones only when the run ends well (a
    // stop by signal included); after an error every final name keeps what
    // it held.
    auto finish = [&](int status, const std::string& run_error) {
        // Every block is written and flushed first: the run's result
        // depends on it, and the plot is drawn in a child process, which
        // must not start while a thread of this one is inside the
        // allocator.
        std::string flush_error;
        const bool flushed = snapshots.finish(flush_error);
        if (status != 0 || !flushed) {
            stats.abandon();
            pictures.discard();
            return fail(status != 0 ? run_error : flush_error);
        }
        // A second stop signal waits until the outputs are all in place or
        // all dropped.
        stop_signals_held hold;
        std::string output_error;
        if (!pictures.flush(output_error) || !stats.end(output_error)) {
            stats.abandon();
            pictures.discard();
            return fail(output_error);
        }
        if (!pictures.put_in_place(output_error)) return fail(output_error);
        return 0;
    };

    progress_line progress(options.follow ? -1 : source.total_size(), options.progress_seconds, options.quiet);
    long frames = 0;
    frame_namer namer(inputs.size() > 1);
    // The last file of the run is the one a simulation may still be writing.
    auto file_opened = [&] {
        frame_stream& opened = source.stream();
        if (options.follow && !source.more_files())
            opened.set_follow(static_cast<int>(options.follow_timeout_seconds * 1000));
        // Compressed input and pipes count bytes of a size not known.
        if (opened.file_size() < 0) progress.forget_total();
        namer.start_file(frames);
    };
    file_opened();
    // A checkpoint's outputs: the time line, the picture prepared for it,
    // the snapshot and, for a held frame, its part of the statistics.
    // A resumed run leaves a block that the snapshot file already ends
    // with, and does not announce it again.
    std::set<std::string> snapshot_files_written;
    // Whether the run says it appends to a snapshot file that holds blocks
    // already: once a file, and not for a resumed run.
    auto appends_to_blocks = [&](const std::string& snapshot) {
        return !options.resume && snapshot_files_written.insert(snapshot).second && holds_blocks(snapshot);
    };
    // A checkpoint of a frame read in slabs: its block went to the file
    // slab by slab and is closed now that the frame is whole.
    auto take_streamed_checkpoint = [&](const checkpoint_entry& checkpoint, double time, std::string& message) {
        progress.finish();
        print_time_line(time);
        renderer.draw();
        if (!options.png_dir.empty() && !pictures.save(picture_path(options.png_dir, checkpoint), message))
            return false;
        return snapshots.close_block(message);
    };
    auto take_checkpoint = [&](const checkpoint_entry& checkpoint, double time, bool held, std::string& message) {
        progress.finish();
        const std::string snapshot = snapshot_path(options.output_dir, checkpoint);
        bool written_before = false;
        if (options.resume) {
            const char* block;
            const std::size_t size = snapshots.format_block(time, sums.get(), &block);
            written_before = file_ends_with(snapshot, block, size);
        }
        if (!written_before) print_time_line(time);
        renderer.draw();
        if (!options.png_dir.empty() && !pictures.save(picture_path(options.png_dir, checkpoint), message))
            return false;
        if (appends_to_blocks(snapshot)) report_warning(appending_to_snapshots(snapshot));
        if (!written_before && !snapshots.write(snapshot, time, sums.get(), message)) return false;
        return !held || stats.record_checkpoint(checkpoint.time, time, sums.get(), message);
    };
    // Where the frames end (or a stop, an error or the prompt ends them),
    // a frame still held takes its checkpoint first. A status of -1 goes on
    // with the run's end.
    auto finish_after_held = [&](int status, const std::string& run_error) {
        std::string append_error;
        if (!snapshots.settle(append_error)) return finish(EXIT_RUN_ERROR, append_error);
        double time = 0.0;
        if (const checkpoint_entry* held = schedule.take_held(time)) {
            std::string held_error;
            if (!take_checkpoint(*held, time, true, held_error)) return finish(EXIT_RUN_ERROR, held_error);
        }
        return status < 0 ? -1 : finish(status, run_error);
    };
    // A stop signal ends the run at a frame boundary like the end of the
    // frames, and then says so.
    auto stopped = [&](int signal_number) {
        progress.finish();
        if (const int status = finish_after_held(0, "")) return status;
        report_error(stop_message(signal_number, static_cast<std::uint64_t>(frames)));
        gw_abandon();
        return stop_exit_status(signal_number);
    };
    std::uint64_t bytes_before = 0;  // of the files read before this one
    bool any_frame = false;
    bool time_warned = false;
    double last_time = 0.0;
    bool nearer_reported = false;
    for (;;) {
        if (const int signal_number = stop_requested(static_cast<std::uint64_t>(frames))) return stopped(signal_number);
        frame_stream& stream = source.stream();
        store.hold(0, slab_points);
        const read_status status = read_slab(stream, store);
        // A frame read while a stop came is dropped.
        if (const int signal_number = stop_requested(static_cast<std::uint64_t>(frames))) return stopped(signal_number);
        // The block of the frame before went to its file while this one
        // was read; a failure there ends the run before this frame is used.
        if (!snapshots.settle(error)) return finish(EXIT_RUN_ERROR, error);
        if (status == read_status::error) {
            progress.finish();
            return finish_after_held(EXIT_RUN_ERROR, namer.error(stream));
        }
        if (status == read_status::no_frame) {
            progress.finish();
            return finish_after_held(EXIT_RUN_ERROR, "no frames in " + quoted_path(stream.name()));
        }
        // A frame in slabs: each slab read goes through the work on points
        // and is dropped. Its checkpoint is known from its time: its block
        // is written as the slabs come, and taken back out if a later slab
        // is bad or a stop comes.
        bool streamed_checkpoint = false;
        if (in_slabs) {
            checkpoint_schedule ahead = schedule;
            const checkpoint_entry* taking = ahead.step(store.frame_time).taken;
            const std::string snapshot = taking ? snapshot_path(options.output_dir, *taking) : std::string();
            const bool wants_stats = stats.wants_next_frame();
            if (taking) {
                // The warnings in the order of a whole frame's: this one,
                // then the writer's about a block cut short that it removes.
                if (appends_to_blocks(snapshot)) report_warning(appending_to_snapshots(snapshot));
                if (!snapshots.open_block(snapshot, store.frame_time, error)) return finish(EXIT_RUN_ERROR, error);
                renderer.begin_frame(store.frame_time);
            }
            if (wants_stats && !stats.begin_frame_slabs(store.grid(), error)) {
                snapshots.cancel_block();
                return finish(EXIT_RUN_ERROR, error);
            }
            for (std::size_t first = 0;;) {
                if (taking || wants_stats) sum_squares(store, sums.get());
                if (taking) {
                    if (!snapshots.add_values(sums.get(), store.held(), error)) return finish(EXIT_RUN_ERROR, error);
                    renderer.prepare_slab(store);
                }
                if (wants_stats) stats.add_slab(store, sums.get());
                first += store.held();
                if (first == store.points()) break;
                if (const int signal_number = stop_requested(static_cast<std::uint64_t>(frames))) {
                    snapshots.cancel_block();
                    return stopped(signal_number);
                }
                store.hold(first, std::min(slab_points, store.points() - first));
                if (read_slab(stream, store) != read_status::frame) {
                    snapshots.cancel_block();
                    progress.finish();
                    return finish_after_held(EXIT_RUN_ERROR, namer.error(stream));
                }
            }
            if (const int signal_number = stop_requested(static_cast<std::uint64_t>(frames))) {
                snapshots.cancel_block();
                return stopped(signal_number);
            }
            if (taking) renderer.end_frame();
            streamed_checkpoint = taking != nullptr;
        }
        ++frames;
        if (any_frame && !(store.frame_time > last_time) && !time_warned) {
            time_warned = true;
            const long in_file = stream.frame_number();
            const std::string previous = in_file > 1 || inputs.size() == 1
                                             ? namer.name(stream, in_file - 1)
                                             : "frame " + std::to_string(frames - 1) + " of the run";
            report_warning(time_not_increasing(namer.name(stream, in_file), store.frame_time, previous, last_time));
        }
        any_frame = true;
        last_time = store.frame_time;
        const checkpoint_step step = schedule.step(store.frame_time);
        if (step.nearer_than_taken != nullptr && !nearer_reported) {
            report_warning(nearer_frame_message(*step.nearer_than_taken, step.taken_time, store.frame_time));
            nearer_reported = true;
        }
        // The frame held before goes first: its sums, picture and grain
        // field are still the run's until this frame's replace them.
        if (step.held_takes != nullptr && !take_checkpoint(*step.held_takes, step.held_time, true, error))
            return finish(EXIT_RUN_ERROR, error);
        if (!step.skipped.empty())
            report_warning(skipped_message(step.skipped, options.tolerance, store.frame_time));
        const checkpoint_entry* checkpoint = step.taken;
        if (in_slabs) {
            if ((checkpoint != nullptr) != streamed_checkpoint)
                throw std::logic_error("the schedule took another checkpoint than it foresaw");
            if (checkpoint != nullptr &&
                !take_streamed_checkpoint(*checkpoint, store.frame_time, error))
                return finish(EXIT_RUN_ERROR, error);
            if (!stats.record_frame_end(store.frame_time, checkpoint != nullptr, checkpoint ? checkpoint->time : 0.0,
                                        error))
                return finish(EXIT_RUN_ERROR, error);
        } else {
            // The sums go only into a checkpoint's snapshot and the
            // statistics: a frame that needs neither is not summed.
            if (checkpoint != nullptr || step.held || stats.wants_next_frame()) sum_squares(store, sums.get());
            if (step.held) renderer.prepare(store);
            if (checkpoint != nullptr) {
                renderer.prepare(store);
                if (!take_checkpoint(*checkpoint, store.frame_time, false, error))
                    return finish(EXIT_RUN_ERROR, error);
            }
            // The statistics row of a frame follows its block.
            if (stats.active() && !snapshots.settle(error)) return finish(EXIT_RUN_ERROR, error);
            if (!stats.record_frame(store, sums.get(), checkpoint != nullptr, checkpoint ? checkpoint->time : 0.0,
                                    error))
                return finish(EXIT_RUN_ERROR, error);
        }
        progress.update(frames, bytes_before + stream.bytes_consumed(), store.frame_time);
        stop_requested(static_cast<std::uint64_t>(frames));  // the count a stop message gives from now on
        if (gw_poll() != 0) {
            // A stop signal that ended the prompt is a stop, not a Yes.
            if (const int signal_number = stop_requested(static_cast<std::uint64_t>(frames)))
                return stopped(signal_number);
            return finish_after_held(0, "");
        }
        if (!stream.at_end()) continue;
        // The next file goes on where this one ended.
        bytes_before += stream.bytes_consumed();
        stream.close();
        if (!source.more_files()) break;
        if (!source.open_next(error)) {
            progress.finish();
            return finish_after_held(EXIT_RUN_ERROR, error);
        }
        file_opened();
    }
    // A stop that ended the wait for more data (--follow) is a stop.
    if (const int signal_number = stop_requested(static_cast<std::uint64_t>(frames))) return stopped(signal_number);
    if (const int status = finish_after_held(-1, ""); status > 0) return status;
    progress.finish();
    const std::vector<checkpoint_entry> unreached = schedule.unreached();
    if (any_frame && !unreached.empty()) report_warning(unreached_message(unreached, last_time));
    return finish(0, "");
}
