// The pool runs every task of a job exactly once and returns when all are
// done, also when the number of threads changes between jobs.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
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

// Jobs that follow one another at once, each with its own task function,
// context and task count: a thread still busy with one job, or waking
// late from the one before, must never take a task of the next with the
// function or context of another.
struct marked_tally {
    tally counts;
    int mark;
    marked_tally(int tasks, int m) : counts(tasks), mark(m) {}
};

void count_run_marked_a(void* context, int task) {
    auto& t = *static_cast<marked_tally*>(context);
    t.counts.runs[static_cast<std::size_t>(task)] += t.mark == 0 ? 1 : 1000;
}

void count_run_marked_b(void* context, int task) {
    auto& t = *static_cast<marked_tally*>(context);
    t.counts.runs[static_cast<std::size_t>(task)] += t.mark == 1 ? 1 : 1000;
}

TEST(WorkerPool, BackToBackJobsKeepTheirOwnTasks) {
    worker_pool pool;
    pool.set_threads(8);
    for (int job = 0; job < 20000; ++job) {
        const int mark = job % 2;
        const int tasks = 2 + job % 13;
        marked_tally t(tasks, mark);
        pool.run(tasks, mark == 0 ? count_run_marked_a : count_run_marked_b, &t);
        for (int task = 0; task < tasks; ++task)
            ASSERT_EQ(t.counts.runs[static_cast<std::size_t>(task)].load(), 1) << "job " << job << ", task " << task;
    }
}

// A task that fails for want of memory, on a worker or on the caller, does
// not end the process: the job runs to its end and run() throws.
void fail_odd_tasks(void* context, int task) {
    static_cast<tally*>(context)->runs[static_cast<std::size_t>(task)]++;
    if (task % 2 == 1) throw std::bad_alloc();
}

TEST(WorkerPool, AnAllocationThatFailsInATaskIsThrownByRun) {
    worker_pool pool;
    pool.set_threads(4);
    for (int job = 0; job < 200; ++job) {
        tally t(16);
        EXPECT_THROW(pool.run(16, fail_odd_tasks, &t), std::bad_alloc);
        for (int task = 0; task < 16; ++task) ASSERT_EQ(t.runs[static_cast<std::size_t>(task)].load(), 1);
        // The pool goes on: the next job knows nothing of the failure.
        tally next(16);
        pool.run(16, count_run, &next);
        for (int task = 0; task < 16; ++task) ASSERT_EQ(next.runs[static_cast<std::size_t>(task)].load(), 1);
    }
}

}  // namespace
