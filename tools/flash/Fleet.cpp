/*
 * Checks the settings, starts one TFTP server and one worker per port, and turns the devices'
 * outcomes into an exit status and an optional JSON report. Workers hand over their steps and ends
 * as news, and the server and the logs post texts; both are shown on the UI thread, which alone
 * touches the view and the device states. A port's index in settings_.ports is also its device id
 * and its place in the parallel vectors of states, known addresses and stable names. Interrupts
 * and stops are decided on that same thread, and the loop quits only when the last device's end
 * has been shown.
 */
#include "tools/flash/Fleet.h"

#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "station/RunRecords.h"
#include "tftp/IdTrivialFTPServer.h"
#include "tools/flash/DeviceRun.h"
#include "tools/flash/FleetFile.h"
#include "tools/flash/LearnedAddresses.h"
#include "tools/flash/Preflight.h"
#include "tools/flash/Report.h"
#include "tools/flash/Transfers.h"
#include "update/RunLog.h"
#include "update/SecretMask.h"
#include "update/UpdateScript.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace orb::flash {

namespace {

using std::chrono::milliseconds;
using update::TOutcome;
using update::TOutcomeKind;

// How often the live view is redrawn and the Ctrl-C question checked.
constexpr milliseconds kTick{250};

// The password masked in every text written: a screen line or a report
// may quote what the device or the system said.
class TMaskedOutput : public TOutput {
public:
    // Keeps a reference to the target, which must therefore outlive this object.
    TMaskedOutput(TOutput& target, const std::string& secret) : target_(target), mask_(secret) {}
    void Write(const std::string& text) override { target_.Write(mask_.Whole(text)); }

private:
    TOutput& target_;
    const update::TSecretMask mask_;
};

}  // namespace

class TFleet::Impl : public TDeviceHost {
public:
    // settings_ is declared first and so initialised first: the masks read the password from the
    // member because the parameter has already been moved from. Declaring settings_ below the
    // outputs would have them read a string not yet built.
    Impl(TFlashSettings settings, TFleetOutputs outputs)
        : settings_(std::move(settings)), output_(outputs.view, settings_.password),
          errors_(outputs.errors, settings_.password), reportOutput_(outputs.report),
          attribution_(milliseconds(settings_.staggerLimitMs))
    {
    }

    int Run();
    void Interrupt();
    void Terminate();

    // Both hooks have to be set before Run: MakeDevices hands wait to every device it builds.
    std::function<void(const std::string&, int)> onStepBegun;
    std::function<void(const TDeviceWait&)> wait;

    // TDeviceHost, on the devices' workers.
    void StepBegun(TDeviceId id, int step, bool waitingForAddress) override;
    void Ended(TDeviceId id) override;

private:

    bool Preflight();
    void ReadFleetFile(std::vector<std::string>& problems);
    void TakeLearned();
    void KeepLearned();
    bool StartServer();
    void NotStarted(const std::vector<std::string>& errors);
    void RequestStop(const std::string& why);
    void WriteReport(const std::string& text);
    // Returns the warnings instead of showing them, as the view is made only afterwards, from the
    // states filled here.
    std::vector<std::string> MakeDevices();
    void StopAll(const std::string& why);
    void Tick();
    // UI thread: what the devices told since the last time, in its order.
    void ShowNews();
    void EndDevice(TDeviceId id);
    // A text for the view from any thread, shown at the next tick.
    void PostText(const std::string& text);
    void TellPosted();
    void Finish();
    int ExitStatus() const;


    TFlashSettings settings_;
    TMaskedOutput output_;
    TMaskedOutput errors_;
    TOutput& reportOutput_;
    TImages images_;
    std::string logDir_;

