#include "tools/flash/Fleet.h"

#include "platform/IdException.h"
#include "platform/Thread.h"
#include "serial/Comm.h"
#include "tftp/IdTrivialFTPServer.h"
#include "tools/flash/Preflight.h"
#include "tools/flash/Report.h"
#include "update/Preflight.h"
#include "update/RunLog.h"
#include "update/TransferLedger.h"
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
constexpr std::size_t kReadChunk = 4096;

// The image file a load line names: its last word.
std::string LoadedFile(const update::TScriptLine& line)
{
    const std::string text = line.text;
    return text.substr(text.rfind(' ') + 1);
}

// Raised by the front end when a device is stopped while it is held back
// before a load line: the line must not go out.
class EStoppedBeforeLine : public orb::Exception {
public:
    EStoppedBeforeLine() : orb::Exception("Stopped before the load line") {}
};

// Serves one image from memory to one transfer; the bytes are shared by all.
class TImageStream : public orb::TStream {
public:
    // `sent` follows the position for the transfer's record: the transfer
    // releases the stream itself at its end.
    TImageStream(std::shared_ptr<const std::string> data, std::shared_ptr<std::atomic<std::int64_t>> sent)
        : data_(std::move(data)), sent_(std::move(sent))
    {
    }
    std::size_t Read(void* buffer, std::size_t count) override
    {
        const std::size_t n = std::min(count, data_->size() - position_);
        std::memcpy(buffer, data_->data() + position_, n);
        position_ += n;
        *sent_ = std::int64_t(position_);
        return n;
    }
    std::size_t Write(const void*, std::size_t) override
    {
        throw orb::Exception("The images are served read-only");
    }
    std::int64_t Position() const override { return std::int64_t(position_); }
    void SetPosition(std::int64_t position) override
    {
        position_ = std::min(std::size_t(std::max<std::int64_t>(position, 0)), data_->size());
        *sent_ = std::int64_t(position_);
    }
    std::int64_t Size() const override { return std::int64_t(data_->size()); }

private:
    std::shared_ptr<const std::string> data_;
    std::shared_ptr<std::atomic<std::int64_t>> sent_;
    std::size_t position_ = 0;
};

// Runs log entries that reach the disk itself (fdatasync) away from the
// main loop, which every console and TFTP request waits for; in order.
class TLogQueue {
public:
    TLogQueue() : thread_([this] { Run(); }) {}
    ~TLogQueue()
    {
        {
            std::lock_guard lock(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Post(std::function<void()> entry)
    {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return end_ || !entries_.empty(); });
            if (entries_.empty())
                return;  // ended, and everything written
            std::function<void()> entry = std::move(entries_.front());
            entries_.pop_front();
            lock.unlock();
            entry();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> entries_;
    bool end_ = false;
    std::thread thread_;
};

}  // namespace

struct TServedTransfer {
    std::string file;
    std::string peer;  // address:port
    TAttribution attribution;
    TClock::time_point started;
    TClock::time_point ended;
    bool finished = false;
    bool success = false;
    std::string error;  // why a finished transfer failed, where known
    std::int64_t bytes = 0;
    // Bytes read from the image so far (the last block may not have been
    // acknowledged yet).
    std::shared_ptr<std::atomic<std::int64_t>> sent = std::make_shared<std::atomic<std::int64_t>>(0);
};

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

private:
    struct TDevice;
    class TSerial;
    class TFront;
    class TWorker;

    bool Preflight();
    bool StartServer();
    std::vector<std::string> MakeDevices();
    void StopAll(const std::string& why);
    void Tick();
    void DeviceEnded(TDevice& device, const TOutcome& outcome);
    void Finish();
    int ExitStatus() const;

    // TFTP hooks, on the UI thread.
    void OnReadFile(std::string& fileName, const TPeerInfo& peer, bool& grant, orb::TStream*& stream);
    void OnTransferComplete(bool success, const std::string& error, const TPeerInfo& peer, orb::TStream* stream);

    TFlashSettings settings_;
    TOutput& output_;
    TImages images_;
    std::string logDir_;

