// Per-frame costs of the program's stages on realistic frames: reading one
// frame, its sums of squares, one render of the slices, and formatting and
// appending one snapshot block. Frames come from the demo generator with its
// default options at time 0 (most grains, most boundaries) and time 100.
#include "tests/support/shared_frame.h"
#include "reading/frame_reader.h"
#include "core/frame_store.h"
#include "view/render.h"
#include "output/snapshot.h"
#include "analysis/sums.h"
#include "core/worker_pool.h"
#include "graphics/gw.h"
#include "graphics/gw_test_hooks.h"
#include "support/scripted.h"
#include "tools/frame_generator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int CANVAS = 400;
constexpr int ALL_CORES = 0;  // the pool's "one thread per core"
constexpr int SNAPSHOT_CHECKPOINT = 0;
constexpr int GRID_N = DEFAULT_GRID.nx;
constexpr double BOXES_PER_SLICE = double(GRID_N + 1) * (GRID_N + 1);
constexpr double BOXES_PER_RENDER = BOXES_PER_SLICE * (GRID_N + 1);

// The frame loaded last, its sums and the writer of its blocks.
using test_support::shared_frame::store;
using test_support::shared_frame::sums;
snapshot_writer& writer() {
    static snapshot_writer the_writer(DEFAULT_GRID.points());
    return the_writer;
}

// A generated frame held in an anonymous in-memory file, so reading it costs
// no disk and no page-cache misses.
struct frame_file {
    int time = -1;
    int fd = -1;
    std::size_t size = 0;
};

constexpr int FRAME_TIMES[] = {0, 100};
frame_file frame_files[std::size(FRAME_TIMES)];

bool write_whole(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, data, left);
        if (put <= 0) return false;
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    return true;
}

// The memfd of the frame at `time`, generated on first use; null on failure.
const frame_file* frame_at(int time) {
    for (std::size_t n = 0; n < std::size(FRAME_TIMES); ++n) {
        if (FRAME_TIMES[n] != time) continue;
        frame_file& file = frame_files[n];
        if (file.fd < 0) {
            const std::string text = generated_frame_text(generator_options{}, time);
            const int fd = memfd_create("frame", MFD_CLOEXEC);
            if (fd < 0) return nullptr;
            if (!write_whole(fd, text)) {
                ::close(fd);
                return nullptr;
            }
            file = {time, fd, text.size()};
        }
        return &file;
    }
    return nullptr;
}

// Reads the memfd from its start into frame_store; false with a reason.
bool read_from_start(frame_stream& stream, const frame_file& file, std::string& error) {
    if (lseek(file.fd, 0, SEEK_SET) != 0) {
        error = "cannot rewind the frame file";
        return false;
    }
    const int fd = dup(file.fd);
    if (fd < 0) {
        error = "cannot duplicate the frame file";
        return false;
    }
    stream.attach(fd, "frame");
    const read_status status = read_frame(stream, store());
    stream.close();
    if (status != read_status::frame) {
        error = "frame not read: " + stream.error_message();
        return false;
    }
    return true;
}

// Puts the frame at `time` into frame_store (and its sums into sum_sq).
bool load_frame(benchmark::State& state, int time) {
    const frame_file* file = frame_at(time);
    if (!file) {
        state.SkipWithError("cannot make the frame file");
        return false;
    }
    frame_stream stream;
    std::string error;
    if (!read_from_start(stream, *file, error) || store().frame_time != time) {
        state.SkipWithError(error.empty() ? "frame has the wrong time" : error.c_str());
        return false;
    }
    sum_squares(store(), sums());
    return true;
}

void use_threads(benchmark::State& state, int threads) {
    shared_pool().set_threads(threads);
    state.counters["threads"] = shared_pool().threads();
}

// Arguments: frame time, pool threads (0: one per core).
void BM_read_frame(benchmark::State& state) {
    const int time = static_cast<int>(state.range(0));
    use_threads(state, static_cast<int>(state.range(1)));
    const frame_file* file = frame_at(time);
    if (!file) {
        state.SkipWithError("cannot make the frame file");
        return;
    }
    frame_stream stream;
    std::string error;
    for (auto _ : state) {
        if (!read_from_start(stream, *file, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::ClobberMemory();
    }
    if (store().frame_time != time) state.SkipWithError("frame has the wrong time");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->size));
    state.counters["frame_MB"] = static_cast<double>(file->size) / 1e6;
}

