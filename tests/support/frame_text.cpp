#include "frame_text.h"

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace test_support {

std::string frame_text(const std::string& time,
                       const std::function<bool(int, std::string&, point_entries&)>& fill,
                       const std::string& separator) {
    std::string text = time;
    text.reserve(GRID_POINTS * 3);
    for (int p = 0; p < GRID_POINTS; ++p) {
        std::string count = "0";
        point_entries e;
        if (fill && fill(p, count, e)) {
            if (count.empty()) count = std::to_string(e.entries.size());
        }
        text += separator;
        text += count;
        for (auto& [id, value] : e.entries) {
            text += separator;
            text += id;
            text += separator;
            text += value;
        }
    }
    text += "\n";
    return text;
}

std::string empty_frame(const std::string& time) { return frame_text(time); }

int memory_fd(const std::string& bytes) {
    const int fd = memfd_create("frames", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) throw std::runtime_error("write to memfd failed");
        done += static_cast<std::size_t>(put);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void attach_bytes(frame_stream& stream, const std::string& bytes, const std::string& name, bool fast) {
    stream.attach(memory_fd(bytes), name);
    stream.set_fast_path(fast);
}

std::uint64_t store_digest() {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&frame_store.frame_time, sizeof(double));
    const std::int32_t* counts = count_plane();
    for (int p = 0; p < GRID_POINTS; ++p) {
        mix(&counts[p], sizeof(std::int32_t));
        for (int l = 1; l <= counts[p] && l <= MAX_ENTRIES; ++l) {
            mix(&id_plane(l)[p], sizeof(std::int32_t));
            mix(&value_plane(l)[p], sizeof(double));
        }
    }
    return h;
}

}  // namespace test_support
