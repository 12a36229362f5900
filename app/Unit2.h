// The update worker: one update run (update/UpdateProcedure.h) carried out
// against the window.
//
// Start (TForm1::Button1Click) creates one per run, suspended, and starts
// it; it releases itself when its body ends. The run calls the serial port
// directly on this thread and reaches the window only through the UI
// thread, waiting for each call. Every end of a run (success, failure, a
// check before the first line, a serial port error) shows a box, enables
// the inputs, lets the last line leave the port and closes it; a run whose
// window has gone ends quietly.
#pragma once

#include "platform/Thread.h"

#include <cstdint>
#include <functional>

class UpdateThread : public orb::TThread {
public:
    explicit UpdateThread(bool CreateSuspended);

protected:
    void Execute() override;
};

// The worker's waits, in milliseconds. Tests replace them to run the script
// fast; an empty function restores the real sleeps.
using TUpdateSleep = std::function<void(std::uint32_t milliseconds)>;
void SetUpdateSleep(TUpdateSleep sleep);