    std::unique_ptr<TIdTrivialFTPServer> server_;
    TTransferAttribution attribution_;
    // Per port, in the run's order: the address known before the run and
    // whence, the stable name it is learned under.
    enum class TKnown { kwNone, kwFleet, kwLearned };
    std::vector<TKnown> known_;
    std::vector<std::string> knownAddress_;
    std::vector<std::string> stableName_;
    std::vector<std::string> notes_;  // for the view once it exists
    std::unique_ptr<TLearnedAddresses> learned_;
    std::vector<std::unique_ptr<TDeviceRun>> devices_;
    std::vector<TDeviceState> states_;  // UI thread; the view reads them
    std::unique_ptr<TView> view_;
    // Built from images_ and attribution_, so it has to stay declared below both.
    TTransferBook transfers_{images_, attribution_};
    // Devices whose end has been shown; EndDevice quits the loop when this reaches the number of
    // devices.
    int ended_ = 0;
    TClock::time_point runStart_;
    // Set by StopAll and never cleared, so that later interrupts and stop requests do not stop the
    // devices a second time.
    bool stopping_ = false;
    // A stop asked for before the devices could be told (any thread): the
    // run checks it once they exist, before the first line.
    std::atomic<bool> stopRequested_{false};
    // True while the question of the first Ctrl-C is open: the next one then stops the devices.
    // Tick closes the question when confirmMs has passed since askedAt_.
    bool asking_ = false;
    TClock::time_point askedAt_;

    // Transfers reach the logs through it, away from the UI thread.
    std::shared_ptr<station::TLogWriter> logWriter_ = std::make_shared<station::TLogWriter>();

    // Guards posted_, which any thread fills and TellPosted empties on the UI thread.
    std::mutex postedMutex_;
    std::vector<std::string> posted_;

    // Steps and ends told by the workers, not yet shown. Devices begin a
    // step, and end, in the same instant: one call to the UI thread shows
    // them all, so the loop runs no queue of them, and none but the worker
    // that asked for that call waits on it.
    struct TNews {
        TDeviceId id;
        int step;  // -1: the device's run has ended
        bool waitingForAddress;
        TClock::time_point at;
    };
    void Tell(const TNews& news);
    std::mutex newsMutex_;
    std::vector<TNews> news_;
    // True from the moment one worker undertakes to call ShowNews until the list is taken; guarded
    // by newsMutex_ like the list itself.
    bool showAsked_ = false;

    std::mutex tickMutex_;
    std::condition_variable tickChanged_;
    // Guarded by tickMutex_; Run sets it to end the ticker thread.
    bool tickerEnd_ = false;
};

// Replaces settings_.ports with the ports to run and gives each port named in the file its label
// and address. Nothing in settings_ or known_ changes when there is a problem. A port that was
// given but is not in the file still runs, with an empty label and kwNone.
void TFleet::Impl::ReadFleetFile(std::vector<std::string>& problems)
{
    const std::string& path = settings_.fleetPath;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        // An empty file reads as a failure of rdbuf: it is parsed, and refused for naming no device.
        if (!in.is_open() || !std::filesystem::is_regular_file(path)) {
            problems.push_back(path + ": the fleet file cannot be read");
            return;
        }
    }
    // Matching runs even when lines were refused, so the user is told of bad lines and unknown
    // ports together.
    const std::vector<TFleetEntry> entries = ParseFleetFile(path, text.str(), problems);
    std::vector<std::string> runPorts;
    const std::vector<int> entryOf = MatchFleetPorts(
        path, entries, settings_.ports, [](const std::string& port) { return orb::StablePortName(port); },
        [](const std::string& port) { return orb::PortExists(port); }, runPorts, problems);
    if (!problems.empty())
        return;
    settings_.ports = runPorts;
    settings_.labels.assign(runPorts.size(), "");
    known_.assign(runPorts.size(), TKnown::kwNone);
    knownAddress_.assign(runPorts.size(), "");
    // entryOf[i] is the index in entries for run port i, or -1 for none. With the given ports A
    // and B and a file naming only B it is {-1, 0}: A stays unknown and B gets the label and
    // address of entry 0.
    for (std::size_t i = 0; i < runPorts.size(); ++i)
        if (entryOf[i] >= 0) {
            const TFleetEntry& entry = entries[std::size_t(entryOf[i])];
            settings_.labels[i] = entry.label;
            known_[i] = TKnown::kwFleet;
            knownAddress_[i] = entry.address;
        }
}