    std::unique_ptr<TIdTrivialFTPServer> server_;
    TTransferAttribution attribution_;
    std::vector<std::unique_ptr<TDevice>> devices_;
    std::vector<TDeviceState> states_;  // UI thread; the view reads them
    std::unique_ptr<TView> view_;
    std::deque<TServedTransfer> transfers_;
    std::multimap<std::string, std::size_t> running_;  // peer -> index in transfers_
    int ended_ = 0;
    TClock::time_point runStart_;
    bool stopping_ = false;
    bool asking_ = false;
    TClock::time_point askedAt_;

    // Declared after the devices: destroyed first, it writes what is left
    // while their logs still exist.
    TLogQueue logQueue_;

    std::mutex tickMutex_;
    std::condition_variable tickChanged_;
    bool tickerEnd_ = false;
};

struct TFleet::Impl::TDevice {
    TDeviceId id = 0;
    std::string port;
    std::unique_ptr<TComm> comm;
    std::string transcript;  // UI thread
    std::atomic<bool> stop{false};
    std::atomic<bool> hungUp{false};
    bool heldBackAtStop = false;  // stopped before a load line that never went out
    update::TTransferLedger ledger;  // the transfers given to this device
    std::unique_ptr<update::TRunLog> log;
    std::unique_ptr<TWorker> worker;
    std::vector<std::size_t> transfers;  // indexes into transfers_
    TOutcome outcome;
};

// The device's serial console through its own port component.
class TFleet::Impl::TSerial : public update::TSerialSide {
public:
    explicit TSerial(TDevice& device) : device_(device) {}

    std::string Open(const std::string& name) override
    {
        TComm& comm = *device_.comm;
        comm.SetDeviceName(name);
        comm.SetBaudRate(br115200);
        comm.Open();
        if (!comm.Enabled())
            return update::PortOpenFailure(name, comm.LastOpenErrno(), update::FileGroupName(name));
        comm.SetRTSState(true);
        comm.SetDTRState(true);
        return {};
    }

    void WriteLine(const std::string& bytes) override
    {
        const std::int32_t written = device_.comm->Write(bytes.data(), std::uint32_t(bytes.size()));
        if (written != std::int32_t(bytes.size())) {
            device_.hungUp = true;
            throw orb::Exception(device_.port + " took " + std::to_string(std::max(written, 0)) + " of " +
                                 std::to_string(bytes.size()) + " bytes of a line: the device hung up or was unplugged");
        }
    }

    std::int32_t OutputQueued() override { return device_.hungUp ? -1 : device_.comm->OutQueCount(); }

    void Close() override { device_.comm->Close(); }

private:
    TDevice& device_;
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
            HoldBackForAttribution(step, LoadedFile(line));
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

