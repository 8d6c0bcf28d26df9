// The pool runs every task of a job exactly once and returns when all are
// done, also when the number of threads changes between jobs.
#include "app/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

struct tally {
    std::vector<std::atomic<int>> runs;
    explicit tally(int tasks) : runs(static_cast<std::size_t>(tasks)) {}
};

void count_run(void* context, int task) { static_cast<tally*>(context)->runs[static_cast<std::size_t>(task)]++; }

TEST(WorkerPool, RunsEveryTaskOnceAcrossChangesOfThreadCount) {
    worker_pool pool;
    // New threads start while the first job after them is being handed out.
    for (int round = 0; round < 2000; ++round) {
        pool.set_threads(round % 2 == 0 ? 2 : 9);
        for (int job = 0; job < 3; ++job) {
            const int tasks = 1 + (round * 7 + job) % 40;
            tally t(tasks);
            pool.run(tasks, count_run, &t);
            for (int task = 0; task < tasks; ++task)
                ASSERT_EQ(t.runs[static_cast<std::size_t>(task)].load(), 1)
                    << "round " << round << ", job " << job << ", task " << task;
        }
    }
}

}  // namespace
