// The checkpoint schedule's tolerance: a frame within it of the pending
// checkpoint, its edges included, takes it; the nearest double beyond
// either edge does not.
#include "runtime/schedule.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct edge_case {
    double checkpoint;
    double frame;
    bool taken;
};

TEST(Schedule, AFrameWithinTheToleranceEdgesIncludedTakesTheCheckpoint) {
    const edge_case cases[] = {
        {60, 59.0, true},   {60, 61.0, true},  {60, 58.99, false}, {60, std::nextafter(61.0, 100.0), false},
        {0, -1.0, true},    {0, std::nextafter(-1.0, -2.0), false}, {12.5, 13.5, true}, {12.5, 11.5, true},
        {1e9, 1e9 + 1, true},
    };
    for (const edge_case& c : cases) {
        checkpoint_schedule schedule({{c.checkpoint, "c"}}, 1.0);
        const checkpoint_entry* taken = schedule.take(c.frame);
        EXPECT_EQ(taken != nullptr, c.taken) << "checkpoint " << c.checkpoint << ", frame " << c.frame;
        if (taken != nullptr) {
            EXPECT_EQ(taken->time, c.checkpoint);
        }
    }
}

TEST(Schedule, SnapshotFilesAreNamedAfterTheCheckpointAsWritten) {
    EXPECT_EQ(snapshot_path("", {300, "300"}), "grain_300.dat");
    EXPECT_EQ(snapshot_path("out", {12.5, "12.5"}), "out/grain_12.5.dat");
    EXPECT_EQ(snapshot_path("", {100, "1e2"}), "grain_1e2.dat");
}

}  // namespace
