// The checkpoint schedule of a run: checkpoints in increasing order, each
// taken by the first frame within the tolerance of it once the ones before
// it are taken (one not reached holds back all later ones).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/command_line.h"

class checkpoint_schedule {
public:
    checkpoint_schedule(std::vector<checkpoint_entry> checkpoints, double tolerance);

    // The pending checkpoint when a frame at `time` takes it (it is then
    // taken and the next one becomes pending), or null.
    const checkpoint_entry* take(double time);

    // The checkpoints no frame took.
    std::vector<checkpoint_entry> unreached() const;

private:
    std::vector<checkpoint_entry> checkpoints_;
    double tolerance_;
    std::size_t next_ = 0;
};

// "grain_<name>.dat" in `dir` (the current directory when empty).
std::string snapshot_path(const std::string& dir, const checkpoint_entry& checkpoint);
// "DIR/grain_<name>.png".
std::string picture_path(const std::string& dir, const checkpoint_entry& checkpoint);
