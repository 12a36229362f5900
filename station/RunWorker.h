// The worker of one update run: update::RunUpdate on a thread of its own,
// the device line over a port keeper, the run's records, and a front end.
//
// For a screen (the window), the front end is the screen itself reached
// through its TScreenTie: every call of the run on the screen is handed to
// the UI thread, and a screen that has gone ends the run quietly. For the
// flasher, the front end is its own (called on this thread) and its
// device's run session (RunSession.h) owns the port.
//
// Every run ends with an outcome reported to the front end and the port
// closed (update/UpdateProcedure.h); `onEnd` then gets the outcome on this
// thread. A run abandoned by its screen ends without either. A failure that
// escapes the procedure itself (out of memory, say) becomes an okError
// outcome for `onEnd`.
#pragma once

#include "platform/Thread.h"
#include "station/DeviceLine.h"
#include "station/RunRecords.h"
#include "station/ScreenTie.h"
#include "update/UpdateProcedure.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orb::station {

struct TRunSettings {
    // The fixed waits; empty: the thread sleeps, and wakes early at a stop.
    update::TSleep sleep;
    // Set by another thread to end the run between two steps; may be null.
    const std::atomic<bool>* stop = nullptr;
    // Keeps `stop` alive for a worker that outlives the window that set it.
    std::shared_ptr<const std::atomic<bool>> stopOwner;
    // The first line of a stopped run's outcome.
    std::string stoppedText = "Stopped";
    // The folder the TFTP server serves the images from.
    std::string imageFolder;
    // The images as the caller serves them from memory; null: the run reads
    // the folder's at its start (update::TRunOptions::imagePrints).
    const std::vector<update::TImagePrint>* imagePrints = nullptr;
    // The inputs as Start copied them; none: each is read from the screen
    // when its step needs it.
    std::optional<update::TRunInputs> inputs;
    // After the run, on this thread (not for a run its screen abandoned).
    std::function<void(const update::TOutcome& outcome)> onEnd;
};

class TRunWorker : public orb::TThread {
public:
    // A run for a screen: inputs, progress, the end and the port all
    // through `tie`.
    TRunWorker(std::shared_ptr<TScreenTie> tie, std::shared_ptr<TRunRecords> records, TRunSettings settings);
    // A run for the caller's own front end on a port it keeps; both outlive
    // the worker.
    TRunWorker(update::TFrontEnd& front, TPortKeeper& port, std::shared_ptr<TRunRecords> records,
               TRunSettings settings);
    ~TRunWorker() override;

    // The run's device line (any thread): MarkLost when the port is known
    // to be gone.
    TDeviceLine& Line() { return line_; }

protected:
    void Execute() override;

private:
    // A wait of a run for a screen: the screen hears of each second of it.
    void Wait(std::uint32_t milliseconds);
    std::shared_ptr<TScreenTie> tie_;
    TRunSettings settings_;
    std::unique_ptr<update::TFrontEnd> screenFront_;
    update::TFrontEnd& front_;
    TDeviceLine line_;
    std::shared_ptr<TRunRecords> records_;
};

}  // namespace orb::station
