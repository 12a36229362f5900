// The update of many devices at once: one serial port component and one
// worker per port, one TFTP server for all.
//
// TFleet::Run is called on the thread that becomes the UI thread (the
// program's main thread, or a test's): it checks every input before anything
// is sent, binds the TFTP server, starts one worker per port and then runs
// the calls that the ports, the TFTP server and the workers hand to the UI
// thread until every worker has ended. Each worker carries out the update
// procedure (update/UpdateProcedure.h) on its own port; the console text,
// the transfers and the log of each device are its own, and a device that
// fails, hangs up or is unplugged ends alone.
//
// Interrupt and Terminate may be called from any thread (the program's
// signal thread) at any moment, also before the run has begun. On a
// terminal the first Interrupt asks for confirmation, naming the devices
// mid-update; a second one within the confirmation time, an Interrupt
// without a terminal, or Terminate (SIGTERM, SIGHUP) stops every device
// before its next line: nothing more is sent (a line that is going out goes
// out whole), every port is closed, the logs and the report get the
// outcome, and the summary says where each device stopped.
//
// All output goes through TOutput in whole lines or whole frames, from the
// UI thread only, so no line is ever cut by another; the password is masked
// in all of it. Errors go to their own output, each once.
#pragma once

#include "tools/flash/Attribution.h"
#include "tools/flash/DeviceWait.h"
#include "tools/flash/FlashSettings.h"
#include "tools/flash/View.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orb::flash {

// Exit status of the program.
enum TExitStatus : int {
    esAllSucceeded = 0,
    esSomeFailed = 1,
    esNotStarted = 2,  // a usage or pre-flight error: nothing was sent
};

// Where the program's text goes.
struct TFleetOutputs {
    TOutput& view;    // the live view or the step lines, and the summary
    TOutput& errors;  // every error, once
    TOutput& report;  // the JSON report when its path is "-"
};

class TFleet {
public:
    TFleet(TFlashSettings settings, TFleetOutputs outputs);
    // Everything to `output` (benchmarks).
    TFleet(TFlashSettings settings, TOutput& output);
    ~TFleet();
    TFleet(const TFleet&) = delete;
    TFleet& operator=(const TFleet&) = delete;

    // Runs the whole update; returns the exit status.
    int Run();

    // Any thread.
    void Interrupt();
    void Terminate();

    // Called on the UI thread as each device begins a step of the script
    // (tests and benchmarks hook in here); may be empty.
    std::function<void(const std::string& port, int step)> OnStepBegun;
    // The fixed waits of every device's script (tests hook in here to wait
    // for what simulated devices do instead of for the clock); empty: the
    // real waits, divided by the time scale, cut short by a stop.
    std::function<void(const TDeviceWait& wait)> Wait;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orb::flash