// Adds the addresses learned in earlier runs to those of the fleet file. The file wins over a
// learned address, on the same port or on another, and of two ports that learned the same address
// the first in the run's order keeps it. A loser is forgotten and a note kept for the view, which
// does not exist yet.
void TFleet::Impl::TakeLearned()
{
    // Without a fleet file known_ and knownAddress_ are still empty here; after one they already
    // have this size and keep their contents.
    known_.resize(settings_.ports.size(), TKnown::kwNone);
    knownAddress_.resize(settings_.ports.size());
    settings_.labels.resize(settings_.ports.size());
    for (const std::string& port : settings_.ports)
        stableName_.push_back(orb::StablePortName(port));
    learned_ = std::make_unique<TLearnedAddresses>(settings_.stateDir);
    std::map<std::string, std::size_t> taken;  // address -> port index
    // The file's addresses are all entered before any learned one is looked at, so the order of
    // the ports does not matter: if port 0 learned the address that the file gives to port 1, port
    // 0 loses it.
    for (std::size_t i = 0; i < known_.size(); ++i)
        if (known_[i] == TKnown::kwFleet)
            taken[knownAddress_[i]] = i;
    for (std::size_t i = 0; i < known_.size(); ++i) {
        const auto learned = learned_->Known().find(stableName_[i]);
        if (learned == learned_->Known().end())
            continue;
        const std::string address = learned->second;
        const std::string& port = settings_.ports[i];
        if (known_[i] == TKnown::kwFleet) {
            if (address != knownAddress_[i]) {
                notes_.push_back("The address " + address + " learned for " + port +
                                 " in an earlier run is unlearned: the fleet file gives " + knownAddress_[i] + ".");
                learned_->Forget(stableName_[i]);
            }
            continue;
        }
        if (auto other = taken.find(address); other != taken.end()) {
            notes_.push_back("The address " + address + " learned for " + port + " in an earlier run is unlearned: " +
                             (known_[other->second] == TKnown::kwFleet ? "the fleet file gives it to "
                                                                       : "it was also learned for ") +
                             settings_.ports[other->second] + ".");
            learned_->Forget(stableName_[i]);
            continue;
        }
        known_[i] = TKnown::kwLearned;
        knownAddress_[i] = address;
        // A later port that learned the same address now finds it taken.
        taken[address] = i;
    }
}

// Brings the store up to date with this run: a port with an address from the file is passed over,
// an earlier address that no request confirmed is forgotten, and one learned now is stored. It
// uses devices_, known_ and stableName_ by the same index, and needs the view to be still open for
// its messages.
void TFleet::Impl::KeepLearned()
{
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const TDeviceId id = devices_[i]->Id();
        if (known_[i] == TKnown::kwFleet)
            continue;
        if (known_[i] == TKnown::kwLearned && attribution_.Unconfirmed(id)) {
            const std::string note = "The address " + knownAddress_[i] + " learned for " + settings_.ports[i] +
                                     " in an earlier run is unlearned: no request came from it after the load line.";
            view_->Message(note);
            if (update::TRunLog* log = devices_[i]->Records()->Log())
                log->Note(note);
            learned_->Forget(stableName_[i]);
        } else if (attribution_.Learned(id)) {
            if (auto address = attribution_.AddressOf(id))
                learned_->Learn(stableName_[i], *address);
        }
    }
    // Saved once for all devices; a failure is only a message and does not change the exit status.
    std::string problem;
    if (!learned_->Save(problem))
        view_->Message("The addresses learned in this run are not kept: " + problem);
}

