// One serial port's update runs, beneath whichever front end shows them: a
// window's session (StationSession.h) or one device of the flasher's fleet.
// It sets the port to the device's line, ties the port's hang-up to the
// lost-port rule, takes the console (the intake with its mask, success
// watch and log), keeps each run's records and stop flag, and hands a run's
// worker what it needs of them. The front end keeps what it shows and how
// its worker reaches it.
//
// The lost-port rule: a hang-up the port reports marks its keeper lost and
// stops the run before its next line; the run then ends with the lost
// port's error (TDeviceLine::LostReason), in a window and the flasher alike.
//
// Threads: made, begun and asked for its records on the UI thread.
// TakeConsole, ConsoleNotice, FlushConsole and OnConsoleText run where the
// port's notifications run (the UI thread; with the port's NotifyFromMonitor,
// its monitor thread); SuccessSeen, Stop and the lost-port rule on any
// thread. The port's error notification keeps what the rule needs alive, so
// a port that outlives its session (a window's Comm1) may still report.
#pragma once

#include "station/ConsoleIntake.h"
#include "station/RunWorker.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class TComm;

namespace orb::station {

class TPortKeeper;
class TRunRecords;

class TRunSession {
public:
    // Over the caller's port, reached by the run through `keeper` (a
    // window's tie). The caller ties the port's received-bytes notification
    // to TakeConsole.
    TRunSession(TComm& port, std::shared_ptr<TPortKeeper> keeper, TConsoleRules rules);
    // Over a port of its own, handed to the run directly; its received
    // bytes are taken here.
    TRunSession(std::unique_ptr<TComm> port, TConsoleRules rules);
    ~TRunSession();
    TRunSession(const TRunSession&) = delete;
    TRunSession& operator=(const TRunSession&) = delete;

    TComm& Port() { return port_; }
    TPortKeeper& Keeper() { return *shared_->keeper; }

    // A run begins, while the port is closed: fresh records (the console's
    // log from now on), a fresh stop flag, the port there again. Returns the
    // worker's settings with the stop flag in them.
    TRunSettings Begin(std::shared_ptr<TRunRecords> records);
    // The records of the latest run; null before the first.
    const std::shared_ptr<TRunRecords>& Records() const { return records_; }
    // Ends the run before its next line (any thread).
    void Stop() { shared_->stop->store(true); }
    bool StopAsked() const { return shared_->stop->load(); }
    bool PortLost() const;

    // The console. Everything waiting on the port is taken (its OnRxChar).
    void TakeConsole();
    // The text for a screen, as the rules make it; set before the port opens.
    void OnConsoleText(std::function<void(std::string_view text)> onText);
    // A new transcript, `password` masked in the screen's text from now on.
    void ResetConsole(const std::string& password = {});
    void ConsoleNotice(const std::string& line);
    void FlushConsole();
    // The success text among what the device sent since ResetConsole.
    bool SuccessSeen();

private:
    struct TShared {
        std::shared_ptr<TPortKeeper> keeper;
        // The current run's; a worker may keep its own after the run's end.
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    };
    void Tie();

    std::unique_ptr<TComm> owned_;
    TComm& port_;
    std::shared_ptr<TShared> shared_;
    std::shared_ptr<TRunRecords> records_;
    // The intake runs where the notifications run; the worker asks it
    // whether the success text came.
    std::mutex consoleMutex_;
    TConsoleIntake intake_;
};

}  // namespace orb::station
