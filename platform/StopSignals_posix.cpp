#include "platform/StopSignals.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace orb {
namespace {

sigset_t Signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // Release
    return set;
}

}  // namespace

TStopSignals::TStopSignals()
{
    const sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignals::~TStopSignals() = default;

TStopSignals::TKind TStopSignals::Wait()
{
    const sigset_t set = Signals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    if (signal == SIGINT)
        return skInterrupt;
    if (signal == SIGTERM)
        return skTerminate;
    return skReleased;
}

void TStopSignals::Release() { ::kill(::getpid(), SIGUSR2); }

}  // namespace orb
