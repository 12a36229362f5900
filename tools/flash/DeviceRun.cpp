#include "tools/flash/DeviceRun.h"

#include "platform/Thread.h"
#include "serial/Comm.h"
#include "station/RunRecords.h"
#include "station/RunSession.h"
#include "station/RunWorker.h"
#include "tools/flash/View.h"
#include "update/RunLog.h"
#include "update/UpdateScript.h"

#include <thread>

namespace orb::flash {
namespace {

// How often a device held back before its load line looks again.
constexpr std::chrono::milliseconds kStaggerPoll{5};

// Raised by the front end when a device is stopped while it is held back
// before a load line: the line must not go out.
class EStoppedBeforeLine : public orb::Exception {
public:
    EStoppedBeforeLine() : orb::Exception("Stopped before the load line") {}
};

bool AnyRecord(const station::TRunRecords& records, const std::function<bool(const update::TTransferRecord&)>& is)
{
    for (const update::TTransferRecord& record : records.Ledger().Records())
        if (is(record))
            return true;
    return false;
}

// A label leads the log's name, so that a folder of logs reads by bay.
std::string LogLabel(const TFlashSettings& settings, TDeviceId id, const std::string& port)
{
    if (std::size_t(id) >= settings.labels.size() || settings.labels[std::size_t(id)].empty())
        return port;
    return settings.labels[std::size_t(id)] + "_" + (port.rfind("/dev/", 0) == 0 ? port.substr(5) : port);
}

}  // namespace

// What one run needs of the program: the settings, the console text, and
// the host for every step begun.
class TDeviceRun::TFront : public update::TFrontEnd {
public:
    explicit TFront(TDeviceRun& run) : run_(run) {}

    std::string PortName() override { return run_.port_; }
    std::string UserName() override { return run_.settings_.user; }
    std::string Password() override { return run_.settings_.password; }
    std::string Address() override { return run_.settings_.address; }

    bool SuccessSeen() override { return run_.session_->SuccessSeen(); }

    void StepBegun(int step, const std::string&) override
    {
        const update::TScriptLine& line = update::ScriptStep(step);
        if (line.source == update::TLineSource::lsAddress)
            HoldBackForAttribution(step, update::ImageOfLine(line));
        run_.host_.StepBegun(run_.id_, step, false);
    }

    void Progress(int) override {}
    // The host takes the outcome on the UI thread once the port is closed.
    void Outcome(const update::TOutcome&) override {}

private:
    // A device whose address is not known yet sends its load line only
    // when no other such device waits for its request (Attribution.h).
    void HoldBackForAttribution(int step, const std::string& file)
    {
        TTransferAttribution& attribution = run_.attribution_;
        if (!attribution.TryLoad(run_.id_, file, TClock::now())) {
            run_.host_.StepBegun(run_.id_, step - 1, true);
            // Each claim ahead goes stale after the stagger limit, but a long
            // queue of them would hold this device without end: its whole
            // waiting, over all its load lines, has a bound of its own.
            const auto since = TClock::now();
            bool may = false;
            while (!(may = attribution.TryLoad(run_.id_, file, TClock::now())) && !run_.Stopping() &&
                   heldBack_ + (TClock::now() - since) < std::chrono::milliseconds(run_.settings_.queueLimitMs))
                std::this_thread::sleep_for(kStaggerPoll);
            heldBack_ += TClock::now() - since;
            if (!may && !run_.Stopping()) {
                run_.heldBackAtStop_ = true;
                const int limit = run_.settings_.queueLimitMs;
                throw orb::Exception(
                    "Its address was not learned: it waited " +
                    (limit % 1000 ? std::to_string(limit) + " ms" : std::to_string(limit / 1000) + " s") +
                    " for other devices of unknown address to send their requests first, and nothing was "
                    "sent to it after step " + std::to_string(step - 1) +
                    ". Give the devices' addresses in a fleet file, or update fewer at once.");
            }
        }
        if (run_.Stopping()) {
            run_.heldBackAtStop_ = true;
            throw EStoppedBeforeLine();
        }
    }

