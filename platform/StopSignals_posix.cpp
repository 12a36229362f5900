#include "platform/StopSignals.h"

#include <pthread.h>
#include <csignal>

#include <mutex>
#include <thread>

namespace orb {

// The requests are blocked in every thread (the mask is inherited, hence
// "before any other thread") and taken by one thread in sigwait, so no
// handler ever runs inside a write or a lock. SIGUSR2 ends that thread.
struct TStopSignals::TState {
    sigset_t signals;
    std::thread thread;
};

TStopSignals::TStopSignals() : state_(std::make_unique<TState>())
{
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    sigaddset(&state_->signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

TStopSignals::~TStopSignals()
{
    EndListening();
}

void TStopSignals::Listen(std::function<void()> onInterrupt, std::function<void()> onTerminate)
{
    if (state_->thread.joinable())
        return;
    state_->thread = std::thread([signals = state_->signals, onInterrupt = std::move(onInterrupt),
                                  onTerminate = std::move(onTerminate)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0)
                continue;
            if (signal == SIGINT && onInterrupt)
                onInterrupt();
            else if (signal == SIGTERM && onTerminate)
                onTerminate();
            else if (signal == SIGUSR2)
                return;
        }
    });
}

void TStopSignals::EndListening()
{
    if (!state_->thread.joinable())
        return;
    pthread_kill(state_->thread.native_handle(), SIGUSR2);
    state_->thread.join();
}

}  // namespace orb
