/*
 * Turns device states into text, as a block of lines redrawn in place or as a running log, and
 * hands it on through TOutput. MakeView picks the view; both views keep references to the caller's
 * output and device vector, so these must outlive the view. The live view reads the whole vector
 * at each redraw, so a device's state has to be up to date before the view is told of the change.
 * DeviceLine and SummaryTable only build strings, which lets them be used without a view.
 */
#include "tools/flash/View.h"

#include "platform/Calendar.h"
#include "platform/Terminal.h"
#include "update/UpdateScript.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace orb::flash {

using std::chrono::milliseconds;
using update::kStepCount;
using update::ScriptStep;

void TStdOutput::Write(const std::string& text)
{
    // A closed terminal: nobody is left to read it.
    WriteWhole(stream_, text);
}

void TStringOutput::Write(const std::string& text)
{
    std::lock_guard lock(mutex_);
    text_ += text;
}

std::string TStringOutput::Text() const
{
    // The copy is made under the lock, so a Write from another thread cannot change it halfway.
    std::lock_guard lock(mutex_);
    return text_;
}

namespace {

const char* StepPurpose(int step)
{
    // Step 0, the state before the first step, must not reach ScriptStep; it gets the text for
    // opening the port.
    return step >= 1 && step <= kStepCount ? ScriptStep(step).purpose : "open the port";
}

std::string Clock()
{
    const std::time_t now = std::time(nullptr);
    // The Z that ends the format means UTC, so the calendar must stay the UTC one.
    const std::tm tm = UtcCalendar(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string Padded(std::string text, std::size_t width)
{
    // Only ever widens: a text longer than the column is returned whole.
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

std::string OutcomeWord(TDeviceOutcome outcome)
{
    // Indexed by the enum's value, so the order must follow TDeviceOutcome, and a new outcome
    // needs its word at the same place.
    static constexpr const char* kWords[] = {"", "succeeded", "failed", "stopped"};
    return kWords[std::size_t(outcome)];
}

std::string ShownName(const TDeviceState& device)
{
    return device.label.empty() ? device.port : device.label + " (" + device.port + ")";
}

std::string DeviceLine(const TDeviceState& device, TClock::time_point now, unsigned timeScale,
                       std::size_t portWidth, std::size_t width)
{
    std::string line = Padded(ShownName(device), portWidth) + "  ";
    // Asked before `started`, so a device that ended without starting shows its outcome and not
    // "waiting to start".
    if (device.ended) {
        line += OutcomeWord(device.outcome);
        if (!device.reason.empty())
            line += ": " + device.reason;
    } else if (!device.started) {
        line += "waiting to start";
    } else {
        const auto elapsed = std::chrono::duration_cast<milliseconds>(now - device.startTime);
        const auto inStep = std::chrono::duration_cast<milliseconds>(now - device.stepTime);
        const milliseconds left = TimeLeft(device.step, inStep, timeScale);
        const milliseconds total = ScriptDuration(timeScale);
        // Share of the script's time that is over: with 200 s in total and 50 s left, 100 * 150 /
        // 200 gives 75. Multiplying first keeps the integer division from giving 0, and a total of
        // zero counts as done instead of dividing by it.
        const int percent = total.count() > 0 ? int(100 * (total - left).count() / total.count()) : 100;
        char head[64];
        std::snprintf(head, sizeof head, "step %2d of %d  %3d%%  %s elapsed  %s left  ", device.step,
                      kStepCount, percent, FormatDuration(elapsed).c_str(), FormatDuration(left).c_str());
        line += head;
        line += device.waitingForAddress ? "waiting for another device's request" : StepPurpose(device.step);
    }
    if (line.size() > width)
        line.resize(width);
    return line;
}

std::string SummaryTable(const std::vector<TDeviceState>& devices)
{
    // Starts at the lengths of the header's words, so no column gets narrower than its title.
    std::size_t widths[4] = {4, 7, 6, 3};
    auto row = [](const TDeviceState& d) {
        return std::vector<std::string>{ShownName(d), OutcomeWord(d.outcome), d.reason.empty() ? "-" : d.reason,
                                        d.logFile.empty() ? "(none)" : d.logFile};
    };
    const std::vector<std::string> header{"PORT", "OUTCOME", "REASON", "LOG"};
    for (const TDeviceState& d : devices) {
        const auto cells = row(d);
        for (int i = 0; i < 4; ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    }
    auto format = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (int i = 0; i < 3; ++i)
            line += Padded(cells[i], widths[i]) + "  ";
        // The last column is not padded, so no row ends in blanks.
        return line + cells[3] + "\n";
    };
    std::string table = format(header);
    for (const TDeviceState& d : devices)
        table += format(row(d));
    return table;
}

namespace {

std::size_t PortWidth(const std::vector<TDeviceState>& devices)
{
    std::size_t width = 0;
    for (const TDeviceState& d : devices)
        width = std::max(width, ShownName(d).size());
    return width;
}

// Between writes the cursor rests on the row below the block. Up() goes back by one row per device
// and Frame() writes as many again, so the number of devices must not change while the view lives.
class TLiveView : public TView {
public:
    // Draws at once, so the devices must already be in the vector with their ports and labels: the
    // name column is measured only here. A width of 80 gives lines of 79 characters, and anything
    // under 20 counts as 20, giving 19.
    TLiveView(TOutput& output, const std::vector<TDeviceState>& devices, unsigned timeScale, int width)
        : output_(output), devices_(devices), timeScale_(timeScale),
          width_(std::size_t(std::max(width, 20) - 1)), portWidth_(PortWidth(devices))
    {
        output_.Write(Frame());
    }

    // A step's news of all devices at once is one frame, not one each.
    void StepBegun(const TDeviceState&) override {}
    void StepsShown() override { Redraw(); }
    void Ended(const TDeviceState&) override { Redraw(); }
    // Elapsed and remaining time move on even when no step changes.
    void Tick() override { Redraw(); }

    void Message(const std::string& text) override
    {
        // Over the block, which is drawn again below it.
        std::string frame = Up() + "\x1b[J" + text;
        // The first device line clears the row it starts on, so without this line end it would
        // wipe the message.
        if (text.empty() || text.back() != '\n')
            frame += '\n';
        drawn_ = false;
        output_.Write(frame + Frame());
    }

    void Finish() override
    {
        // The block shows the final states before the table goes below it. No redraw may follow,
        // as Up() would then climb into the table.
        Redraw();
        output_.Write("\n" + SummaryTable(devices_));
    }

private:
    std::string Up() const
    {
        // With no devices nothing is sent, since terminals take a count of 0 as 1 and would move
        // up a row.
        return drawn_ && !devices_.empty() ? "\x1b[" + std::to_string(devices_.size()) + "A" : "";
    }

    std::string Frame()
    {
        std::string frame;
        // One time for the whole frame, so all its lines agree.
        const auto now = TClock::now();
        for (const TDeviceState& d : devices_)
            frame += "\r\x1b[2K" + DeviceLine(d, now, timeScale_, portWidth_, width_) + "\n";
        drawn_ = true;
        return frame;
    }

    void Redraw()
    {
        // Taken before Frame() sets drawn_; inside one expression C++ leaves the order of the two
        // calls open.
        const std::string up = Up();
        output_.Write(up + Frame());
    }

    TOutput& output_;
    const std::vector<TDeviceState>& devices_;
    unsigned timeScale_;
    std::size_t width_;
    std::size_t portWidth_;
    bool drawn_ = false;
};

// StepsShown keeps its empty default here, because StepBegun has already written a line for each
// step.
class TPlainView : public TView {
public:
    TPlainView(TOutput& output, const std::vector<TDeviceState>& devices)
        : output_(output), devices_(devices)
    {
    }

    void StepBegun(const TDeviceState& d) override
    {
        output_.Write(Clock() + " " + ShownName(d) + " step " + std::to_string(d.step) + " of " +
                      std::to_string(kStepCount) + ": " + StepPurpose(d.step) + "\n");
    }

    void Ended(const TDeviceState& d) override
    {
        output_.Write(Clock() + " " + ShownName(d) + " " + OutcomeWord(d.outcome) +
                      (d.reason.empty() ? "" : ": " + d.reason) + "\n");
    }

    void Tick() override {}

    void Message(const std::string& text) override
    {
        // Adds a line end only where the text has none, so no blank line follows.
        output_.Write(Clock() + " " + text + (!text.empty() && text.back() == '\n' ? "" : "\n"));
    }

    void Finish() override { output_.Write("\n" + SummaryTable(devices_)); }

private:
    TOutput& output_;
    const std::vector<TDeviceState>& devices_;
};

}  // namespace

std::unique_ptr<TView> MakeView(bool terminal, TOutput& output, const std::vector<TDeviceState>& devices,
                                unsigned timeScale, int width)
{
    // The plain view takes neither time scale nor width: its lines are not cut.
    if (terminal)
        return std::make_unique<TLiveView>(output, devices, timeScale, width);
    return std::make_unique<TPlainView>(output, devices);
}

}  // namespace orb::flash
