/*
 * Matches frame times, given one after another, to a sorted list of checkpoints. The index next_
 * marks the pending checkpoint and moves forward as checkpoints are taken or passed. Under the
 * first rule step() leaves the taking to take(); under the other it keeps the time of one
 * candidate frame, which take_held() settles after the last frame.
 */
#include "runtime/schedule.h"

#include <cmath>
#include <utility>

checkpoint_schedule::checkpoint_schedule(std::vector<checkpoint_entry> checkpoints, double tolerance,
                                         checkpoint_rule rule)
    : checkpoints_(std::move(checkpoints)), tolerance_(tolerance), rule_(rule) {}

bool checkpoint_schedule::within(double time, const checkpoint_entry& checkpoint) const {
    return std::fabs(time - checkpoint.time) <= tolerance_;
}

const checkpoint_entry* checkpoint_schedule::take(double time) {
    if (next_ >= checkpoints_.size() || !within(time, checkpoints_[next_])) return nullptr;
    return &checkpoints_[next_++];
}

checkpoint_step checkpoint_schedule::step(double time) {
    checkpoint_step out;
    if (rule_ == checkpoint_rule::first_within) {
        // This comes before take() because just_taken_ is overwritten below, with null when this
        // frame takes nothing. With checkpoint 10 taken at 9.6, a following frame at 9.9 is
        // reported as nearer.
        if (just_taken_ != nullptr && std::fabs(time - just_taken_->time) < std::fabs(just_taken_time_ - just_taken_->time)) {
            out.nearer_than_taken = just_taken_;
            out.taken_time = just_taken_time_;
        }
        out.taken = take(time);
        just_taken_ = out.taken;
        just_taken_time_ = time;
        return out;
    }
    if (holding_) {
        const checkpoint_entry& pending = checkpoints_[next_];
        // A tie keeps the held frame. For checkpoint 10, a frame at 10.1 replaces one held at 9.8;
        // a frame at 10.3 then leaves 10.1 to take it.
        if (std::fabs(time - pending.time) < std::fabs(held_time_ - pending.time)) {
            held_time_ = time;
            out.held = true;
            return out;
        }
        out.held_takes = &pending;
        out.held_time = held_time_;
        holding_ = false;
        // The same frame goes on to the tests below, so it can settle this checkpoint and be held
        // for the next.
        ++next_;
    }
    // Past a checkpoint's tolerance with nothing held for it: no later
    // frame can take it.
    while (next_ < checkpoints_.size() && time > checkpoints_[next_].time + tolerance_)
        out.skipped.push_back(checkpoints_[next_++]);
    if (next_ < checkpoints_.size() && within(time, checkpoints_[next_])) {
        holding_ = true;
        held_time_ = time;
        out.held = true;
    }
    return out;
}

const checkpoint_entry* checkpoint_schedule::take_held(double& time) {
    if (!holding_) return nullptr;
    holding_ = false;
    time = held_time_;
    return &checkpoints_[next_++];
}

const checkpoint_entry* checkpoint_schedule::held_for() const { return holding_ ? &checkpoints_[next_] : nullptr; }

// A checkpoint with a frame still held is included until take_held() moves next_.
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
