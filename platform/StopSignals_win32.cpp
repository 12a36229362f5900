// The console's control notifications arrive on a thread the system makes
// for each; the handler only records the kind and wakes this object's own
// thread, which makes the calls. Returning from a close, logoff or
// shutdown notification ends the process at once, so the handler waits (up
// to the system's five seconds) for EndListening, which the program reaches
// once it has shut down.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/StopSignals.h"

#include <atomic>
#include <thread>

namespace orb {
namespace {

// The handler is one function for the process, hence one set of these.
std::atomic<bool> interruptPending{false};
std::atomic<bool> terminatePending{false};
std::atomic<bool> listening{false};
HANDLE arrived = nullptr;   // auto-reset
HANDLE finished = nullptr;  // manual reset: set by EndListening

BOOL WINAPI OnControl(DWORD type)
{
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
                         type == CTRL_SHUTDOWN_EVENT;
    if (!listening)
        return closing ? FALSE : TRUE;  // dropped; a close still closes
    (closing ? terminatePending : interruptPending) = true;
    SetEvent(arrived);
    if (closing)
        WaitForSingleObject(finished, 4500);
    return TRUE;
}

}  // namespace

struct TStopSignals::TState {
    std::thread thread;
    std::atomic<bool> stop{false};
};

TStopSignals::TStopSignals() : state_(std::make_unique<TState>())
{
    if (!arrived) {
        arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(OnControl, TRUE);
}

TStopSignals::~TStopSignals()
{
    EndListening();
    SetConsoleCtrlHandler(OnControl, FALSE);
}

void TStopSignals::Listen(std::function<void()> onInterrupt, std::function<void()> onTerminate)
{
    if (state_->thread.joinable())
        return;
    ResetEvent(finished);
    listening = true;
    state_->thread = std::thread([state = state_.get(), onInterrupt = std::move(onInterrupt),
                                  onTerminate = std::move(onTerminate)] {
        for (;;) {
            WaitForSingleObject(arrived, INFINITE);
            if (state->stop)
                return;
            if (interruptPending.exchange(false) && onInterrupt)
                onInterrupt();
            if (terminatePending.exchange(false) && onTerminate)
                onTerminate();
        }
    });
}

void TStopSignals::EndListening()
{
    if (!state_->thread.joinable())
        return;
    listening = false;
    state_->stop = true;
    SetEvent(arrived);
    state_->thread.join();
    state_->stop = false;
    SetEvent(finished);
}

bool ConsoleControlForTests(unsigned long type)
{
    return OnControl(type) != FALSE;
}

}  // namespace orb
