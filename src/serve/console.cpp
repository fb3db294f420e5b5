// The console's stop: Ctrl-C (SIGINT) or SIGTERM, which systemd and kill send. Both are
// kept from every thread and taken by one waiting thread, which then lets the next one
// through to the system's default handling, so a second Ctrl-C ends the process at once.

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <thread>

#include "base/log.h"
#include "serve/serve.h"

namespace ostrel::serve {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSource console_stop_source() {
    // Threads started from here on inherit the mask, so only the waiter below takes them.
    sigset_t set = stop_signals();
    const bool blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    return StopSource{[blocked](std::function<void()> fire) {
        auto stop = [fire = std::move(fire)] {
            log_target("ostrel_store::serve")->info("stopping - finishing what is in flight");
            fire();
        };
        if (!blocked) {
            // Without the interrupt there would be no way to stop from the console.
            stop();
            return;
        }
        try {
            std::thread([stop] {
                sigset_t wanted = stop_signals();
                int got = 0;
                sigwait(&wanted, &got);
                // Only the first is watched: the next one gets the default handling here.
                pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
                stop();
                for (;;) pause();
            }).detach();
        } catch (...) {
            stop();
        }
    }};
}

}  // namespace ostrel::serve
