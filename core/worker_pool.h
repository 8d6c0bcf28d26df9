// A fixed set of worker threads that run numbered tasks of one job at a
// time, the calling thread taking part. Threads are made once; running a
// job allocates nothing. Between jobs a worker waits a little while awake
// before it sleeps, since the jobs of a frame follow one another closely
// and waking a sleeping thread costs more than many short tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

// What set_threads asked for and what it got.
struct pool_size {
    int requested;  // threads asked for, the caller included
    int running;    // threads the pool now has, the caller included
};

class worker_pool {
public:
    using task_fn = void (*)(void* context, int task);

    ~worker_pool();

    // Total threads including the caller; 0 picks one per core. Takes
    // effect for the next job. When the system gives fewer threads than
    // asked for (a process limit, too little address space for their
    // stacks), the pool goes on with half of those it could start (the rest
    // of the memory is the data's), down to the caller alone; the result
    // says how many that is.
    pool_size set_threads(int threads);
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // The stack each worker gets: the tasks keep little on the stack, and
    // a smaller stack than the process's default leaves address space for
    // the data when many threads run under a memory limit.
    static constexpr std::size_t WORKER_STACK = std::size_t{2} << 20;

    // Runs task(context, t) for every t in [0, tasks) and returns when all
    // have finished. Safe to call from several threads at once: a call that
    // finds another job running runs its tasks on its own thread. An
    // exception a task throws on a worker (std::bad_alloc) is thrown again
    // here once they have, the first one of the job.
    void run(int tasks, task_fn task, void* context);

private:
    static void* thread_main(void* pool);
    bool start_workers(int count);  // false when fewer could be started
    void work_loop();
    bool take_task();  // runs one task of the current job; false when none is left to take
    bool task_waiting() const;
    void stop_workers();

    std::vector<pthread_t> workers_;
    std::mutex job_lock_;  // held by the caller of the job that runs
    // The current job's task count and next task to take, in one word, so
    // that taking a task is one compare-and-swap.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<int> unfinished_{0};      // tasks of the current job not yet finished
    std::atomic<std::uint32_t> wake_{0};  // moves on for every job and for the stop; sleepers wait on it
    std::atomic<bool> stopping_{false};
    // The job itself, written before claim_ announces it.
    std::atomic<task_fn> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::mutex failure_lock_;
    std::exception_ptr failure_;  // the current job's first exception on a worker
};

// The pool shared by the reader and the snapshot writer.
worker_pool& shared_pool();
