#include "cluster/cluster_run.h"

#include "analysis/sums.h"
#include "cluster/layout.h"
#include "cluster/line_index.h"
#include "core/frame_store.h"
#include "core/messages.h"
#include "core/worker_pool.h"
#include "graphics/gw.h"
#include "output/number_text.h"
#include "output/output_file.h"
#include "output/snapshot.h"
#include "output/snapshot_text.h"
#include "platform/png_encoder.h"
#include "reading/decompress.h"
#include "reading/frame_reader.h"
#include "runtime/pending_pictures.h"
#include "runtime/progress.h"
#include "runtime/run.h"
#include "runtime/schedule.h"
#include "runtime/signals.h"
#include "view/render.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

namespace {

// The options grainview-mpi does not take yet, each with how to tell that
// it was given.
struct unsupported_option {
    const char* name;
    bool (*given)(const run_options&);
};

const unsupported_option UNSUPPORTED_OPTIONS[] = {
    {"--stats", [](const run_options& o) { return !o.stats_csv.empty(); }},
    {"--grains", [](const run_options& o) { return !o.grains_csv.empty(); }},
    {"--lifetimes", [](const run_options& o) { return !o.lifetimes_csv.empty(); }},
    {"--boundaries", [](const run_options& o) { return !o.boundaries_csv.empty(); }},
    {"--plot", [](const run_options& o) { return !o.plot_file.empty(); }},
    {"--export", [](const run_options& o) { return !o.export_path.empty(); }},
    {"--export-frames", [](const run_options& o) { return o.export_all_frames; }},
    {"--export-centering", [](const run_options& o) { return o.export_cell_centred; }},
    {"--nearest", [](const run_options& o) { return o.nearest; }},
    {"--boundary-below", [](const run_options& o) { return o.boundary_below != run_options{}.boundary_below; }},
    {"--min-volume", [](const run_options& o) { return o.min_volume != run_options{}.min_volume; }},
    {"--spacing", [](const run_options& o) { return o.spacing != 1.0; }},
    {"--time-scale", [](const run_options& o) { return o.time_scale != 1.0; }},
    {"--fit-from", [](const run_options& o) { return !std::isnan(o.fit_from); }},
    {"--resume", [](const run_options& o) { return o.resume; }},
    {"--follow", [](const run_options& o) { return o.follow; }},
    {"--follow-timeout",
     [](const run_options& o) { return o.follow_timeout_seconds != run_options{}.follow_timeout_seconds; }},
    {"--progress", [](const run_options& o) { return o.progress_seconds > 0; }},
};

struct mpi_place {
    MPI_Comm comm;
    int rank;
    int ranks;
    bool first() const { return rank == 0; }
};

// Every rank's outcome of a step: true on all when all went well, else
// false on all, and the first rank that failed says why.
bool agree(const mpi_place& at, bool ok, const std::string& error) {
    int mine = ok ? at.ranks : at.rank, first = 0;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, at.comm);
    if (first == at.ranks) return true;
    if (at.rank == first) report_error(error);
    return false;
}