// Each stage runs only when the ones before it found nothing. The fleet file comes first because
// it may replace the ports in the settings that CheckFlashInputs then gets.
bool TFleet::Impl::Preflight()
{
    std::vector<std::string> problems;
    if (!settings_.fleetPath.empty())
        ReadFleetFile(problems);
    if (problems.empty())
        problems = CheckFlashInputs(settings_);
    if (problems.empty()) {
        try {
            images_ = LoadImages(settings_.imagesDir);
        } catch (const orb::Exception& error) {
            problems.push_back(error.Message());
        }
    }
    if (!problems.empty()) {
        NotStarted(problems);
        return false;
    }
    // Has to wait until the list of ports is final, since the parallel vectors are sized and
    // indexed by it.
    TakeLearned();
    // An earlier run's report must not outlive this run's start: a run
    // killed outright leaves none rather than yesterday's.
    if (!settings_.jsonPath.empty() && settings_.jsonPath != "-")
        std::remove(settings_.jsonPath.c_str());
    return true;
}

// Called only before any device object is made, hence the empty lists of devices and transfers in
// the report. All errors go out in one write, so the closing sentence stands directly below the
// last of them.
void TFleet::Impl::NotStarted(const std::vector<std::string>& errors)
{
    std::string text;
    for (const std::string& error : errors)
        text += "orbeline-flash: " + error + "\n";
    errors_.Write(text + "Nothing was sent to any device.\n");
    // The report says so too, unless its own path is what failed.
    if (!settings_.jsonPath.empty() && CheckReportPath(settings_.jsonPath).empty())
        WriteReport(JsonReport(settings_, {}, {}, esNotStarted, errors));
}

// A report that cannot be written is told on the error output and does not change the exit status.
void TFleet::Impl::WriteReport(const std::string& text)
{
    if (settings_.jsonPath == "-") {
        reportOutput_.Write(text);
        return;
    }
    std::string problem;
    if (!WriteReportFile(settings_.jsonPath, text, problem))
        errors_.Write("orbeline-flash: the report " + settings_.jsonPath + " was not written: " + problem + "\n");
}

bool TFleet::Impl::StartServer()
{
    server_ = std::make_unique<TIdTrivialFTPServer>(nullptr);
    server_->TransferTimings = settings_.tftpTimings;
    server_->OptionPolicy = settings_.tftpOptions;
    // Requests are answered on the server's receiving thread: a busy main
    // loop never delays a device's transfer.
    server_->ThreadedEvent = true;
    // The handlers are in place before the start, since a request may arrive as soon as the port
    // is bound. They post their texts instead of calling the view, which is not made yet and
    // belongs to the UI thread.
    transfers_.Serve(*server_);
    transfers_.OnUnattributed = [this](const std::string& text) { PostText(text); };
    transfers_.OnRefused = [this](const std::string& text) { PostText(text); };
    transfers_.OnUnlearned = [this](const std::string& text) { PostText(text); };
    try {
        station::StartTftpServer(*server_, settings_.tftpPort);
    } catch (const std::exception& error) {
        // The windows' text, in an error box there; here a line of the
        // program's errors, which names the program and says that no device
        // was touched, as every check before the run does.
        NotStarted({error.what()});
        server_.reset();
        return false;
    }
    return true;
}

