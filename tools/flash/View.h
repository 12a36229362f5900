// What the user sees while devices are updated.
//
// On a terminal, TLiveView keeps one line per device at the bottom of the
// screen and redraws the block in place (cursor up, clear, rewrite), each
// line cut to the terminal's width so that none wraps and the block keeps
// its height. Messages (warnings, the question after Ctrl-C) go above the
// block. Anything else gets TPlainView: one timestamped line per step per
// device and one per outcome, nothing redrawn. Both end with the summary
// table. Views are used on the UI thread only and write whole frames.
#pragma once

#include "platform/Terminal.h"
#include "update/UpdateScript.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orb::flash {

using TClock = std::chrono::steady_clock;

// Where the text goes: written whole, one call per frame.
class TOutput {
public:
    virtual ~TOutput() = default;
    virtual void Write(const std::string& text) = 0;
};

// The program's standard output or standard error.
class TStdOutput : public TOutput {
public:
    explicit TStdOutput(TStdStream stream) : stream_(stream) {}
    void Write(const std::string& text) override;

private:
    TStdStream stream_;
};

// Collects everything (tests).
class TStringOutput : public TOutput {
public:
    void Write(const std::string& text) override;
    std::string Text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// What a device's run came to, for the view, the report and the exit
// status.
enum class TDeviceOutcome { doNone, doSucceeded, doFailed, doStopped };
// "succeeded", "failed", "stopped"; empty before the end.
std::string OutcomeWord(TDeviceOutcome outcome);

// One device as the view shows it.
struct TDeviceState {
    std::string port;
    std::string label;  // from the fleet file; may be empty
    int step = 0;  // the step begun last, 0 before the first
    bool started = false;
    bool waitingForAddress = false;  // held back before a load line
    bool ended = false;
    TClock::time_point startTime;
    TClock::time_point stepTime;
    // Set at the end.
    TDeviceOutcome outcome = TDeviceOutcome::doNone;
    std::string reason;
    std::string logFile;
};

// The script's time, as the windows' captions tell it too.
using update::FormatDuration;
using update::ScriptDuration;
using update::TimeLeft;

// How the view names a device: "label (port)", or the port alone.
std::string ShownName(const TDeviceState& device);

// The live line of one device, at most `width` characters.
std::string DeviceLine(const TDeviceState& device, TClock::time_point now, unsigned timeScale,
                       std::size_t portWidth, std::size_t width);

// The table of outcomes: port, outcome, reason, log file.
std::string SummaryTable(const std::vector<TDeviceState>& devices);

class TView {
public:
    virtual ~TView() = default;
    virtual void StepBegun(const TDeviceState& device) = 0;
    // After the steps told together, each given to StepBegun.
    virtual void StepsShown() {}
    virtual void Ended(const TDeviceState& device) = 0;
    virtual void Tick() = 0;
    virtual void Message(const std::string& text) = 0;
    // The last frame, then the summary.
    virtual void Finish() = 0;
};

std::unique_ptr<TView> MakeView(bool terminal, TOutput& output, const std::vector<TDeviceState>& devices,
                                unsigned timeScale, int width);

}  // namespace orb::flash
