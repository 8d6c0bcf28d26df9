/*
 * Publishes one job at a time under mutex_ and raises generation_ to wake the parked workers,
 * which then draw task numbers from next_task_ alongside the caller. Calls to run and set_threads
 * must not overlap, nor may a task call them on its own pool, since the job fields hold a single
 * job.
 */
#include "worker_pool.h"

worker_pool::~worker_pool() { stop_workers(); }

void worker_pool::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    // Cleared only after the joins, or a worker yet to wake could miss the stop.
    stopping_ = false;
}

void worker_pool::set_threads(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (threads == this->threads()) return;
    stop_workers();
    // New workers wait for the job after the last one run: taking the count
    // of jobs so far for a new job would make them finish one twice.
    const std::uint64_t jobs_so_far = generation_;
    // Counts from 1 because the caller is a thread too: 4 threads make 3 workers.
    for (int t = 1; t < threads; ++t) workers_.emplace_back([this, jobs_so_far] { work_loop(jobs_so_far); });
}

void worker_pool::take_tasks() {
    for (;;) {
        int task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (next_task_ >= tasks_) return;
            task = next_task_++;
        }
        task_(context_, task);
    }
}

void worker_pool::work_loop(std::uint64_t seen) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing generations catches a job published before this worker began waiting.
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        take_tasks();
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_workers_ == 0) finished_.notify_one();
    }
}

void worker_pool::run(int tasks, task_fn task, void* context) {
    if (workers_.empty() || tasks <= 1) {
        for (int t = 0; t < tasks; ++t) task(context, t);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        context_ = context;
        tasks_ = tasks;
        next_task_ = 0;
        // Counts workers that get no task too, so none lingers in this job when the next
        // overwrites its fields.
        busy_workers_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    take_tasks();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busy_workers_ == 0; });
}

worker_pool& shared_pool() {
    static worker_pool pool;
    return pool;
}
