#include "core/worker_pool.h"

#include "core/signal_mask.h"

#include <chrono>
#include <immintrin.h>

namespace {

// The claim word: the current job's task count in the high half, its next
// task in the low half.
constexpr std::uint64_t TASK_MASK = 0xFFFF'FFFF;

std::uint64_t claim_word(int tasks) { return static_cast<std::uint64_t>(tasks) << 32; }
int next_task(std::uint64_t claim) { return static_cast<int>(claim & TASK_MASK); }
int task_count(std::uint64_t claim) { return static_cast<int>(claim >> 32); }

// How long a thread spins waiting for the next job or for the last tasks
// of its own before it sleeps on a futex: longer than the gap between two
// windows of a frame and between two small frames, so that such a job is
// taken without a wake-up (waking fifteen sleepers cost 11% of a run of
// 3 MB frames at 30 us), and a wait any longer costs no core.
constexpr auto AWAKE_WAIT = std::chrono::microseconds(100);
constexpr int PAUSES_PER_CHECK = 64;

template <class Ready>
bool wait_awake(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + AWAKE_WAIT;
    for (;;) {
        for (int i = 0; i < PAUSES_PER_CHECK; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace

worker_pool::~worker_pool() { stop_workers(); }

void worker_pool::stop_workers() {
    stopping_.store(true);
    wake_.fetch_add(1);
    wake_.notify_all();
    for (pthread_t t : workers_) pthread_join(t, nullptr);
    workers_.clear();
    stopping_.store(false);
}

pool_size worker_pool::set_threads(int threads) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (threads == this->threads()) return {threads, threads};
    stop_workers();
    workers_.reserve(static_cast<std::size_t>(threads - 1));
    if (!start_workers(threads - 1)) {
        // The system has no more threads to give (a process limit, no
        // address space for another stack). Half of those it gave are kept,
        // so that the memory the run needs for its data is still there.
        const int started = static_cast<int>(workers_.size());
        stop_workers();
        start_workers(started / 2);
    }
    return {threads, this->threads()};
}

bool worker_pool::start_workers(int count) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, WORKER_STACK);
    bool all = true;
    {
        // Workers take no stop signals: those go to the thread that runs
        // the program, which holds them off while a file is being written.
        stop_signals_held hold;
        for (int t = 0; t < count; ++t) {
            pthread_t thread;
            if (pthread_create(&thread, &attributes, thread_main, this) != 0) {
                all = false;
                break;
            }
            workers_.push_back(thread);
        }
    }
    pthread_attr_destroy(&attributes);
    return all;
}

void* worker_pool::thread_main(void* pool) {
    static_cast<worker_pool*>(pool)->work_loop();
    return nullptr;
}

bool worker_pool::task_waiting() const {
    const std::uint64_t claim = claim_.load(std::memory_order_acquire);
    return next_task(claim) < task_count(claim);
}

bool worker_pool::take_task() {
    std::uint64_t claim = claim_.load(std::memory_order_acquire);
    for (;;) {
        if (next_task(claim) >= task_count(claim)) return false;
        if (claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) break;
    }
    // The word taken was the current job's, whatever job this thread last
    // saw, and that job cannot end before this task does: what was written
    // before its claim word is still its own, and is read only now.
    try {
        task_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), next_task(claim));
    } catch (...) {
        // Out of a worker an exception would end the process: run() throws it.
        const std::lock_guard<std::mutex> hold(failure_lock_);
        if (!failure_) failure_ = std::current_exception();
    }
    if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) unfinished_.notify_one();
    return true;
}

void worker_pool::work_loop() {
    for (;;) {
        const std::uint32_t wake = wake_.load();
        if (stopping_.load()) return;
        while (take_task()) {}
        if (!wait_awake([this] { return task_waiting() || stopping_.load(std::memory_order_relaxed); }))
            wake_.wait(wake);  // returns at once if a job or the stop came since `wake` was read
    }
}

void worker_pool::run(int tasks, task_fn task, void* context) {
    // One job at a time: a caller that finds the pool at work (another
    // stream's thread, or a task of the current job) runs its tasks itself.
    std::unique_lock<std::mutex> one_job(job_lock_, std::try_to_lock);
    if (workers_.empty() || tasks <= 1 || !one_job.owns_lock()) {
        for (int t = 0; t < tasks; ++t) task(context, t);
        return;
    }
    task_.store(task, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    unfinished_.store(tasks, std::memory_order_relaxed);
    claim_.store(claim_word(tasks), std::memory_order_release);
    wake_.fetch_add(1);
    wake_.notify_all();
    while (take_task()) {}
    if (!wait_awake([this] { return unfinished_.load(std::memory_order_acquire) == 0; })) {
        for (int left = unfinished_.load(std::memory_order_acquire); left != 0;
             left = unfinished_.load(std::memory_order_acquire))
            unfinished_.wait(left);
    }
    if (failure_) {
        std::exception_ptr failure = nullptr;
        std::swap(failure, failure_);
        std::rethrow_exception(failure);
    }
}

worker_pool& shared_pool() {
    static worker_pool pool;
    return pool;
}
