// The console's control notifications arrive on a thread the system
// creates; the handler only records the kind and wakes Wait.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/StopSignals.h"

#include <atomic>

namespace orb {
namespace {

std::atomic<int> pending{-1};
HANDLE arrived = nullptr;   // auto-reset: one Wait per request
HANDLE finished = nullptr;  // manual reset: set when the program has shut down

BOOL WINAPI OnControl(DWORD type)
{
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
                         type == CTRL_SHUTDOWN_EVENT;
    pending = closing ? TStopSignals::skTerminate : TStopSignals::skInterrupt;
    SetEvent(arrived);
    // Returning ends the process now: give the shutdown its time first.
    if (closing)
        WaitForSingleObject(finished, 4500);
    return TRUE;
}

}  // namespace

TStopSignals::TStopSignals()
{
    arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

TStopSignals::~TStopSignals()
{
    SetEvent(finished);
    SetConsoleCtrlHandler(OnControl, FALSE);
}

TStopSignals::TKind TStopSignals::Wait()
{
    WaitForSingleObject(arrived, INFINITE);
    const int kind = pending.exchange(-1);
    return kind < 0 ? skReleased : TKind(kind);
}

void TStopSignals::Release()
{
    SetEvent(arrived);
}

}  // namespace orb
