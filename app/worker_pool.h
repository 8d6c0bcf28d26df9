// A fixed set of worker threads that run numbered tasks of one job at a
// time, the calling thread taking part. Threads are made once; running a
// job allocates nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class worker_pool {
public:
    using task_fn = void (*)(void* context, int task);

    ~worker_pool();

    // Total threads including the caller; 0 picks one per core. Takes
    // effect for the next job.
    void set_threads(int threads);
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs task(context, t) for every t in [0, tasks) and returns when all
    // have finished.
    void run(int tasks, task_fn task, void* context);

private:
    void work_loop(std::uint64_t seen);  // seen: the jobs run before the worker started
    void take_tasks();
    void stop_workers();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    task_fn task_ = nullptr;
    void* context_ = nullptr;
    int tasks_ = 0;
    int next_task_ = 0;      // guarded by mutex_
    int busy_workers_ = 0;   // workers still inside the current job
};

// The pool shared by the reader and the snapshot writer.
worker_pool& shared_pool();