    void Outcome(const TOutcome& outcome) override { device_.outcome = outcome; }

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

class TFleet::Impl::TWorker : public orb::TThread {
public:
    TWorker(Impl& fleet, TDevice& device) : TThread(true), fleet_(fleet), device_(device) {}
    ~TWorker() override { WaitFor(); }

protected:
    void Execute() override
    {
        TSerial serial(device_);
        TFront front(fleet_, device_);
        update::TRunOptions options;
        options.stop = &device_.stop;
        options.imageFolder = fleet_.settings_.imagesDir;
        options.transfers = &device_.ledger;
        options.log = device_.log.get();
        const unsigned scale = fleet_.settings_.timeScale;
        if (scale > 1) {
            options.sleep = [this, scale](std::uint32_t ms) {
                const auto end = TClock::now() + milliseconds(ms / scale);
                while (TClock::now() < end && !device_.stop)
                    std::this_thread::sleep_for(std::min<TClock::duration>(milliseconds(20), end - TClock::now()));
            };
        }
        TOutcome outcome;
        try {
            outcome = update::RunUpdate(serial, front, options);
        } catch (const std::exception& error) {
            outcome = TOutcome{TOutcomeKind::okError, error.what(), {}, 0};
        }
        try {
            ui::Synchronize([&] { fleet_.DeviceEnded(device_, outcome); });
        } catch (const orb::ESynchronizeAborted&) {
        }
    }

private:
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
    server_->OptionPolicy = settings_.tftpOptions;
    server_->OnReadFile = [this](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer,
                                 bool& grant, orb::TStream*& stream, bool& freeOnComplete) {
        freeOnComplete = true;
        OnReadFile(fileName, peer, grant, stream);
    };
    // Devices only fetch; nothing may be written into the images folder.
    server_->OnWriteFile = [](TIdTrivialFTPServer*, std::string&, const TPeerInfo&, bool& grant,
                              orb::TStream*&, bool&) { grant = false; };
    server_->OnTransferComplete = [this](TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peer,
                                         orb::TStream* stream, bool) {
        OnTransferComplete(success, sender->TransferError(), peer, stream);
    };
    try {
        server_->SetActive(true);
    } catch (const std::exception& error) {
        const bool taken = dynamic_cast<const EIdCouldNotBindSocket*>(&error) != nullptr;
        output_.Write("orbeline-flash: the TFTP server cannot listen on UDP port " +
                      std::to_string(settings_.tftpPort) + ": " + error.what() + "\n" +
                      (taken ? PortInUseText(settings_.tftpPort) + "\n" : "") +
                      BindAdvice(settings_.tftpPort) + "Nothing was sent to any device.\n");
        server_.reset();
        return false;
    }
    return true;
}

void TFleet::Impl::OnReadFile(std::string& fileName, const TPeerInfo& peer, bool& grant, orb::TStream*& stream)
{
    const TAttribution who = attribution_.Request(fileName, peer.Address, TClock::now());
    TServedTransfer record;
    record.file = fileName;
    record.peer = peer.Address + ":" + std::to_string(peer.PortNumber);
    record.attribution = who;
    record.started = TClock::now();
    const std::shared_ptr<const std::string> image = images_.Find(fileName);
    if (!image) {
        // Only the two images are served from the folder, whatever else lies there.
        grant = false;
        record.finished = true;
        record.attribution.why += "; refused: not one of the images";
    } else {
        stream = new TImageStream(image, record.sent);
    }
    const std::size_t index = transfers_.size();
    transfers_.push_back(record);
    if (image)
        running_.emplace(record.peer, index);
    if (who.kind == TAttribution::TKind::akDevice) {
        TDevice& device = *devices_[std::size_t(who.device)];
        device.transfers.push_back(index);
        if (image)
            device.ledger.Requested(fileName, peer.Address, peer.PortNumber, image->size());
        else if (device.log)
            device.log->Note("TFTP: a request for " + fileName + " from " + record.peer + " was refused: not an image");
    } else {
        std::string names;
        for (TDeviceId id : who.candidates)
            names += (names.empty() ? "" : ", ") + devices_[std::size_t(id)]->port;
        const std::string text = "A request for " + fileName + " from " + record.peer +
                                 " could not be given to a device (" + who.why + (names.empty() ? "" : ": " + names) +
                                 ").";
        view_->Message(text);
        for (TDeviceId id : who.candidates)
            if (devices_[std::size_t(id)]->log)
                devices_[std::size_t(id)]->log->Note(text);
    }
}

void TFleet::Impl::OnTransferComplete(bool success, const std::string& error, const TPeerInfo& peer,
                                      orb::TStream* stream)
{
    const std::string key = peer.Address + ":" + std::to_string(peer.PortNumber);
    delete stream;  // empty unless a transfer kept it
    auto it = running_.find(key);
    if (it == running_.end())
        return;
    TServedTransfer& record = transfers_[it->second];
    running_.erase(it);
    record.finished = true;
    record.ended = TClock::now();
    record.success = success;
    record.error = error;
    record.bytes = *record.sent;
    if (record.attribution.kind == TAttribution::TKind::akDevice)
        devices_[std::size_t(record.attribution.device)]->ledger.Completed(peer.Address, peer.PortNumber, success,
                                                                            error);
}

std::vector<std::string> TFleet::Impl::MakeDevices()
{
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < settings_.ports.size(); ++i) {
        auto device = std::make_unique<TDevice>();
        device->id = TDeviceId(i);
        device->port = settings_.ports[i];
        device->comm = std::make_unique<TComm>(nullptr);
        TDevice* d = device.get();
        device->comm->OnRxChar = [d](orb::TComponent*, std::uint32_t) {
            char buffer[kReadChunk];
            std::int32_t waiting = d->comm->InQueCount();
            // Everything that waits is taken, in as many reads as it needs.
            while (waiting > 0) {
                const std::int32_t got =
                    d->comm->Read(buffer, std::uint32_t(std::min<std::int32_t>(waiting, kReadChunk)));
                if (got <= 0)
                    break;
                d->transcript.append(buffer, std::size_t(got));
                if (d->log)
                    d->log->Console(std::string_view(buffer, std::size_t(got)));
                waiting -= got;
            }
        };
        // The layer reports a hang-up (the other end closed, the adapter
        // unplugged) once, as an I/O error: this device's run ends.
        device->comm->OnError = [d](orb::TComponent*, std::int32_t errors) {
            if (std::uint32_t(errors) & orb::CE_IOE) {
                d->hungUp = true;
                d->stop = true;
            }
        };
        TDeviceState state;
        state.port = device->port;
        device->log = update::TRunLog::CreateIn(logDir_, device->port);
        if (device->log->Writing()) {
            state.logFile = device->log->Path();
            device->ledger.OnChange = [this, d](const update::TTransferRecord& record) {
                logQueue_.Post([d, record] { d->log->Transfer(record); });
            };
            // A log is a record, not a condition: the update goes on.
            device->log->OnProblem = [this, port = device->port](const std::string& problem) {
                try {
                    ui::Synchronize([&] { view_->Message("No more log is written for " + port + ": " + problem); });
                } catch (const orb::ESynchronizeAborted&) {
                }
            };
        } else {
            warnings.push_back("No log is written for " + device->port + ": " + device->log->Problem());
            device->log.reset();
        }
        states_.push_back(state);
        devices_.push_back(std::move(device));
    }
    return warnings;
}

