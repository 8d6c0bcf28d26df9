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

// The first stop signal that came, or 0: noted by the program's handler
// (async-signal-safe), read by every wait that a stop must end.
void note_stop_signal(int signal_number);
int pending_stop_signal();

// Waits until fd (if not negative) is readable or timeout_ms have passed
// (-1: no limit), ending at once when a stop signal comes or has come:
// the signals are held off from the check until the wait itself, so one
// that comes in between is not missed.
enum class wait_outcome { ready, timed_out, stopped };
wait_outcome wait_readable_or_stop(int fd, int timeout_ms);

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
