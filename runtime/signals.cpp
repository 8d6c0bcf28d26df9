#include "runtime/signals.h"

#include "core/messages.h"
#include "core/signal_mask.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

std::atomic<int> first_stop_signal{0};
std::atomic<bool> second_stop_unsaid{false};  // a process whose messages another one gives
std::atomic<std::uint64_t> frames_at_last_boundary{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Appends text at out; for the handler, which may not allocate.
char* put(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

char* put_number(char* out, std::uint64_t n) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Only async-signal-safe work: a note of the first signal; for a second
// one of the same kind, the message and the exit. The program's files are
// never being written while this runs, since their writers hold the stop
// signals off.
void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    int expected = 0;
    if (first_stop_signal.compare_exchange_strong(expected, signal_number) || expected != signal_number) {
        note_stop_signal(signal_number);  // for the waits that a stop ends
        errno = saved_errno;
        return;
    }
    if (second_stop_unsaid.load()) ::_exit(stop_exit_status(signal_number));
    char line[128];
    char* out = put(line, program_name());
    out = put(out, ": stopped by ");
    out = put(out, stop_signal_name(signal_number));
    out = put(out, " after frame ");
    out = put_number(out, frames_at_last_boundary.load());
    *out++ = '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<std::size_t>(out - line));
    (void)ignored;
    ::_exit(stop_exit_status(signal_number));
}

}  // namespace

void install_stop_handling() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    action.sa_mask = stop_signal_set();  // one handler at a time
    action.sa_flags = SA_RESTART;        // reads and writes go on where they were
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction before;
        if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

void leave_stop_messages_to_another_process() { second_stop_unsaid.store(true); }

void request_stop(int signal_number) {
    int expected = 0;
    first_stop_signal.compare_exchange_strong(expected, signal_number);
}

int stop_requested(std::uint64_t frames_done) {
    frames_at_last_boundary.store(frames_done);
    return first_stop_signal.load();
}

int stop_after_run() {
    const int signal_number = first_stop_signal.load();
    if (signal_number != 0) {
        report_error(stop_message(signal_number, frames_at_last_boundary.load()));
        return stop_exit_status(signal_number);
    }
    return 0;
}

const char* stop_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGPIPE: return "SIGPIPE";
        default: return "a signal";
    }
}

std::string stop_message(int signal_number, std::uint64_t frames_done) {
    return std::string("stopped by ") + stop_signal_name(signal_number) + " after frame " + std::to_string(frames_done);
}
