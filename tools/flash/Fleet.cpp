#include "tools/flash/Fleet.h"

#include "platform/IdException.h"
#include "platform/ProgramRights.h"
#include "platform/Thread.h"
#include "serial/Comm.h"
#include "station/ConsoleIntake.h"
#include "station/DeviceLine.h"
#include "station/RunRecords.h"
#include "station/RunWorker.h"
#include "station/Texts.h"
#include "tftp/IdTrivialFTPServer.h"
#include "tools/flash/Preflight.h"
#include "tools/flash/Report.h"
#include "tools/flash/Transfers.h"
#include "update/RunLog.h"
#include "update/UpdateProcedure.h"
#include "update/UpdateScript.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace orb::flash {

namespace {

using std::chrono::milliseconds;
using update::TOutcome;
using update::TOutcomeKind;

// How often the live view is redrawn and the Ctrl-C question checked.
constexpr milliseconds kTick{250};
// How often a device held back before its load line looks again.
constexpr milliseconds kStaggerPoll{5};

// Raised by the front end when a device is stopped while it is held back
// before a load line: the line must not go out.
class EStoppedBeforeLine : public orb::Exception {
public:
    EStoppedBeforeLine() : orb::Exception("Stopped before the load line") {}
};

}  // namespace

class TFleet::Impl {
public:
    Impl(TFlashSettings settings, TOutput& output)
        : settings_(std::move(settings)), output_(output),
          attribution_(milliseconds(settings_.staggerLimitMs))
    {
    }

    int Run();
    void Interrupt();
    void Terminate();

    std::function<void(const std::string&, int)> onStepBegun;
    std::function<void(const TDeviceWait&)> wait;

private:
    struct TDevice;
    class TFront;

    bool Preflight();
    bool StartServer();
    TDeviceWait DeviceWait(TDevice& device, std::uint32_t milliseconds);
    std::vector<std::string> MakeDevices();
    void StopAll(const std::string& why);
    void Tick();
    void DeviceEnded(TDevice& device, const TOutcome& outcome);
    void Finish();
    int ExitStatus() const;


    TFlashSettings settings_;
    TOutput& output_;
    TImages images_;
    std::string logDir_;

    std::unique_ptr<TIdTrivialFTPServer> server_;
    TTransferAttribution attribution_;
    std::vector<std::unique_ptr<TDevice>> devices_;
    std::vector<TDeviceState> states_;  // UI thread; the view reads them
    std::unique_ptr<TView> view_;
    TTransferBook transfers_{images_, attribution_};
    int ended_ = 0;
    TClock::time_point runStart_;
    bool stopping_ = false;
    bool asking_ = false;
    TClock::time_point askedAt_;

    // Transfers reach the logs through it, away from the UI thread.
    std::shared_ptr<station::TLogWriter> logWriter_ = std::make_shared<station::TLogWriter>();

    std::mutex tickMutex_;
    std::condition_variable tickChanged_;
    bool tickerEnd_ = false;
};

struct TFleet::Impl::TDevice {
    TDeviceId id = 0;
    std::string port;
    std::unique_ptr<TComm> comm;
    std::unique_ptr<station::TOwnedPort> owned;
    station::TConsoleIntake intake{station::kFlasherConsole};
    std::string transcript;  // UI thread
    std::atomic<bool> stop{false};
    bool heldBackAtStop = false;  // stopped before a load line that never went out
    std::shared_ptr<station::TRunRecords> records;  // the transfers given to this device, its log
    std::unique_ptr<TFront> front;
    std::unique_ptr<station::TRunWorker> worker;
    TOutcome outcome;
};

// What one run needs of the program: the settings, the console text, the
// view and the log; every change of shared state on the UI thread.
class TFleet::Impl::TFront : public update::TFrontEnd {
public:
    TFront(Impl& fleet, TDevice& device) : fleet_(fleet), device_(device) {}

    std::string PortName() override { return device_.port; }
    std::string UserName() override { return fleet_.settings_.user; }
    std::string Password() override { return fleet_.settings_.password; }
    std::string Address() override { return fleet_.settings_.address; }

    std::string Transcript() override
    {
        std::string copy;
        ui::Synchronize([&] { copy = device_.transcript; });
        return copy;
    }