void BM_sum_squares(benchmark::State& state) {
    if (!load_frame(state, static_cast<int>(state.range(0)))) return;
    for (auto _ : state) {
        sum_squares(store(), sums());
        benchmark::ClobberMemory();
    }
    state.counters["time_per_point"] =
        benchmark::Counter(static_cast<double>(DEFAULT_GRID.points()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Sends standard output to /dev/null while alive: the renderer prints its
// time line on every call.
class stdout_silenced {
public:
    stdout_silenced() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && null_fd >= 0 && dup2(null_fd, STDOUT_FILENO) >= 0;
        if (null_fd >= 0) ::close(null_fd);
    }
    ~stdout_silenced() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    stdout_silenced(const stdout_silenced&) = delete;
    stdout_silenced& operator=(const stdout_silenced&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// The canvas on a window that is watched (every slice is drawn; the
// scripted display stands in for a screen) or on no screen at all.
void open_canvas(bool watched) {
    gw_reset_for_tests();
    if (watched) pf_scripted_set({});
    if (watched)
        gw_choose_backend(&pf_backend_scripted);
    else
        gw_choose_display(gw_display::headless);
    gw_set_size(CANVAS, CANVAS);
    gw_open(GW_DIRECT);
    gw_set_origin(0, 0);
}

// Arguments: frame time, whether the window is watched.
void BM_render_slices(benchmark::State& state) {
    if (!load_frame(state, static_cast<int>(state.range(0)))) return;
    const bool watched = state.range(1) != 0;
    open_canvas(watched);
    {
        stdout_silenced silence;
        if (!silence.ok()) {
            state.SkipWithError("cannot redirect standard output");
            return;
        }
        slice_renderer renderer(DEFAULT_GRID);
        for (auto _ : state) {
            renderer.render(store());
            benchmark::ClobberMemory();
        }
    }
    const double boxes = watched ? BOXES_PER_RENDER : BOXES_PER_SLICE;
    state.counters["time_per_box"] =
        benchmark::Counter(boxes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    open_canvas(false);
}

// Arguments: frame time, pool threads.
void BM_format_snapshot_block(benchmark::State& state) {
    if (!load_frame(state, static_cast<int>(state.range(0)))) return;
    use_threads(state, static_cast<int>(state.range(1)));
    std::size_t size = 0;
    for (auto _ : state) {
        // Piece by piece, as a write formats it.
        writer().start_block(store().frame_time, sums());
        size = 0;
        const char* text;
        for (std::size_t piece; (piece = writer().next_piece(&text)) > 0;) {
            size += piece;
            benchmark::DoNotOptimize(text);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["block_MB"] = static_cast<double>(size) / 1e6;
}

// Runs in a scratch directory of its own, since snapshots land in the
// current directory; the file is removed after every append.
class scratch_directory {
public:
    scratch_directory() {
        std::error_code ec;
        previous_ = std::filesystem::current_path(ec);
        std::string templ = (std::filesystem::temp_directory_path(ec) / "gv_bench_app_XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) return;
        path_ = templ;
        std::filesystem::current_path(path_, ec);
        ok_ = !ec;
    }
    ~scratch_directory() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    bool ok() const { return ok_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
    bool ok_ = false;
};

// Arguments: frame time, pool threads, and whether the block's flush to
// storage is inside the timing (without it, the time a run waits at a
// checkpoint: the flush overlaps the frames that follow).
void BM_write_snapshot(benchmark::State& state) {
    if (!load_frame(state, static_cast<int>(state.range(0)))) return;
    use_threads(state, static_cast<int>(state.range(1)));
    const bool flush_timed = state.range(2) != 0;
    scratch_directory scratch;
    if (!scratch.ok()) {
        state.SkipWithError("cannot make a scratch directory");
        return;
    }
    const std::string name = "grain_" + std::to_string(SNAPSHOT_CHECKPOINT) + ".dat";
    std::string error;
    std::uintmax_t size = 0;
    for (auto _ : state) {
        if (!writer().write(name, store().frame_time, sums(), error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        if (flush_timed && !writer().finish(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        if (!flush_timed && !writer().finish(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        std::error_code ec;
        size = std::filesystem::file_size(name, ec);
        std::filesystem::remove(name, ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}

void frames_and_threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"time", "threads"});
    for (int time : FRAME_TIMES)
        for (int threads : {1, 2, ALL_CORES}) b->Args({time, threads});
}

void frames(benchmark::internal::Benchmark* b) {
    b->ArgName("time");
    for (int time : FRAME_TIMES) b->Arg(time);
}

BENCHMARK(BM_read_frame)->Apply(frames_and_threads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sum_squares)->Apply(frames)->Unit(benchmark::kMillisecond);
void frames_and_watching(benchmark::internal::Benchmark* b) {
    b->ArgNames({"time", "watched"});
    for (int time : FRAME_TIMES)
        for (int watched : {1, 0}) b->Args({time, watched});
}

BENCHMARK(BM_render_slices)->Apply(frames_and_watching)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_snapshot_block)->Apply(frames_and_threads)->Unit(benchmark::kMillisecond);
void frames_threads_and_flush(benchmark::internal::Benchmark* b) {
    b->ArgNames({"time", "threads", "flush_timed"});
    for (int time : FRAME_TIMES)
        for (int threads : {1, 2, ALL_CORES})
            for (int flush : {0, 1}) b->Args({time, threads, flush});
}

BENCHMARK(BM_write_snapshot)->Apply(frames_threads_and_flush)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    open_canvas(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gw_abandon();  // no hold after a benchmark run
    return 0;
}
