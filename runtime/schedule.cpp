/*
 * Keeps one index into the checkpoint list: entries before it are taken, and the rest are what
 * unreached copies out.
 */
#include "runtime/schedule.h"

#include <cmath>
#include <utility>

checkpoint_schedule::checkpoint_schedule(std::vector<checkpoint_entry> checkpoints, double tolerance)
    : checkpoints_(std::move(checkpoints)), tolerance_(tolerance) {}

const checkpoint_entry* checkpoint_schedule::take(double time) {
    // Written as a negated <= so that a NaN time takes nothing; a distance exactly equal to the
    // tolerance does take the checkpoint. The bounds test must come first, as it guards the
    // indexing.
    if (next_ >= checkpoints_.size() || !(std::fabs(time - checkpoints_[next_].time) <= tolerance_)) return nullptr;
    return &checkpoints_[next_++];
}

std::vector<checkpoint_entry> checkpoint_schedule::unreached() const {
    return {checkpoints_.begin() + static_cast<std::ptrdiff_t>(next_), checkpoints_.end()};
}

std::string snapshot_path(const std::string& dir, const checkpoint_entry& checkpoint) {
    const std::string name = "grain_" + checkpoint.name + ".dat";
    return dir.empty() ? name : dir + "/" + name;
}

std::string picture_path(const std::string& dir, const checkpoint_entry& checkpoint) {
    return dir + "/grain_" + checkpoint.name + ".png";
}
