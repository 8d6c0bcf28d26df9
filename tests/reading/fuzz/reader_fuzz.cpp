// libFuzzer target: arbitrary bytes start a frame, a regular tail of points
// completes it; the fast and the exact path must agree on everything
// and neither may crash.
#include "reading/frame_reader.h"
#include "core/frame_store.h"
#include "core/worker_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int CHECKED_POINTS = 4096;

struct outcome {
    read_status status[3];
    bool at_end;
    std::string error;
    std::uint64_t digest;
};

std::uint64_t digest() {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&frame_store.frame_time, sizeof(double));
    for (int p = 0; p < CHECKED_POINTS; ++p) {
        const std::int32_t c = count_plane()[p];
        mix(&c, sizeof c);
        for (int l = 1; l <= c && l <= MAX_ENTRIES; ++l) {
            mix(&id_plane(l)[p], sizeof(std::int32_t));
            mix(&value_plane(l)[p], sizeof(double));
        }
    }
    return h;
}

outcome read_text(const std::string& text, bool fast, int threads) {
    shared_pool().set_threads(threads);
    const int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    lseek(fd, 0, SEEK_SET);
    static frame_stream stream;
    stream.attach(fd, "fuzz.txt");
    stream.set_fast_path(fast);
    std::memset(&frame_store.entry_count, 0, sizeof frame_store.entry_count);
    outcome o{};
    for (int f = 0; f < 3; ++f) {
        o.status[f] = read_frame(stream);
        if (o.status[f] != read_status::frame || stream.at_end()) break;
    }
    o.at_end = stream.at_end();
    o.error = stream.error_message();
    // After an error the run stops and the store is not looked at again; the
    // parallel path may have filled points beyond the error by then.
    o.digest = o.error.empty() ? digest() : 0;
    stream.close();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One point per line, as frame files are usually written: the parallel
    // walk then starts chunks on guessed counts, right or wrong.
    static std::string tail;
    if (tail.empty())
        for (int p = 0; p < GRID_POINTS; ++p) tail += p % 7 ? "\n0" : "\n1 5 0.5";
    std::string text(reinterpret_cast<const char*>(data), size);
    text += tail;
    text += '\n';
    const outcome exact = read_text(text, false, 1);
    for (int threads : {1, 3}) {
        const outcome fast = read_text(text, true, threads);
        for (int f = 0; f < 3; ++f)
            if (fast.status[f] != exact.status[f]) std::abort();
        if (fast.at_end != exact.at_end || fast.error != exact.error || fast.digest != exact.digest) std::abort();
    }
    return 0;
}
