// The update worker: one update run (update/UpdateProcedure.h) carried out
// against the window by the station's worker (station/RunWorker.h).
//
// Start (through the window's station session) creates one per run,
// suspended, and starts it; it releases itself when its body ends. The run
// calls the serial port on this thread and reaches the window only through
// the session's tie, on the UI thread, waiting for each call. Every end of a
// run (success, failure, a check before the first line, a serial port error)
// shows a box, enables the inputs, lets the last line leave the port and
// closes it; a run whose window has gone ends quietly. The session's stop
// flag (the operator closing the window and confirming) ends the run before
// its next line, "stopped by the operator".
#pragma once

#include "station/RunWorker.h"

#include <cstdint>
#include <functional>
#include <memory>

class UpdateThread : public orb::station::TRunWorker {
public:
    UpdateThread(bool CreateSuspended, std::shared_ptr<orb::station::TScreenTie> window,
                 std::shared_ptr<orb::station::TRunRecords> records, orb::station::TRunSettings settings);
};

// The worker of a window's run, for the session (TSessionSetup::newWorker).
std::unique_ptr<orb::station::TRunWorker> NewUpdateThread(std::shared_ptr<orb::station::TScreenTie> window,
                                                          std::shared_ptr<orb::station::TRunRecords> records,
                                                          orb::station::TRunSettings settings);

// The worker's waits, in milliseconds. Tests replace them to run the script
// fast; an empty function restores the real sleeps. A run takes the waits
// set when it starts.
using TUpdateSleep = std::function<void(std::uint32_t milliseconds)>;
void SetUpdateSleep(TUpdateSleep sleep);
TUpdateSleep UpdateSleep();