void TFleet::Impl::DeviceEnded(TDevice& device, const TOutcome& outcome)
{
    attribution_.DeviceEnded(device.id);
    TDeviceState& state = states_[std::size_t(device.id)];
    // The step a held-back device was about to begin never began.
    const int step = outcome.lastStep - (device.heldBackAtStop ? 1 : 0);
    const std::string where = step == 0 ? "before the first line"
                                        : "at step " + std::to_string(step) + " of " +
                                              std::to_string(update::kStepCount) + " (" +
                                              update::ScriptStep(step).purpose + ")";
    if (device.hungUp) {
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
    if (device.log && (device.hungUp || device.stop))
        device.log->Note("Ended: " + state.outcome + ", " + state.reason);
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
        device->worker = std::make_unique<TWorker>(*this, *device);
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
        for (std::size_t index : device->transfers) {
            const TServedTransfer& t = transfers_[index];
            report.transfers.push_back(
                {t.file, t.peer, t.bytes, t.finished, t.success, t.error, t.attribution.why,
                 std::chrono::duration_cast<milliseconds>(t.started - runStart_).count(),
                 t.finished ? std::chrono::duration_cast<milliseconds>(t.ended - t.started).count() : -1});
        }
        reports.push_back(report);
    }
    std::vector<TUnattributedTransfer> others;
    for (const TServedTransfer& t : transfers_) {
        if (t.attribution.kind == TAttribution::TKind::akDevice)
            continue;
        TUnattributedTransfer other{t.file, t.peer, t.attribution.why, {}};
        for (TDeviceId id : t.attribution.candidates)
            other.candidates.push_back(devices_[std::size_t(id)]->port);
        others.push_back(other);
    }
    std::string problem;
    if (!WriteJsonReport(settings_.jsonPath, settings_, reports, others, ExitStatus(), problem))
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
    return impl_->Run();
}

void TFleet::Interrupt() { impl_->Interrupt(); }
void TFleet::Terminate() { impl_->Terminate(); }

}  // namespace orb::flash