    void StepBegun(int step, const std::string&) override
    {
        const update::TScriptLine& line = update::ScriptStep(step);
        if (line.source == update::TLineSource::lsAddress)
            HoldBackForAttribution(step, update::ImageOfLine(line));
        ui::Synchronize([&] {
            TDeviceState& state = fleet_.states_[std::size_t(device_.id)];
            state.step = step;
            state.stepTime = TClock::now();
            state.waitingForAddress = false;
            fleet_.view_->StepBegun(state);
            if (fleet_.onStepBegun)
                fleet_.onStepBegun(device_.port, step);
        });
    }

    void Progress(int) override {}

    // DeviceEnded takes the outcome on the UI thread.
    void Outcome(const TOutcome&) override {}

private:
    // A device whose address is not known yet sends its load line only
    // when no other such device waits for its request (Attribution.h).
    void HoldBackForAttribution(int step, const std::string& file)
    {
        TTransferAttribution& attribution = fleet_.attribution_;
        if (!attribution.MayLoad(device_.id, TClock::now())) {
            ui::Synchronize([&] {
                TDeviceState& state = fleet_.states_[std::size_t(device_.id)];
                state.step = step - 1;
                state.waitingForAddress = true;
                fleet_.view_->StepBegun(state);
            });
            // Bounded: the other claim goes stale after the limit.
            while (!attribution.MayLoad(device_.id, TClock::now()) && !device_.stop)
                std::this_thread::sleep_for(kStaggerPoll);
        }
        if (device_.stop) {
            device_.heldBackAtStop = true;
            throw EStoppedBeforeLine();
        }
        attribution.LoadLineSent(device_.id, file, TClock::now());
    }

    Impl& fleet_;
    TDevice& device_;
};

bool TFleet::Impl::Preflight()
{
    std::vector<std::string> problems = CheckFlashInputs(settings_);
    if (problems.empty()) {
        try {
            images_ = LoadImages(settings_.imagesDir);
        } catch (const orb::Exception& error) {
            problems.push_back(error.Message());
        }
    }
    if (!problems.empty()) {
        std::string text;
        for (const std::string& problem : problems)
            text += "orbeline-flash: " + problem + "\n";
        output_.Write(text + "Nothing was sent to any device.\n");
        return false;
    }
    return true;
}

bool TFleet::Impl::StartServer()
{
    server_ = std::make_unique<TIdTrivialFTPServer>(nullptr);
    server_->SetDefaultPort(settings_.tftpPort);
    server_->TransferTimings = settings_.tftpTimings;
    transfers_.Serve(*server_);
    transfers_.OnUnattributed = [this](const std::string& text) { view_->Message(text); };
    try {
        server_->SetActive(true);
    } catch (const std::exception& error) {
        const auto* socketError = dynamic_cast<const EIdSocketError*>(&error);
        const std::string fix = socketError ? LowPortFix(settings_.tftpPort, socketError->ErrorCode()) : "";
        output_.Write("orbeline-flash: " + station::TftpPortRefusedText(settings_.tftpPort, error.what(), fix) +
                      "\nNothing was sent to any device.\n");
        server_.reset();
        return false;
    }
    return true;
}

std::vector<std::string> TFleet::Impl::MakeDevices()
{
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < settings_.ports.size(); ++i) {
        auto device = std::make_unique<TDevice>();
        device->id = TDeviceId(i);
        device->port = settings_.ports[i];
        device->comm = std::make_unique<TComm>(nullptr);
        station::SetDeviceLineSettings(*device->comm);
        device->owned = std::make_unique<station::TOwnedPort>(*device->comm);
        TDevice* d = device.get();
        device->intake.OnText = [d](std::string_view text) { d->transcript.append(text); };
        device->comm->OnRxChar = [d](orb::TComponent*, std::uint32_t) { d->intake.TakeWaiting(*d->comm); };
        // The layer reports a hang-up (the other end closed, the adapter
        // unplugged) once, as an I/O error: this device's run ends.
        device->comm->OnError = [d](orb::TComponent*, std::int32_t errors) {
            if (std::uint32_t(errors) & orb::CE_IOE) {
                if (d->worker)
                    d->worker->Line().MarkLost();
                d->stop = true;
            }
        };
        TDeviceState state;
        state.port = device->port;
        device->records = std::make_shared<station::TRunRecords>(logDir_, device->port, logWriter_);
        if (update::TRunLog* log = device->records->Log()) {
            state.logFile = log->Path();
            device->intake.SetLog(device->records->SharedLog());
            // A log is a record, not a condition: the update goes on.
            log->OnProblem = [this, port = device->port](const std::string& problem) {
                try {
                    ui::Synchronize([&] { view_->Message("No more log is written for " + port + ": " + problem); });
                } catch (const orb::ESynchronizeAborted&) {
                }
            };
        } else {
            warnings.push_back("No log is written for " + device->port + ": " + device->records->LogProblem());
        }
        transfers_.AddDevice(device->port, device->records);
        device->front = std::make_unique<TFront>(*this, *device);
        station::TRunSettings run;
        run.stop = &device->stop;
        run.imageFolder = settings_.imagesDir;
        if (wait) {
            run.sleep = [this, d](std::uint32_t ms) { wait(DeviceWait(*d, ms)); };
        } else if (const unsigned scale = settings_.timeScale; scale > 1) {
            run.sleep = [d, scale](std::uint32_t ms) { update::SleepUnlessStopped(ms / scale, &d->stop); };
        }
        run.onEnd = [this, d](const TOutcome& outcome) {
            try {
                ui::Synchronize([&] { DeviceEnded(*d, outcome); });
            } catch (const orb::ESynchronizeAborted&) {
            }
        };
        device->worker = std::make_unique<station::TRunWorker>(*device->front, *device->owned, device->records,
                                                              std::move(run));
        states_.push_back(state);
        devices_.push_back(std::move(device));
    }
    return warnings;
}

