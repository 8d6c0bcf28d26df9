// Helpers for tests that build frame files in memory.
#pragma once

#include "reading/frame_reader.h"
#include "core/frame_store.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Points of a frame on the default grid.
inline constexpr int DEFAULT_POINTS = static_cast<int>(DEFAULT_GRID.points());

// One point's entries as (id, value text) pairs.
struct point_entries {
    std::vector<std::pair<std::string, std::string>> entries;
};

// Text of a frame: time, then every point's count and entries. Points for
// which fill returns false get count 0.
std::string frame_text(const std::string& time,
                       const std::function<bool(int point, std::string& count, point_entries&)>& fill = {},
                       const std::string& separator = " ");

// A frame with every count 0.
std::string empty_frame(const std::string& time);

// A descriptor reading the given bytes from memory, positioned at 0.
int memory_fd(const std::string& bytes);

// Opens a stream on the bytes.
void attach_bytes(frame_stream& stream, const std::string& bytes, const std::string& name = "frames.txt",
                  bool fast = true);

// A digest of everything a reader of the store may look at: the time, every
// count and the ids and values of slots 1 up to each count.
std::uint64_t store_digest(const frame_store& store);
// The same in parts: from digest_start(the frame's time), slab_digest over
// the points the store holds, going on from h; a frame read slab after slab
// digests as store_digest of the whole frame.
std::uint64_t digest_start(double frame_time);
std::uint64_t slab_digest(const frame_store& store, std::uint64_t h);

}  // namespace test_support
