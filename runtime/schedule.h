// The checkpoint schedule of a run: checkpoints in increasing order, each
// taken by one frame within the tolerance of it.
//
// The default rule takes the first such frame once the checkpoints before
// it are taken (one not reached holds back all later ones). The nearest
// rule looks one frame ahead: a frame within the tolerance is held as the
// checkpoint's candidate, and the frame after it either replaces it (being
// strictly nearer) or lets it take the checkpoint; a checkpoint that a
// frame has passed without any frame within the tolerance is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/command_line.h"

enum class checkpoint_rule { first_within, nearest };

// What one frame does to the schedule.
struct checkpoint_step {
    // The default rule: the checkpoint this frame takes, or null.
    const checkpoint_entry* taken = nullptr;
    // The default rule: the checkpoint the frame before this one took,
    // when this frame is nearer to it; null otherwise.
    const checkpoint_entry* nearer_than_taken = nullptr;
    double taken_time = 0.0;  // the time of the frame that took it
    // The nearest rule: the checkpoint the held frame takes now (this frame
    // is not nearer to it), at held_time; null otherwise.
    const checkpoint_entry* held_takes = nullptr;
    double held_time = 0.0;
    // The nearest rule: checkpoints this frame has passed with no frame
    // within the tolerance of them, in order.
    std::vector<checkpoint_entry> skipped;
    // The nearest rule: this frame is now held as the candidate of the
    // pending checkpoint (any frame held before is dropped).
    bool held = false;
};

class checkpoint_schedule {
public:
    checkpoint_schedule(std::vector<checkpoint_entry> checkpoints, double tolerance,
                        checkpoint_rule rule = checkpoint_rule::first_within);

    // The default rule alone: the pending checkpoint when a frame at `time`
    // takes it (it is then taken and the next one becomes pending), or null.
    const checkpoint_entry* take(double time);

    // The next frame, at `time`, under the schedule's rule.
    checkpoint_step step(double time);

    // The nearest rule, when no frame follows: the checkpoint the held
    // frame takes (its time in `time`), or null when none is held.
    const checkpoint_entry* take_held(double& time);
    // The checkpoint a frame is held for, or null.
    const checkpoint_entry* held_for() const;

    // The checkpoints no frame took, the skipped ones left out.
    std::vector<checkpoint_entry> unreached() const;

private:
    bool within(double time, const checkpoint_entry& checkpoint) const;

    std::vector<checkpoint_entry> checkpoints_;
    double tolerance_;
    checkpoint_rule rule_;
    std::size_t next_ = 0;
    // The default rule: the checkpoint the last frame took, for one frame.
    const checkpoint_entry* just_taken_ = nullptr;
    double just_taken_time_ = 0.0;
    // The nearest rule: the time of the frame held for checkpoints_[next_].
    bool holding_ = false;
    double held_time_ = 0.0;
};

// "grain_<name>.dat" in `dir` (the current directory when empty).
std::string snapshot_path(const std::string& dir, const checkpoint_entry& checkpoint);
// "DIR/grain_<name>.png".
std::string picture_path(const std::string& dir, const checkpoint_entry& checkpoint);
