/*
 * The constructor blocks the stop signals and saves the thread's earlier mask, which the
 * destructor restores.
 */
#include "core/signal_mask.h"

#include <pthread.h>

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

// Restoring rather than unblocking keeps an outer hold in force.
stop_signals_held::~stop_signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