TDeviceWait TFleet::Impl::DeviceWait(TDevice& device, std::uint32_t milliseconds)
{
    TDeviceWait wait;
    wait.port = device.port;
    wait.milliseconds = milliseconds;
    wait.stop = &device.stop;
    wait.transcript = [&device] {
        std::string copy;
        ui::Synchronize([&] { copy = device.transcript; });
        return copy;
    };
    const auto records = device.records;
    wait.transferEnded = [records](const std::string& file) {
        for (const update::TTransferRecord& record : records->Ledger().Records())
            if (record.file == file && record.result != update::TTransferResult::trRunning)
                return true;
        return false;
    };
    wait.transferRunning = [records] {
        for (const update::TTransferRecord& record : records->Ledger().Records())
            if (record.result == update::TTransferResult::trRunning)
                return true;
        return false;
    };
    return wait;
}

void TFleet::Impl::DeviceEnded(TDevice& device, const TOutcome& outcome)
{
    device.outcome = outcome;
    attribution_.DeviceEnded(device.id);
    TDeviceState& state = states_[std::size_t(device.id)];
    // The step a held-back device was about to begin never began.
    const int step = outcome.lastStep - (device.heldBackAtStop ? 1 : 0);
    const std::string where = step == 0 ? "before the first line"
                                        : "at step " + std::to_string(step) + " of " +
                                              std::to_string(update::kStepCount) + " (" +
                                              update::ScriptStep(step).purpose + ")";
    const bool lost = device.worker->Line().Lost();
    if (lost) {
        state.outcome = "failed";
        state.reason = "the device hung up or was unplugged " + where;
    } else if (device.stop) {
        state.outcome = "stopped";
        state.reason = "stopped " + where + "; nothing more was sent" +
                       (step >= 6 ? "; the device may not start until updated again" : "");
    } else if (outcome.kind == TOutcomeKind::okComplete) {
        state.outcome = "succeeded";
        state.reason.clear();
    } else {
        state.outcome = "failed";
        // The outcome rule's reason says what is known of why.
        state.reason = outcome.kind == TOutcomeKind::okFailed && !outcome.detail.empty() ? outcome.detail
                                                                                         : outcome.text;
    }
    state.ended = true;
    if (update::TRunLog* log = device.records->Log(); log && (lost || device.stop))
        log->Note("Ended: " + state.outcome + ", " + state.reason);
    view_->Ended(state);
    if (++ended_ == int(devices_.size()))
        ui::Quit();
}

void TFleet::Impl::Interrupt()
{
    try {
        ui::Synchronize([this] {
            if (stopping_ || !view_)
                return;
            if (!settings_.terminal || asking_) {
                StopAll(asking_ ? "Stopping at the second Ctrl-C." : "Stopping at the interrupt.");
                return;
            }
            std::string busy;
            for (std::size_t i = 0; i < states_.size(); ++i)
                if (states_[i].started && !states_[i].ended)
                    busy += "  " + states_[i].port + " at step " + std::to_string(states_[i].step) + " of " +
                            std::to_string(update::kStepCount) + "\n";
            if (busy.empty()) {
                StopAll("Stopping at the interrupt.");
                return;
            }
            asking_ = true;
            askedAt_ = TClock::now();
            view_->Message("Stop now? These devices are mid-update, and stopping may leave them unable to start:\n" +
                           busy + "Press Ctrl-C again within " + std::to_string(settings_.confirmMs / 1000) +
                           " s to stop them; otherwise the update goes on.");
        });
    } catch (const orb::ESynchronizeAborted&) {
    }
}

