/*
 * Builds frame text in memory, serves bytes through a descriptor so that a frame_stream can read
 * them without a file on disk, and digests what a store holds. A test can thus compare two ways of
 * reading the same bytes by one number. The digest is a running FNV-1a hash, so its value depends
 * on the order of the bytes but not on how they are split between calls.
 */
#include "frame_text.h"

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace test_support {

std::string frame_text(const std::string& time, const std::function<bool(int, std::string&, point_entries&)>& fill,
                       const std::string& separator) {
    std::string text = time;
    text.reserve(DEFAULT_POINTS * 3);
    for (int p = 0; p < DEFAULT_POINTS; ++p) {
        std::string count = "0";
        point_entries e;
        if (fill && fill(p, count, e)) {
            // A count that fill empties is worked out from the entries; any other text is written
            // as it stands, so a test can make the two disagree.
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
        // write may take only part of the bytes, so the loop goes on from where it stopped.
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) throw std::runtime_error("write to memfd failed");
        done += static_cast<std::size_t>(put);
    }
    // Writing left the offset at the end, where a reader would find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void attach_bytes(frame_stream& stream, const std::string& bytes, const std::string& name, bool fast) {
    stream.attach(memory_fd(bytes), name);
    stream.set_fast_path(fast);
}

namespace {
void mix(std::uint64_t& h, const void* data, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
}
}  // namespace

std::uint64_t digest_start(double frame_time) {
    std::uint64_t h = 1469598103934665603ull;
    mix(h, &frame_time, sizeof(double));
    return h;
}

std::uint64_t store_digest(const frame_store& store) { return slab_digest(store, digest_start(store.frame_time)); }

std::uint64_t slab_digest(const frame_store& store, std::uint64_t h) {
    // The full name is needed because the lambda hides the function it calls.
    auto mix = [&h](const void* data, std::size_t n) { ::test_support::mix(h, data, n); };
    for (std::size_t p = store.first_held(); p < store.first_held() + store.held(); ++p) {
        const std::int32_t count = store.count(p);
        // The count goes in as stored, even when negative or above MAX_ENTRIES, while the loop
        // below stays within the slots.
        mix(&count, sizeof count);
        for (int l = 1; l <= count && l <= MAX_ENTRIES; ++l) {
            const std::int32_t id = store.id(p, l);
            const double value = store.value(p, l);
            mix(&id, sizeof id);
            mix(&value, sizeof value);
        }
    }
    return h;
}

}  // namespace test_support