// Builds device i for port i and adds its state and its transfer entry in the same turn, which
// keeps ids equal to indexes. No worker runs yet: Run starts them once the view exists, so
// ShowNews can use view_ without a check.
std::vector<std::string> TFleet::Impl::MakeDevices()
{
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < settings_.ports.size(); ++i) {
        auto device = std::make_unique<TDeviceRun>(TDeviceId(i), settings_, logDir_, *this, attribution_, logWriter_,
                                                   wait, &images_.Prints());
        TDeviceState state;
        state.port = device->Port();
        state.label = settings_.labels[i];
        // Told before any worker starts. The last argument marks an address learned earlier, which
        // KeepLearned drops if it is still unconfirmed at the end.
        if (known_[i] != TKnown::kwNone)
            attribution_.Know(TDeviceId(i), knownAddress_[i], known_[i] == TKnown::kwLearned);
        if (update::TRunLog* log = device->Records()->Log()) {
            state.logFile = log->Path();
            // A log is a record, not a condition: the update goes on.
            log->OnProblem = [this, port = device->Port()](const std::string& problem) {
                // Posted because a log may be written away from the UI thread. The port's name is
                // captured by value, as the local pointer device is moved into devices_ below.
                PostText("No more log is written for " + port + ": " + problem);
            };
        } else {
            warnings.push_back("No log is written for " + device->Port() + ": " + device->Records()->LogProblem());
        }
        transfers_.AddDevice(device->Port(), device->Records());
        states_.push_back(state);
        devices_.push_back(std::move(device));
    }
    return warnings;
}

// The time is taken here on the worker, not when the step is shown, so a busy UI thread does not
// distort the time of the step.
void TFleet::Impl::StepBegun(TDeviceId id, int step, bool waitingForAddress)
{
    Tell({id, step, waitingForAddress, TClock::now()});
}

// An end goes into the same list as the steps, marked by step -1, so it cannot overtake a step
// that the device told before it.
void TFleet::Impl::Ended(TDeviceId id)
{
    Tell({id, -1, false, TClock::now()});
}

// Appends the news and calls the UI thread only if no such call is pending: of three workers
// telling at once, one makes the call and the other two return. The lock is released before
// Synchronize, because ShowNews takes it on the UI thread and both threads would otherwise wait
// for each other.
void TFleet::Impl::Tell(const TNews& news)
{
    {
        std::lock_guard lock(newsMutex_);
        news_.push_back(news);
        if (showAsked_)
            return;
        showAsked_ = true;
    }
    try {
        ui::Synchronize([this] { ShowNews(); });
    } catch (const orb::ESynchronizeAborted&) {
    }
}

// Takes the list and clears showAsked_ under one lock, so news told afterwards asks for a new call
// and is not left lying. Interrupt also calls this directly; the call a worker had pending may
// then find an empty list, which does no harm.
void TFleet::Impl::ShowNews()
{
    std::vector<TNews> told;
    {
        std::lock_guard lock(newsMutex_);
        told.swap(news_);
        showAsked_ = false;
    }
    bool steps = false;
    for (const TNews& t : told) {
        // StepsShown closes a group of steps and has to come before an end is shown. For the news
        // A step, B step, C end, D step the view gets two StepBegun, StepsShown, the end of C, one
        // StepBegun and a last StepsShown.
        if (t.step < 0) {
            if (steps)
                view_->StepsShown();
            steps = false;
            EndDevice(t.id);
            continue;
        }
        steps = true;
        TDeviceState& state = states_[std::size_t(t.id)];
        state.step = t.step;
        state.waitingForAddress = t.waitingForAddress;
        // While the device waits for its address the step's number is shown, but the step's clock
        // is not restarted and the hook is not called.
        if (!t.waitingForAddress)
            state.stepTime = t.at;
        view_->StepBegun(state);
        if (!t.waitingForAddress && onStepBegun)
            onStepBegun(state.port, t.step);
    }
    if (steps)
        view_->StepsShown();
}

// Conclude gives the state its outcome and reason, so it comes before the view is told. Each
// device may come here only once: ended_ counts the calls, and the last one makes ui::Run return.
void TFleet::Impl::EndDevice(TDeviceId id)
{
    TDeviceRun& device = *devices_[std::size_t(id)];
    attribution_.DeviceEnded(id);
    TDeviceState& state = states_[std::size_t(id)];
    device.Conclude(state.outcome, state.reason);
    state.ended = true;
    view_->Ended(state);
    if (++ended_ == int(devices_.size()))
        ui::Quit();
}

