// The signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP), held off
// while a file is in a state that must not be left half done, and kept away
// from the program's own helper threads so that they always reach the
// thread that can hold them off.
#pragma once

#include <csignal>
#include <thread>
#include <utility>

// SIGTERM, SIGINT and SIGHUP.
sigset_t stop_signal_set();

// While it lives, the calling thread takes no stop signal; one that comes
// meanwhile waits and is delivered when the hold ends. Holds nest.
class stop_signals_held {
public:
    stop_signals_held();
    ~stop_signals_held();
    stop_signals_held(const stop_signals_held&) = delete;
    stop_signals_held& operator=(const stop_signals_held&) = delete;

private:
    sigset_t previous_;
};

// Starts a thread that never takes a stop signal (a new thread inherits
// the signal mask of the thread that starts it). Throws std::system_error
// like std::thread when no thread can be had.
template <class F>
std::thread start_quiet_thread(F&& body) {
    stop_signals_held hold;
    return std::thread(std::forward<F>(body));
}