    TDeviceRun& run_;
    TClock::duration heldBack_{};  // worker thread
};

TDeviceRun::TDeviceRun(TDeviceId id, const TFlashSettings& settings, const std::string& logDir, TDeviceHost& host,
                       TTransferAttribution& attribution, std::shared_ptr<station::TLogWriter> writer,
                       std::function<void(const TDeviceWait&)> wait,
                       const std::vector<update::TImagePrint>* imagePrints)
    : id_(id), port_(settings.ports[std::size_t(id)]), settings_(settings), host_(host), attribution_(attribution),
      wait_(std::move(wait)),
      session_(std::make_unique<station::TRunSession>(std::make_unique<TComm>(nullptr), station::kFlasherConsole)),
      front_(std::make_unique<TFront>(*this))
{
    // Each port's console on its own monitor thread: a fleet's consoles
    // never wait on the main loop nor on each other.
    session_->Port().SetNotifyFromMonitor(true);
    station::TRunSettings run = session_->Begin(
        std::make_shared<station::TRunRecords>(logDir, LogLabel(settings, id, port_), std::move(writer)));
    stop_ = run.stop;
    run.imageFolder = settings.imagesDir;
    run.imagePrints = imagePrints;
    if (wait_ || settings.timeScale > 1)
        run.sleep = [this](std::uint32_t ms) { Sleep(ms); };
    run.onEnd = [this](const update::TOutcome& outcome) {
        // Read on the UI thread once the host shows the end.
        outcome_ = outcome;
        host_.Ended(id_);
    };
    worker_ = std::make_unique<station::TRunWorker>(*front_, session_->Keeper(), session_->Records(), std::move(run));
}

TDeviceRun::~TDeviceRun()
{
    Join();
}

const std::shared_ptr<station::TRunRecords>& TDeviceRun::Records() const
{
    return session_->Records();
}

void TDeviceRun::Stop()
{
    session_->Stop();
}

void TDeviceRun::Start()
{
    // One of a fleet's hundreds: the main loop and the TFTP requests go first.
    worker_->SetGivesWay(true);
    worker_->SetName("orb run");
    worker_->Start();
}

void TDeviceRun::Join()
{
    worker_->WaitFor();
}

void TDeviceRun::Sleep(std::uint32_t milliseconds)
{
    if (wait_)
        wait_(WaitOf(milliseconds));
    else
        update::SleepUnlessStopped(milliseconds / settings_.timeScale, stop_);
}

TDeviceWait TDeviceRun::WaitOf(std::uint32_t milliseconds)
{
    TDeviceWait wait;
    wait.port = port_;
    wait.milliseconds = milliseconds;
    wait.stop = stop_;
    wait.successSeen = [this] { return session_->SuccessSeen(); };
    wait.transferEnded = [this](const std::string& file) {
        const auto of = [&](update::TTransferResult result) {
            return AnyRecord(*Records(), [&](const update::TTransferRecord& record) {
                return record.file == file && record.result == result;
            });
        };
        return of(update::TTransferResult::trDelivered) ||
               (AnyRecord(*Records(), [&](const update::TTransferRecord& record) { return record.file == file; }) &&
                !of(update::TTransferResult::trRunning));
    };
    wait.transferRunning = [this] {
        return AnyRecord(*Records(), [](const update::TTransferRecord& record) {
            return record.result == update::TTransferResult::trRunning;
        });
    };
    return wait;
}

void TDeviceRun::Conclude(TDeviceOutcome& outcome, std::string& reason)
{
    using update::TOutcomeKind;
    // The step a held-back device was about to begin never began.
    const int step = outcome_.lastStep - (heldBackAtStop_ ? 1 : 0);
    const std::string where = step == 0 ? "before the first line"
                                        : "at step " + std::to_string(step) + " of " +
                                              std::to_string(update::kStepCount) + " (" +
                                              update::ScriptStep(step).purpose + ")";
    const bool lost = worker_->Line().Lost();
    if (lost) {
        outcome = TDeviceOutcome::doFailed;
        reason = "the device hung up or was unplugged " + where;
    } else if (Stopping()) {
        outcome = TDeviceOutcome::doStopped;
        reason = "stopped " + where + "; nothing more was sent" +
                 (step >= 6 ? "; the device may not start until updated again" : "");
    } else if (outcome_.kind == TOutcomeKind::okComplete) {
        outcome = TDeviceOutcome::doSucceeded;
        reason.clear();
    } else {
        outcome = TDeviceOutcome::doFailed;
        // The outcome rule's reason says what is known of why.
        reason = outcome_.kind == TOutcomeKind::okFailed && !outcome_.detail.empty() ? outcome_.detail
                                                                                     : outcome_.text;
    }
    if (update::TRunLog* log = Records()->Log(); log && (lost || Stopping()))
        log->Note("Ended: " + OutcomeWord(outcome) + ", " + reason);
}

}  // namespace orb::flash