void TFleet::Impl::Terminate()
{
    try {
        ui::Synchronize([this] {
            if (!stopping_ && view_)
                StopAll("Stopping at the termination signal.");
        });
    } catch (const orb::ESynchronizeAborted&) {
    }
}

void TFleet::Impl::StopAll(const std::string& why)
{
    stopping_ = true;
    asking_ = false;
    for (auto& device : devices_)
        device->stop = true;
    view_->Message(why + " Nothing more is sent; every port is closed.");
}

void TFleet::Impl::Tick()
{
    if (asking_ && TClock::now() - askedAt_ > milliseconds(settings_.confirmMs)) {
        asking_ = false;
        view_->Message("Not stopped: the update goes on.");
    }
    view_->Tick();
}

int TFleet::Impl::ExitStatus() const
{
    for (const TDeviceState& state : states_)
        if (state.outcome != "succeeded")
            return esSomeFailed;
    return esAllSucceeded;
}

int TFleet::Impl::Run()
{
    if (!Preflight())
        return esNotStarted;
    logDir_ = (settings_.logDir.empty() ? std::filesystem::path(settings_.imagesDir) / "logs"
                                        : std::filesystem::path(settings_.logDir))
                  .lexically_normal()
                  .string();

    ui::BindToCurrentThread();
    if (!StartServer()) {
        ui::Shutdown();
        return esNotStarted;
    }
    const std::vector<std::string> warnings = MakeDevices();
    view_ = MakeView(settings_.terminal, output_, states_, settings_.timeScale, settings_.width);
    for (const std::string& warning : warnings)
        view_->Message(warning);

    std::atomic<bool> tickerDone{false};
    std::thread ticker([this, &tickerDone] {
        std::unique_lock lock(tickMutex_);
        while (!tickChanged_.wait_for(lock, kTick, [this] { return tickerEnd_; })) {
            lock.unlock();
            try {
                ui::Synchronize([this] { Tick(); });
            } catch (const orb::ESynchronizeAborted&) {
            }
            lock.lock();
        }
        tickerDone = true;
        ui::Notify();
    });

    const auto start = runStart_ = TClock::now();
    for (auto& device : devices_) {
        TDeviceState& state = states_[std::size_t(device->id)];
        state.started = true;
        state.startTime = start;
        state.stepTime = start;
        device->worker->Start();
    }
    ui::Run();

    {
        std::lock_guard lock(tickMutex_);
        tickerEnd_ = true;
    }
    tickChanged_.notify_all();
    // The ticker may be waiting for this thread: its call runs meanwhile.
    ui::WaitUntil([&] { return tickerDone.load(); });
    ticker.join();
    for (auto& device : devices_)
        device->worker.reset();  // waits for the worker's very end
    view_->Finish();
    Finish();
    server_.reset();
    ui::Shutdown();
    return ExitStatus();
}

void TFleet::Impl::Finish()
{
    if (settings_.jsonPath.empty())
        return;
    std::vector<TDeviceReport> reports;
    for (const auto& device : devices_) {
        const TDeviceState& state = states_[std::size_t(device->id)];
        TDeviceReport report;
        report.port = state.port;
        report.outcome = state.outcome;
        report.reason = state.reason;
        report.logFile = state.logFile;
        report.lastStep = device->outcome.lastStep;
        if (auto address = attribution_.AddressOf(device->id))
            report.address = *address;
        report.transfers = transfers_.ReportFor(device->id, runStart_);
        reports.push_back(report);
    }
    std::string problem;
    if (!WriteJsonReport(settings_.jsonPath, settings_, reports, transfers_.Unattributed(), ExitStatus(), problem))
        output_.Write("orbeline-flash: the report " + settings_.jsonPath + " was not written: " + problem + "\n");
}

TFleet::TFleet(TFlashSettings settings, TOutput& output)
    : impl_(std::make_unique<Impl>(std::move(settings), output))
{
}

TFleet::~TFleet() = default;

int TFleet::Run()
{
    impl_->onStepBegun = OnStepBegun;
    impl_->wait = Wait;
    return impl_->Run();
}

void TFleet::Interrupt() { impl_->Interrupt(); }
void TFleet::Terminate() { impl_->Terminate(); }

}  // namespace orb::flash