// Decides on the UI thread, where the states and the flags can be read without a lock. It stops at
// once without a terminal, while the question is open, or when no started device is still running;
// otherwise it asks.
void TFleet::Impl::Interrupt()
{
    try {
        ui::Synchronize([this] {
            if (stopping_)
                return;
            // Without a view nothing can be asked or stopped yet; Run looks at the flag once the
            // view is made.
            if (!view_) {
                stopRequested_ = true;
                return;
            }
            // Waiting news is taken in first, so that the question names neither a device that has
            // already ended nor an outdated step.
            ShowNews();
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
            // With confirmMs at 5000 the text says 5 s: a Ctrl-C after 3 s stops the devices,
            // while one after 6 s finds the question closed by Tick and asks again.
            asking_ = true;
            askedAt_ = TClock::now();
            view_->Message("Stop now? These devices are mid-update, and stopping may leave them unable to start:\n" +
                           busy + "Press Ctrl-C again within " + std::to_string(settings_.confirmMs / 1000) +
                           " s to stop them; otherwise the update goes on.");
        });
    } catch (const orb::ESynchronizeAborted&) {
        // Not running yet (the checks before the run) or any more.
        stopRequested_ = true;
    }
}

void TFleet::Impl::Terminate()
{
    RequestStop("Stopping at the termination signal.");
}

// Never asks, unlike Interrupt. If the view exists when the call runs, the devices are stopped at
// once; if not, only the flag stays and Run acts on it.
void TFleet::Impl::RequestStop(const std::string& why)
{
    // Set first: a signal that comes before the devices exist is kept for
    // them, never lost.
    stopRequested_ = true;
    try {
        ui::Synchronize([this, why] {
            if (!stopping_ && view_)
                StopAll(why);
        });
    } catch (const orb::ESynchronizeAborted&) {
    }
}

// Needs the view. It does not end the loop itself: that still waits until the end of every device
// has been shown.
void TFleet::Impl::StopAll(const std::string& why)
{
    stopping_ = true;
    asking_ = false;
    for (auto& device : devices_)
        device->Stop();
    view_->Message(why + " Nothing more is sent; every port is closed.");
}

void TFleet::Impl::PostText(const std::string& text)
{
    std::lock_guard lock(postedMutex_);
    posted_.push_back(text);
}

void TFleet::Impl::TellPosted()
{
    std::vector<std::string> texts;
    {
        std::lock_guard lock(postedMutex_);
        // Swapped out so that the lock is not held, and no posting thread waits, while the view
        // writes.
        texts.swap(posted_);
    }
    for (const std::string& text : texts)
        view_->Message(text);
}

void TFleet::Impl::Tick()
{
    TellPosted();
    // Looked at only once a tick, so the question may stay open up to about 250 ms longer than
    // confirmMs.
    if (asking_ && TClock::now() - askedAt_ > milliseconds(settings_.confirmMs)) {
        asking_ = false;
        view_->Message("Not stopped: the update goes on.");
    }
    view_->Tick();
}

// Meaningful only after every end has been shown, since EndDevice is what puts the outcomes into
// the states.
int TFleet::Impl::ExitStatus() const
{
    for (const TDeviceState& state : states_)
        if (state.outcome != TDeviceOutcome::doSucceeded)
            return esSomeFailed;
    return esAllSucceeded;
}

