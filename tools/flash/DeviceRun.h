// One device of the fleet: its port's run session (station/RunSession.h:
// the port, its console, the lost-port rule, the run's records and stop
// flag, as a window has them) and the station's worker that carries out the
// update on it. What is the fleet's own stays here: the wait for its turn
// before a load line (Attribution.h), the steps told to the host, the
// label in the log's name and the outcome's line for the summary.
//
// Made and started on the UI thread. The worker calls its host on the UI
// thread (StepBegun, Ended) and otherwise keeps to the device; Stop may be
// called from any thread and ends the run between two lines (a device held
// back before a load line sends it not at all). The console text is taken
// on the port's monitor thread. Destroying a run waits for its worker's end.
#pragma once

#include "tools/flash/Attribution.h"
#include "tools/flash/DeviceWait.h"
#include "tools/flash/FlashSettings.h"
#include "tools/flash/View.h"
#include "update/UpdateProcedure.h"
#include "update/UpdateScript.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orb::station {
class TLogWriter;
class TRunRecords;
class TRunSession;
class TRunWorker;
}  // namespace orb::station

namespace orb::flash {

// What a device's run tells the fleet.
class TDeviceHost {
public:
    virtual ~TDeviceHost() = default;
    // On the device's worker thread: step `step` begins, or
    // (waitingForAddress) the device waits before the load line of step
    // `step` + 1 for another device's request. The host shows it on the UI
    // thread, in the order told, before that device's end.
    virtual void StepBegun(TDeviceId id, int step, bool waitingForAddress) = 0;
    // On the device's worker thread: the run has ended and its port is
    // closed. Shown on the UI thread after the device's steps.
    virtual void Ended(TDeviceId id) = 0;
};

class TDeviceRun {
public:
    // `imagePrints`: the images as served from memory, which the run names
    // as checked at its start.
    TDeviceRun(TDeviceId id, const TFlashSettings& settings, const std::string& logDir, TDeviceHost& host,
               TTransferAttribution& attribution, std::shared_ptr<station::TLogWriter> writer,
               std::function<void(const TDeviceWait&)> wait,
               const std::vector<update::TImagePrint>* imagePrints = nullptr);
    ~TDeviceRun();
    TDeviceRun(const TDeviceRun&) = delete;
    TDeviceRun& operator=(const TDeviceRun&) = delete;

    void Start();
    void Stop();
    // Waits for the worker's end (on the UI thread it runs queued calls).
    void Join();

    TDeviceId Id() const { return id_; }
    const std::string& Port() const { return port_; }
    const std::shared_ptr<station::TRunRecords>& Records() const;

    // After Ended (UI thread): the outcome, and what it means for the
    // operator with the reason; a run that a hang-up or a stop ended early
    // says so in its log.
    const update::TOutcome& Outcome() const { return outcome_; }
    void Conclude(TDeviceOutcome& outcome, std::string& reason);

    class TFront;

private:
    TDeviceWait WaitOf(std::uint32_t milliseconds);
    bool Stopping() const { return stop_->load(); }
    void Sleep(std::uint32_t milliseconds);

    const TDeviceId id_;
    const std::string port_;
    const TFlashSettings& settings_;
    TDeviceHost& host_;
    TTransferAttribution& attribution_;
    std::function<void(const TDeviceWait&)> wait_;
    std::unique_ptr<station::TRunSession> session_;
    const std::atomic<bool>* stop_ = nullptr;  // the session's, for this run
    std::atomic<bool> heldBackAtStop_{false};  // stopped before a load line that never went out
    std::unique_ptr<TFront> front_;
    update::TOutcome outcome_;  // UI thread, once ended
    std::unique_ptr<station::TRunWorker> worker_;
};

}  // namespace orb::flash
