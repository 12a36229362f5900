// The update worker: one update run (update/UpdateProcedure.h) carried out
// against the window by the station's worker (station/RunWorker.h).
//
// Start (TForm1::Button1Click) creates one per run, suspended, and starts
// it; it releases itself when its body ends. The run calls the serial port
// on this thread and reaches the window only through the window's tie, on
// the UI thread, waiting for each call. Every end of a run (success,
// failure, a check before the first line, a serial port error) shows a box,
// enables the inputs, lets the last line leave the port and closes it; a run
// whose window has gone ends quietly. Setting `stop` (the operator closing
// the window and confirming) ends the run before its next line, "stopped by
// the operator".
#pragma once

#include "station/RunWorker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class UpdateThread : public orb::station::TRunWorker {
public:
    UpdateThread(bool CreateSuspended, std::shared_ptr<orb::station::TScreenTie> window,
                 std::shared_ptr<orb::station::TRunRecords> records,
                 std::shared_ptr<std::atomic<bool>> stop = nullptr);
};

// The worker's waits, in milliseconds. Tests replace them to run the script
// fast; an empty function restores the real sleeps.
using TUpdateSleep = std::function<void(std::uint32_t milliseconds)>;
void SetUpdateSleep(TUpdateSleep sleep);
