/*
 * Keeps the first stop signal in a lock-free atomic that waits consult, and blocks or restores the
 * calling thread's signal mask around work and waits. The wait blocks the signals before it checks
 * the atomic, so none slips in between check and sleep.
 */
#include "core/signal_mask.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <pthread.h>

namespace {

std::atomic<int> stop_signal_noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");

}  // namespace

void note_stop_signal(int signal_number) {
    int expected = 0;
    // Swaps only from 0, so after SIGINT a later SIGTERM leaves SIGINT noted.
    stop_signal_noted.compare_exchange_strong(expected, signal_number);
}

int pending_stop_signal() { return stop_signal_noted.load(); }

wait_outcome wait_readable_or_stop(int fd, int timeout_ms) {
    const sigset_t stops = stop_signal_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    // ppoll lets the signals in only while it waits.
    sigset_t during = before;
    // Lets the stops in during the wait even if the caller already held them off.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&during, s);
    wait_outcome outcome = wait_outcome::stopped;
    if (pending_stop_signal() == 0) {
        pollfd watched{fd, POLLIN, 0};
        // 1500 ms becomes 1 s and 500000000 ns; a negative timeout passes no limit at all.
        timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
        const int n = ::ppoll(&watched, fd >= 0 ? 1 : 0, timeout_ms < 0 ? nullptr : &limit, &during);
        // Hang-up and error also count as ready; an interruption by another signal gives timed_out
        // early.
        if (n > 0)
            outcome = wait_outcome::ready;
        else if (n == 0)
            outcome = wait_outcome::timed_out;
        else
            outcome = pending_stop_signal() != 0 ? wait_outcome::stopped : wait_outcome::timed_out;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return outcome;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

stop_signals_held::stop_signals_held() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// Restores the saved mask rather than unblocking, so an inner hold leaves the outer one in force.
stop_signals_held::~stop_signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
