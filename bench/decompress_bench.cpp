// Compressed frame files: how fast the decompression feeds the reader.
//
// For each of gzip and zstd, three figures in decompressed bytes per second
// on generated 64^3 frames held in memory:
//   Yardstick  the library decoding into a buffer that is thrown away, as
//              the command-line tool does writing to /dev/null;
//   Pipe       the decompression thread into its pipe, drained by a plain
//              read loop (what the thread and the pipe cost on their own);
//   Frames     frame_stream reading every frame of the compressed file
//              (the reader on the pipe behind the thread).
// The end-to-end comparison with the command-line tools is in
// docs/compressed-input.md (hyperfine).
#include "tests/support/compress.h"
#include "core/frame_store.h"
#include "reading/decompress.h"
#include "reading/frame_reader.h"
#include "tools/frame_generator.h"

#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int FRAMES = 4;
constexpr std::size_t DRAIN_BYTES = std::size_t{4} << 20;

std::string compress_gzip(const std::string& data) { return test_support::gzip(data, 6); }
std::string compress_zstd(const std::string& data) { return test_support::zstd(data, 3, false); }

// A compressed frame file in memory, reachable by a path of its own.
struct held_file {
    int fd = -1;
    std::string path;
    std::string bytes;
};

struct inputs {
    std::string plain;
    held_file gzip, zstd;
};

held_file hold(std::string bytes) {
    held_file f;
    f.fd = memfd_create("frames", MFD_CLOEXEC);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) throw std::runtime_error("memfd write");
        done += static_cast<std::size_t>(put);
    }
    f.path = "/proc/self/fd/" + std::to_string(f.fd);
    f.bytes = std::move(bytes);
    return f;
}

const inputs& data() {
    static const inputs the_inputs = [] {
        inputs in;
        generator_options options;
        options.frames = FRAMES;
        options.time_step = 33.4;
        for (double t : frame_times(options)) append_generated_frame(options, t, in.plain);
        in.gzip = hold(compress_gzip(in.plain));
        in.zstd = hold(compress_zstd(in.plain));
        return in;
    }();
    return the_inputs;
}

const held_file& file_of(compression kind) { return kind == compression::gzip ? data().gzip : data().zstd; }

// What the command-line tools do: decode, and throw the bytes away.
std::size_t decode_in_process(compression kind, const std::string& compressed, unsigned char* out, std::size_t room) {
    std::size_t total = 0;
    if (kind == compression::zstd) {
        ZSTD_DCtx* d = ZSTD_createDCtx();
        ZSTD_inBuffer src{compressed.data(), compressed.size(), 0};
        std::size_t ret = 1;
        while (src.pos < src.size || ret != 0) {
            ZSTD_outBuffer dst{out, room, 0};
            ret = ZSTD_decompressStream(d, &dst, &src);
            if (ZSTD_isError(ret)) throw std::runtime_error("zstd decode");
            total += dst.pos;
            if (dst.pos == 0 && src.pos == src.size) break;
        }
        ZSTD_freeDCtx(d);
        return total;
    }
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
        z.next_out = out;
        z.avail_out = static_cast<uInt>(room);
        ret = inflate(&z, Z_NO_FLUSH);
        total += room - z.avail_out;
    }
    inflateEnd(&z);
    if (ret != Z_STREAM_END) throw std::runtime_error("inflate");
    return total;
}

void BM_Yardstick(benchmark::State& state, compression kind) {
    const held_file& f = file_of(kind);
    auto out = std::make_unique<unsigned char[]>(std::size_t{128} << 10);
    for (auto _ : state) {
        const std::size_t n = decode_in_process(kind, f.bytes, out.get(), std::size_t{128} << 10);
        if (n != data().plain.size()) state.SkipWithError("wrong size");
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().plain.size()));
}

void BM_Pipe(benchmark::State& state, compression kind) {
    const held_file& f = file_of(kind);
    auto buf = std::make_unique<char[]>(DRAIN_BYTES);
    for (auto _ : state) {
        input_source source;
        std::string error;
        if (!open_decompressed(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC), "bench", source, error))
            state.SkipWithError(error.c_str());
        std::size_t total = 0;
        for (ssize_t got; (got = ::read(source.fd, buf.get(), DRAIN_BYTES)) > 0;)
            total += static_cast<std::size_t>(got);
        if (!source.decompressor || !source.decompressor->finish(error) || total != data().plain.size())
            state.SkipWithError("decompression failed");
        ::close(source.fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().plain.size()));
}

void BM_Frames(benchmark::State& state, compression kind) {
    const held_file& f = file_of(kind);
    frame_store store(DEFAULT_GRID);
    for (auto _ : state) {
        frame_stream stream;
        std::string error;
        if (!stream.open(f.path, error)) state.SkipWithError(error.c_str());
        int frames = 0;
        while (read_frame(stream, store) == read_status::frame) {
            ++frames;
            if (stream.at_end()) break;
        }
        if (frames != FRAMES) state.SkipWithError(stream.error_message().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().plain.size()));
}

BENCHMARK_CAPTURE(BM_Yardstick, zstd, compression::zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pipe, zstd, compression::zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frames, zstd, compression::zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Yardstick, gzip, compression::gzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pipe, gzip, compression::gzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Frames, gzip, compression::gzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
