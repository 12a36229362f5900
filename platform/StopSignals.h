// Requests from outside to stop the program: Ctrl-C, a terminate request,
// and on Windows the console window being closed, logoff and shutdown.
//
// Taken by one thread that waits for them, not by a handler that runs in
// whatever context the system picks. Create the one TStopSignals in main
// before any other thread starts (on Linux the signals are blocked for
// every thread created after it, so only Wait takes them). Wait and Release
// may be called from any thread.
//
// On Windows, returning from a console-close notification ends the process
// at once, so the notification waits (up to the system's five seconds) until
// this object is destroyed: destroy it when the program has finished its
// shutdown.
#pragma once

namespace orb {

class TStopSignals {
public:
    enum TKind {
        skReleased,   // Release was called
        skInterrupt,  // Ctrl-C (Ctrl-Break on Windows)
        skTerminate,  // SIGTERM; the console closed, logoff, shutdown
    };

    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Blocks until a request arrives or Release is called.
    TKind Wait();
    // Ends the Wait in progress (or the next one).
    void Release();
};

}  // namespace orb