// The calling thread becomes the UI thread. A failure before MakeDevices returns esNotStarted with
// no worker started, and every return after BindToCurrentThread goes through ui::Shutdown.
int TFleet::Impl::Run()
{
    if (!Preflight())
        return esNotStarted;
    // Without a log directory the logs go below the images: imagesDir "a/../images" gives
    // "images/logs". It has to be set before MakeDevices, which hands it to every device.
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
    // The view reads states_, so the vector must be complete by now: adding to it later could move
    // its elements.
    view_ = MakeView(settings_.terminal, output_, states_, settings_.timeScale, settings_.width);
    for (const std::string& warning : warnings)
        view_->Message(warning);
    for (const std::string& note : notes_)
        view_->Message(note);
    // The workers are started below all the same, because the loop quits only when every device
    // has ended.
    if (stopRequested_)
        StopAll("Stopped before the first line.");

    std::atomic<bool> tickerDone{false};
    std::thread ticker([this, &tickerDone] {
        std::unique_lock lock(tickMutex_);
        // wait_for gives false when a tick passes without an end being asked for, and true once
        // tickerEnd_ is set, so each pass of the body is one tick.
        while (!tickChanged_.wait_for(lock, kTick, [this] { return tickerEnd_; })) {
            // Released for the call: Run takes tickMutex_ on the UI thread to set tickerEnd_, and
            // would block for good if the ticker held it while waiting for that same thread.
            lock.unlock();
            try {
                ui::Synchronize([this] { Tick(); });
            } catch (const orb::ESynchronizeAborted&) {
            }
            lock.lock();
        }
        // Set before Notify, which has WaitUntil look at it again; after that no call to the UI
        // thread is left that could hold up the join.
        tickerDone = true;
        ui::Notify();
    });

    // All devices share one start time, which Finish also passes to ReportFor.
    const auto start = runStart_ = TClock::now();
    for (auto& device : devices_) {
        TDeviceState& state = states_[std::size_t(device->Id())];
        state.started = true;
        state.startTime = start;
        state.stepTime = start;
        device->Start();
        // The devices started first report their first step meanwhile.
        ui::ProcessPending();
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
        device->Join();
    transfers_.TellRefusalCounts();
    // The ticker has ended, so texts posted since its last tick would otherwise never be shown.
    TellPosted();
    KeepLearned();
    view_->Finish();
    Finish();
    // Left to the destructor, the server would outlive transfers_, which is declared below it and
    // so destroyed first.
    server_.reset();
    ui::Shutdown();
    return ExitStatus();
}

// Writes one entry per device in the run's order. It runs after the workers are joined, so their
// outcomes no longer change, and while the transfers can still be asked. A device without an
// attributed address keeps the field's default.
void TFleet::Impl::Finish()
{
    if (settings_.jsonPath.empty())
        return;
    std::vector<TDeviceReport> reports;
    for (const auto& device : devices_) {
        const TDeviceState& state = states_[std::size_t(device->Id())];
        TDeviceReport report;
        report.port = state.port;
        report.label = state.label;
        report.outcome = OutcomeWord(state.outcome);
        report.reason = state.reason;
        report.logFile = state.logFile;
        report.lastStep = device->Outcome().lastStep;
        if (auto address = attribution_.AddressOf(device->Id()))
            report.address = *address;
        report.transfers = transfers_.ReportFor(device->Id(), runStart_);
        reports.push_back(report);
    }
    WriteReport(JsonReport(settings_, reports, transfers_.Unattributed(), ExitStatus(), {}, images_.Prints()));
}

TFleet::TFleet(TFlashSettings settings, TFleetOutputs outputs)
    : impl_(std::make_unique<Impl>(std::move(settings), outputs))
{
}

// One output stands for all three, so view, errors and report arrive there in the order they are
// written.
TFleet::TFleet(TFlashSettings settings, TOutput& output) : TFleet(std::move(settings), {output, output, output}) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that class.
TFleet::~TFleet() = default;

// The hooks are copied at this moment; one assigned after Run has begun has no effect.
int TFleet::Run()
{
    impl_->onStepBegun = OnStepBegun;
    impl_->wait = Wait;
    return impl_->Run();
}

void TFleet::Interrupt() { impl_->Interrupt(); }
void TFleet::Terminate() { impl_->Terminate(); }

}  // namespace orb::flash
