/*
 * Uses one signal set for both blocking and waiting, with SIGUSR1 as the process's own wake-up
 * beside SIGINT and SIGTERM.
 */
#include "signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace qor::devapi {
namespace {

sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

void block_shutdown_signals() {
    const sigset_t set = shutdown_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that hangs up mid-reply must not end the server.
    signal(SIGPIPE, SIG_IGN);
}

int wait_for_shutdown() {
    const sigset_t set = shutdown_set();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    return received == SIGUSR1 ? 0 : received;
}

void wake_main_thread() {
    // Blocked by the mask, the signal stays pending until sigwait takes it, even when it is sent
    // before the wait begins.
    kill(getpid(), SIGUSR1);
}

}  // namespace qor::devapi
