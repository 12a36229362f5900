// The operator's requests to stop a command-line program: an interrupt
// (Ctrl-C) and a termination (SIGTERM, SIGHUP when the terminal or session
// closes, SIGQUIT; on other systems the console closed or the system
// shutting down), each delivered as a call on a thread of this
// object's own, never inside whatever the program was doing at the time.
//
// Construct one on the main thread before any other thread exists (on some
// systems the requests are kept away from every thread started later), then
// Listen once the receiver exists; EndListening (or the destructor) returns
// once no call runs any more and none will. Requests that come before Listen
// or after EndListening are dropped. Writing to a reader that has gone (a
// closed pipe) no longer ends the program: the write fails instead.
#pragma once

#include <functional>
#include <memory>

namespace orb {

class TStopSignals {
public:
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    void Listen(std::function<void()> onInterrupt, std::function<void()> onTerminate);
    void EndListening();

    struct TState;

private:
    std::unique_ptr<TState> state_;
};

#ifdef _WIN32
// Tests only: runs the console's control handler with `type` (CTRL_CLOSE_EVENT
// and the like) on the calling thread, as the system does for a notification
// no test can make it send. Returns what the handler returns to the system.
bool ConsoleControlForTests(unsigned long type);
#endif

}  // namespace orb