// The threads of each rank: as asked, or the CPUs this process may run on
// shared among the ranks of its node that may run there too.
int threads_per_rank(const mpi_place& at, int asked) {
    if (asked > 0) return asked;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int mine = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    MPI_Comm node;
    MPI_Comm_split_type(at.comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    int on_node = 1;
    MPI_Comm_size(node, &on_node);
    MPI_Comm_free(&node);
    // Ranks bound to CPUs of their own see those alone; unbound ranks all
    // see the node's.
    return std::max(1, mine >= on_node * 2 ? mine / on_node : mine);
}

bool write_at(int fd, const char* text, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, text, size, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        text += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// The snapshot blocks of the run, each written by all ranks together:
// rank 0 locks the file, finds its end and writes the time line, every
// rank writes the text of its points at its offset (the lengths of the
// ranks before it added up); rank 0 cuts the block back out if any rank
// failed, else writes the line end, flushes, and unlocks. A rank that dies
// leaves a block without its line end, which the next run removes.
class cluster_snapshots {
public:
    cluster_snapshots(const mpi_place& at, std::size_t points) : at_(at), points_(points) {}

    // Collective; false on every rank when the block is not in the file,
    // rank 0's `error` then saying why.
    bool write(const std::string& path, double time, const double* sums, std::size_t count, std::string& error) {
        const long long mine = static_cast<long long>(format_values(sums, count));
        long long before = 0, values_size = 0;
        MPI_Exscan(&mine, &before, 1, MPI_LONG_LONG, MPI_SUM, at_.comm);
        if (at_.first()) before = 0;  // left undefined by MPI_Exscan
        MPI_Allreduce(&mine, &values_size, 1, MPI_LONG_LONG, MPI_SUM, at_.comm);

        // Rank 0: the file, its lock, its end, the time line.
        long long start_and_failure[2] = {0, 0};  // where the values start; rank 0 failed
        int fd = -1;
        bool created = false;
        off_t start = 0;
        if (at_.first()) {
            if (!warned_.count(path) && holds_blocks(path)) report_warning(appending_to_snapshots(path));
            warned_.insert(path);
            start_and_failure[1] = !open_locked(path, fd, created, start, error);
            char line[SNAPSHOT_TIME_LINE_MAX];
            const char* line_end = snapshot_time_line(time, line);
            if (!start_and_failure[1] && !write_at(fd, line, static_cast<std::size_t>(line_end - line), start)) {
                error = cannot_errno("write", path, errno);
                start_and_failure[1] = 1;
                cut_back(fd, path, start, created, error);
            }
            start_and_failure[0] = start + (line_end - line);
        }
        MPI_Bcast(start_and_failure, 2, MPI_LONG_LONG, 0, at_.comm);
        if (start_and_failure[1]) return false;

        // Every rank: its text at its offset, flushed from where it was
        // written (on a parallel file system each client flushes its own).
        int failure = 0;
        int own_fd = fd;
        if (!at_.first()) own_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (own_fd < 0)
            failure = errno;
        else if (mine > 0 &&
                 (!write_at(own_fd, text_.data(), static_cast<std::size_t>(mine), start_and_failure[0] + before) ||
                  (!at_.first() && ::fdatasync(own_fd) != 0 && errno != EINVAL)))
            failure = errno;
        if (!at_.first() && own_fd >= 0 && ::close(own_fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
        int first_failed = failure != 0 ? at_.rank : at_.ranks, failed = 0;
        MPI_Allreduce(&first_failed, &failed, 1, MPI_INT, MPI_MIN, at_.comm);
        if (failed < at_.ranks) MPI_Bcast(&failure, 1, MPI_INT, failed, at_.comm);

        // Rank 0: the line end once every part is in (a block that lacks it
        // was torn), then the block stays, flushed, or goes.
        int outcome = 0;
        if (at_.first()) {
            char line_end[SNAPSHOT_LINE_END_SIZE];
            if (failure == 0 && !write_at(fd, line_end, static_cast<std::size_t>(snapshot_line_end(line_end) - line_end),
                                          start_and_failure[0] + values_size))
                failure = errno;
            if (failure == 0 && ::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) failure = errno;
            if (failure != 0) {
                error = cannot_errno("write", path, failure);
                cut_back(fd, path, start, created, error);
                outcome = 1;
            }
            ::flock(fd, LOCK_UN);
            if (::close(fd) != 0 && errno != EINTR && outcome == 0) {
                error = cannot_errno("write", path, errno);
                outcome = 1;
            }
        }
        MPI_Bcast(&outcome, 1, MPI_INT, 0, at_.comm);
        return outcome == 0;
    }

private:
    // The values' text into text_ on the pool's threads, each a range of
    // the values into a region of its own, the regions then closed up in
    // order; returns its length.
    struct format_job {
        const double* sums;
        std::size_t count;
        int tasks;
        char* text;
        std::vector<std::size_t> lengths;
        std::size_t first(int task) const { return count * static_cast<std::size_t>(task) / static_cast<std::size_t>(tasks); }
    };
    static void format_range(void* context, int task) {
        format_job& job = *static_cast<format_job*>(context);
        const std::size_t from = job.first(task), to = job.first(task + 1);
        char* const region = job.text + from * SNAPSHOT_VALUE_MAX;
        job.lengths[static_cast<std::size_t>(task)] =
            static_cast<std::size_t>(snapshot_values(job.sums + from, to - from, region) - region);
    }
    std::size_t format_values(const double* sums, std::size_t count) {
        if (count == 0) return 0;  // a rank with no points of this frame (rank 0 reads it alone)
        text_.resize(count * SNAPSHOT_VALUE_MAX);
        worker_pool& pool = shared_pool();
        constexpr std::size_t LEAST_RANGE = 4096;
        const int tasks = static_cast<int>(std::clamp<std::size_t>(count / LEAST_RANGE, 1, 4 * pool.threads()));
        format_job job{sums, count, tasks, text_.data(), std::vector<std::size_t>(static_cast<std::size_t>(tasks))};
        pool.run(tasks, format_range, &job);
        std::size_t length = 0;
        for (int t = 0; t < tasks; ++t) {
            std::memmove(text_.data() + length, text_.data() + job.first(t) * SNAPSHOT_VALUE_MAX,
                         job.lengths[static_cast<std::size_t>(t)]);
            length += job.lengths[static_cast<std::size_t>(t)];
        }
        return length;
    }

    // Rank 0: the file open and locked, a block cut short at its end
    // removed, and where this block starts.
    bool open_locked(const std::string& path, int& fd, bool& created, off_t& start, std::string& error) {
        bool readable;
        if (!open_snapshot(path, false, fd, created, readable, error)) return false;
        // Another run that made the file and took it away again (its block
        // failed) leaves this one with a file of no name: open again.
        for (;;) {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            if (still_named(fd, path)) break;
            ::close(fd);
            if (!open_snapshot(path, false, fd, created, readable, error)) return false;
        }
        start = ::lseek(fd, 0, SEEK_END);
        if (start < 0) {
            error = cannot_errno("write", path, errno);
            ::close(fd);
            return false;
        }
        if (readable && start > 0) {
            const off_t cut = cut_short_block_at_end(fd, start, points_);
            if (cut >= 0 && ::ftruncate(fd, cut) == 0) {
                report_warning(removed_cut_short_block(path, start - cut));
                start = cut;
            }
        }
        return true;
    }

    static void cut_back(int fd, const std::string& path, off_t start, bool created, std::string& error) {
        if (::ftruncate(fd, start) != 0)
            error += " (and the partial block could not be removed)";
        else if (created && start == 0 && still_named(fd, path))
            ::unlink(path.c_str());
    }

    mpi_place at_;
    std::size_t points_;
    std::vector<char> text_;
    std::set<std::string> warned_;  // files this run has written to
};

// The pictures of the checkpoints (--png), the same as grainview's: every
// rank prepares the cells of the points it holds, rank 0 takes each cell
// from the rank that set it, draws the picture and keeps it in its
// temporary file until the run has ended well.
class cluster_pictures {
public:
    cluster_pictures(const mpi_place& at, const run_options& options)
        : at_(at), dir_(options.png_dir), renderer_(options.grid, options.picture) {}

    // Rank 0: the canvas grainview draws on with no screen, the PNG
    // encoder, the directory and the names of the pictures checked.
    static bool start(const run_options& options, std::string& error) {
        if (options.png_dir.empty()) return true;
        constexpr int CANVAS_SIZE = 400;
        allow_open_files();
        gw_choose_display(gw_display::headless);
        gw_set_notes(false);
        gw_set_size(CANVAS_SIZE, CANVAS_SIZE);
        gw_open(GW_DIRECT);
        gw_set_origin(0, 0);
        if (!pf_load_png_module(error) || !make_directory(options.png_dir, error)) return false;
        for (const checkpoint_entry& c : options.checkpoints)
            if (!check_output_name(picture_path(options.png_dir, c), error)) return false;
        return true;
    }

    // Collective; false on every rank when the picture could not be saved
    // (rank 0 has said why).
    bool take(const checkpoint_entry& checkpoint, double time, const frame_store* store) {
        if (dir_.empty()) return true;
        renderer_.begin_frame(time);
        if (store != nullptr) renderer_.prepare_slab(*store);
        const std::vector<std::int64_t> codes = renderer_.prepared_cells(store);
        // Each cell is set by the one rank that holds its point; the others
        // give 0.
        merged_.resize(at_.first() ? codes.size() : 0);
        MPI_Reduce(codes.data(), merged_.data(), static_cast<int>(codes.size()), MPI_INT64_T, MPI_MAX, 0, at_.comm);
        std::string error;
        bool saved = true;
        if (at_.first()) {
            renderer_.merge_cells(merged_);
            renderer_.end_frame();
            renderer_.draw();
            saved = files_.save(picture_path(dir_, checkpoint), error);
        }
        return agree(at_, saved, error);
    }

    // Collective, at the end of a run that went well: the pictures take
    // their names (rank 0 says why not).
    bool put_in_place() {
        std::string error;
        const bool ok = !at_.first() || (files_.flush(error) && files_.put_in_place(error));
        if (!ok) files_.discard();
        return agree(at_, ok, error);
    }

private:
    mpi_place at_;
    std::string dir_;
    slice_renderer renderer_;
    std::vector<std::int64_t> merged_;
    pending_pictures files_;
};

// What the run does with each frame, the same on every rank: the time goes
// to the schedule; a checkpoint's block is written from every rank's sums.
class frame_sequence {
public:
    frame_sequence(const mpi_place& at, const run_options& options, std::size_t points)
        : at_(at),
          options_(options),
          schedule_(options.checkpoints, options.tolerance),
          snapshots_(at, points),
          pictures_(at, options) {}

    // A frame read at `time`; `store` holds this rank's points of it (null
    // when it holds none). False when its block failed (rank 0 has said
    // why).
    bool take(double time, const frame_store* store) {
        ++frames_;
        if (at_.first() && frames_ > 1 && !(time > last_time_) && !time_warned_) {
            time_warned_ = true;
            report_warning(time_not_increasing("frame " + std::to_string(frames_), time,
                                               "frame " + std::to_string(frames_ - 1), last_time_));
        }
        last_time_ = time;
        const checkpoint_step step = schedule_.step(time);
        if (at_.first() && step.nearer_than_taken != nullptr && !nearer_reported_) {
            report_warning(nearer_frame_after_checkpoint(step.nearer_than_taken->name, step.taken_time, time));
            nearer_reported_ = true;
        }
        if (step.taken == nullptr) return true;
        const std::size_t count = store ? store->held() : 0;
        sums_.resize(count);
        if (count > 0) sum_squares(*store, sums_.data());
        if (at_.first()) print_time_line(time);
        if (!pictures_.take(*step.taken, time, store)) return false;
        std::string error;
        if (snapshots_.write(snapshot_path(options_.output_dir, *step.taken), time, sums_.data(), count, error))
            return true;
        if (at_.first()) report_error(error);
        return false;
    }

    // The end of the frames: the checkpoints none reached, on rank 0, then
    // the pictures in place. Collective; false when they could not be.
    bool finish() {
        if (at_.first() && frames_ > 0) {
            std::vector<std::string> names;
            for (const checkpoint_entry& c : schedule_.unreached()) names.push_back(c.name);
            if (!names.empty()) report_warning(checkpoints_not_reached(names, last_time_));
        }
        return pictures_.put_in_place();
    }

    long frames() const { return frames_; }

private:
    mpi_place at_;
    const run_options& options_;
    checkpoint_schedule schedule_;
    cluster_snapshots snapshots_;
    cluster_pictures pictures_;
    std::vector<double> sums_;
    long frames_ = 0;
    double last_time_ = 0.0;
    bool time_warned_ = false;
    bool nearer_reported_ = false;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the bytes between two offsets are whitespace alone: a run read
// from its first line ends where the next run's first line begins, up to
// the whitespace between them.
bool only_space_between(int fd, off_t a, off_t b) {
    if (a > b) std::swap(a, b);
    constexpr off_t MOST = 1 << 20;
    if (b - a > MOST) return false;
    std::vector<char> bytes(static_cast<std::size_t>(b - a));
    std::size_t got;
    if (!read_bytes_at(fd, bytes.data(), bytes.size(), a, got) || got != bytes.size()) return false;
    for (char c : bytes)
        if (!is_space(c)) return false;
    return true;
}

struct runs_outcome {
    long frames = 0;        // taken, read in runs
    bool all_read = false;  // the file's frames end there
    bool failed = false;    // a block or a read failed: the run ends
    int stop_signal = 0;    // a stop signal came to a rank: the run ends as grainview's does
};

// The first stop signal any rank has had, agreed by all after a frame is
// read: a frame read while a stop came is dropped, as in grainview.
int stop_of_any_rank(const mpi_place& at, std::uint64_t frames_done) {
    int mine = stop_requested(frames_done), any = 0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, at.comm);
    return any;
}

// The frames read by every rank at once, each its run of every frame. A
// frame that any rank could not read as a run (bad data, or lines that are
// not one point each) is where the reading of the whole file on rank 0
// takes over (read_on_first_rank), from the start when the lines do not
// make whole frames.
runs_outcome read_in_runs(const mpi_place& at, const run_options& options, const std::string& path, int fd,
                  std::uint64_t size, frame_sequence& frames) {
    const grid_size grid = options.grid;
    const std::size_t points = grid.points();
    line_index lines;
    const bool counted = lines.count(fd, size, rank_bytes(size, at.rank, at.ranks), shared_pool());
    if (!agree(at, counted, cannot_errno("read", path, errno))) return {0, false, true};
    unsigned long long mine = lines.feeds();
    std::vector<unsigned long long> feeds(static_cast<std::size_t>(at.ranks));
    MPI_Allgather(&mine, 1, MPI_UNSIGNED_LONG_LONG, feeds.data(), 1, MPI_UNSIGNED_LONG_LONG, at.comm);
    std::vector<std::uint64_t> feeds_before(feeds.size() + 1, 0);
    for (std::size_t r = 0; r < feeds.size(); ++r) feeds_before[r + 1] = feeds_before[r] + feeds[r];
    lines.place(feeds_before[static_cast<std::size_t>(at.rank)], feeds_before.back());
    char last = '\n';
    std::size_t got = 0;
    if (size > 0) read_bytes_at(fd, &last, 1, static_cast<off_t>(size - 1), got);
    const std::uint64_t frame_count = frames_of_lines(feeds_before.back(), got == 1 && last == '\n', size, points);
    if (frame_count == 0) return {};

    // Where each run begins, found by the rank that holds its line and
    // shared: begins[f * ranks + r] for rank r's run of frame f, and the
    // file's end last.
    const frame_runs runs(points, at.ranks);
    const std::size_t ranks = static_cast<std::size_t>(at.ranks);
    std::vector<long long> begins(frame_count * ranks + 1, 0);
    bool found = true;
    for (std::uint64_t f = 0; f < frame_count; ++f)
        for (int r = 0; r < at.ranks; ++r) {
            const std::uint64_t line = runs.run_line(f, r);
            if (line_holder(feeds_before, line) != at.rank) continue;
            const off_t offset = lines.line_start(line);
            found = found && offset >= 0;
            begins[f * ranks + static_cast<std::size_t>(r)] = offset;
        }
    begins.back() = at.first() ? static_cast<long long>(size) : 0;
    if (!agree(at, found, cannot_errno("read", path, errno))) return {0, false, true};
    MPI_Allreduce(MPI_IN_PLACE, begins.data(), static_cast<int>(begins.size()), MPI_LONG_LONG, MPI_SUM, at.comm);

    const std::size_t first = runs.run_start(at.rank);
    const std::size_t end = runs.run_start(at.rank + 1);
    // One rank reads the frames one after another with one stream, as
    // grainview does; the others begin a stream at each of their runs.
    const bool continues = first == 0 && end == points;
    frame_store store(grid, options.max_entries, std::max<std::size_t>(end - first, 1));
    frame_stream stream;
    bool attached = false;
    off_t attach_offset = 0;
    for (std::uint64_t f = 0; f < frame_count; ++f) {
        bool ok = true;
        if (end > first) {
            const off_t from = static_cast<off_t>(begins[f * ranks + static_cast<std::size_t>(at.rank)]);
            // The next run's beginning, which this one must end at.
            const off_t to = static_cast<off_t>(begins[f * ranks + static_cast<std::size_t>(at.rank) + 1]);
            if (!attached) {
                const int own = ::dup(fd);
                ok = own >= 0 && ::lseek(own, from, SEEK_SET) == from;
                if (own >= 0 && !ok) ::close(own);
                // The stream keeps what it learnt of the file's points.
                if (ok && f == 0) stream.attach(own, path);
                if (ok && f > 0) stream.reattach(own);
                attached = ok;
                attach_offset = from;
            }
            if (ok) {
                store.hold(first, end - first);
                ok = read_slab(stream, store) == read_status::frame;
                const bool last = f + 1 == frame_count;
                if (ok && (!continues || last))
                    ok = only_space_between(fd, attach_offset + static_cast<off_t>(stream.bytes_consumed()), to);
                if (!continues) {
                    stream.close();
                    attached = false;
                }
            }
        }
        if (const int signal_number = stop_of_any_rank(at, static_cast<std::uint64_t>(f)))
            return {static_cast<long>(f), false, false, signal_number};
        int bad = !ok, any_bad = 0;
        MPI_Allreduce(&bad, &any_bad, 1, MPI_INT, MPI_MAX, at.comm);
        if (any_bad) return {static_cast<long>(f), false, false};
        double time = store.frame_time;
        MPI_Bcast(&time, 1, MPI_DOUBLE, runs.time_reader(), at.comm);
        if (!frames.take(time, end > first ? &store : nullptr)) return {static_cast<long>(f), false, true};
    }
    return {static_cast<long>(frame_count), true, false};
}

// The run's end at a stop signal, after `frames_done` frames: the outputs
// finished as at the end of the frames, then the message; the exit status
// is that of grainview stopped so.
int stopped(const mpi_place& at, frame_sequence& frames, int signal_number, std::uint64_t frames_done) {
    if (!frames.finish()) return EXIT_RUN_ERROR;
    if (at.first()) report_error(stop_message(signal_number, frames_done));
    return stop_exit_status(signal_number);
}

// The frames from `from` on (0-based), read by rank 0 alone with the
// whole file's reader as grainview reads them, which also words the
// message of a bad frame as grainview does; the others take part in the
// blocks. Returns the exit status.
int read_on_first_rank(const mpi_place& at, const run_options& options, const std::string& path, long from,
                       frame_sequence& frames) {
    enum : int { FRAME, END, FAILED };
    std::unique_ptr<frame_stream> stream;
    std::unique_ptr<frame_store> store;
    std::string error;
    bool opened = true;
    if (at.first()) {
        stream = std::make_unique<frame_stream>();
        store = std::make_unique<frame_store>(options.grid, options.max_entries);
        opened = stream->open(path, error);
    }
    if (!agree(at, opened, error)) return EXIT_RUN_ERROR;
    for (long read = 0;; ++read) {
        struct {
            double time;
            int what;
        } frame{0.0, FRAME};
        if (at.first()) {
            const read_status status = read_frame(*stream, *store);
            if (status == read_status::error) {
                frame.what = FAILED;
                error = stream->error_message();
            } else if (status == read_status::no_frame) {
                frame.what = FAILED;
                error = "no frames in " + quoted_path(stream->name());
            }
            frame.time = store->frame_time;
        }
        MPI_Bcast(&frame, sizeof frame, MPI_BYTE, 0, at.comm);
        if (const int signal_number = stop_of_any_rank(at, static_cast<std::uint64_t>(std::max(read, from))))
            return stopped(at, frames, signal_number, static_cast<std::uint64_t>(std::max(read, from)));
        if (frame.what == FAILED) {
            if (at.first()) report_error(error);
            return EXIT_RUN_ERROR;
        }
        if (read == from) report_warning(read_by_first_rank(path, from + 1));
        // The frames before `from` were taken already, read in runs.
        if (read >= from && !frames.take(frame.time, at.first() ? store.get() : nullptr)) return EXIT_RUN_ERROR;
        int end = at.first() && stream->at_end();
        MPI_Bcast(&end, 1, MPI_INT, 0, at.comm);
        if (end) break;
    }
    return frames.finish() ? 0 : EXIT_RUN_ERROR;
}

}  // namespace

std::string unsupported_by_cluster_run(const run_options& options) {
    for (const unsupported_option& option : UNSUPPORTED_OPTIONS)
        if (option.given(options)) return option.name;
    if (!options.have_frame_file) return "a run without FRAME_FILE";
    if (options.frame_files.size() > 1) return "more than one FRAME_FILE";
    if (options.frame_files[0] == "-") return "standard input as FRAME_FILE";
    return "";
}

int run_cluster(MPI_Comm comm, const run_options& options) {
    mpi_place at{comm, 0, 1};
    MPI_Comm_rank(comm, &at.rank);
    MPI_Comm_size(comm, &at.ranks);
    set_quiet(options.quiet || !at.first());
    if (!at.first()) leave_stop_messages_to_another_process();
    const pool_size pool = shared_pool().set_threads(threads_per_rank(at, options.threads));
    if (pool.running < pool.requested)
        report_warning("running on " + std::to_string(pool.running) + " threads instead of " +
                       std::to_string(pool.requested) + ": no more could be started");

    const std::string& path = options.frame_files[0];
    std::string error;
    if (!agree(at, !at.first() || cluster_pictures::start(options, error), error)) return EXIT_RUN_ERROR;
    if (!agree(at, !at.first() || options.output_dir.empty() || make_directory(options.output_dir, error), error))
        return EXIT_RUN_ERROR;
    // Every rank reads the file itself: a regular file, not compressed.
    // Not waiting on a FIFO without a writer, nor on a device.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0)
        error = cannot_errno("open", path, errno);
    else if (::fstat(fd, &st) != 0)
        error = cannot_errno("open", path, errno);
    else if (S_ISDIR(st.st_mode))
        error = cannot_errno("open", path, EISDIR);
    else if (!S_ISREG(st.st_mode))
        error = not_supported_yet(std::string("a frame file that is not a regular file (") + file_kind(st.st_mode) + ")");
    if (error.empty()) {
        unsigned char magic[4];
        std::size_t got = 0;
        if (!read_bytes_at(fd, reinterpret_cast<char*>(magic), sizeof magic, 0, got))
            error = cannot_errno("read", path, errno);
        else if (compression_of(magic, got) != compression::none)
            error = not_supported_yet(std::string("a ") + compression_name(compression_of(magic, got)) +
                                      "-compressed frame file");
    }
    if (!agree(at, error.empty(), error)) {
        if (fd >= 0) ::close(fd);
        return EXIT_RUN_ERROR;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_input{fd};

    frame_sequence frames(at, options, options.grid.points());
    const runs_outcome runs = read_in_runs(at, options, path, fd, static_cast<std::uint64_t>(st.st_size), frames);
    if (runs.stop_signal != 0)
        return stopped(at, frames, runs.stop_signal, static_cast<std::uint64_t>(runs.frames));
    if (runs.failed) return EXIT_RUN_ERROR;
    if (runs.all_read) return frames.finish() ? 0 : EXIT_RUN_ERROR;
    return read_on_first_rank(at, options, path, runs.frames, frames);
}
