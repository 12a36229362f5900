// The console's control notifications arrive on a thread the system
// creates for each; that thread makes the call, under a lock that
// EndListening takes to know that no call runs any more.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/StopSignals.h"

#include <mutex>

namespace orb {

struct TStopSignals::TState {
    std::mutex mutex;
    std::function<void()> onInterrupt;
    std::function<void()> onTerminate;
    bool listening = false;
    HANDLE finished = nullptr;  // manual reset: set when listening has ended
};

namespace {

// The one object of the process (the handler takes no context).
std::mutex currentMutex;
TStopSignals::TState* current = nullptr;

BOOL WINAPI OnControl(DWORD type)
{
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    HANDLE finished = nullptr;
    {
        std::lock_guard lock(currentMutex);
        if (!current)
            return TRUE;
        std::lock_guard calls(current->mutex);
        if (current->listening) {
            const auto& call = closing ? current->onTerminate : current->onInterrupt;
            if (call)
                call();
        }
        finished = current->finished;
    }
    // Returning from a close notification ends the process at once: give
    // the program's shutdown its time first (the system allows about 5 s).
    if (closing && finished)
        WaitForSingleObject(finished, 4500);
    return TRUE;
}

}  // namespace

TStopSignals::TStopSignals() : state_(std::make_unique<TState>())
{
    state_->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard lock(currentMutex);
        current = state_.get();
    }
    SetConsoleCtrlHandler(OnControl, TRUE);
}

TStopSignals::~TStopSignals()
{
    EndListening();
    SetConsoleCtrlHandler(OnControl, FALSE);
    {
        std::lock_guard lock(currentMutex);
        current = nullptr;
    }
    SetEvent(state_->finished);
    CloseHandle(state_->finished);
}

void TStopSignals::Listen(std::function<void()> onInterrupt, std::function<void()> onTerminate)
{
    std::lock_guard lock(state_->mutex);
    if (state_->listening)
        return;
    state_->onInterrupt = std::move(onInterrupt);
    state_->onTerminate = std::move(onTerminate);
    state_->listening = true;
}

void TStopSignals::EndListening()
{
    std::lock_guard lock(state_->mutex);
    state_->listening = false;
    state_->onInterrupt = nullptr;
    state_->onTerminate = nullptr;
}

}  // namespace orb
