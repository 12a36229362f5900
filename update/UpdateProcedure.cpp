#include "update/UpdateProcedure.h"

#include <chrono>
#include <thread>

namespace orb::update {
namespace {

// Raised between two steps when the stop flag is set.
struct TStopped {
    int nextStep;
};

// An input that does not fit its command line ends the run before the line:
// a cut line would log in with another name or fetch from another address.
std::string CheckedInput(std::string text, const char* field, std::size_t limit)
{
    if (text.size() > limit)
        throw orb::Exception("The " + std::string(field) + " has " + std::to_string(text.size()) +
                             " characters; at most " + std::to_string(limit) +
                             " fit in a command line. Nothing was sent for it.");
    return text;
}

class TRun {
public:
    TRun(TSerialSide& serial, TFrontEnd& front, const TRunOptions& options)
        : serial_(serial), front_(front), options_(options)
    {
    }

    TOutcome Run();

private:
    std::string LineText(const TScriptLine& line);
    template <std::size_t N>
    void RunLines(const std::array<TScriptLine, N>& lines);
    void Wait(std::uint32_t milliseconds);
    void CheckStop(int nextStep) const;
    bool Stopping() const { return options_.stop && options_.stop->load(); }
    TOutcome Report(TOutcomeKind kind, std::string text, std::string detail = {});

    TSerialSide& serial_;
    TFrontEnd& front_;
    const TRunOptions& options_;
    int step_ = 0;  // the last step begun
};

std::string TRun::LineText(const TScriptLine& line)
{
    switch (line.source) {
    case TLineSource::lsFixed:
        return line.text;
    case TLineSource::lsUserName:
        return CheckedInput(front_.UserName(), "user name", kMaxUserNameLength);
    case TLineSource::lsPassword:
        return CheckedInput(front_.Password(), "password", kMaxPasswordLength);
    case TLineSource::lsAddress:
        return AddressLineText(line, CheckedInput(front_.Address(), "local IP address", kMaxAddressLength));
    }
    return {};
}

void TRun::Wait(std::uint32_t milliseconds)
{
    if (options_.sleep) {
        options_.sleep(milliseconds);
        return;
    }
    // In slices, so that a stop is seen within one of them.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < end && !Stopping();
         now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
}

void TRun::CheckStop(int nextStep) const
{
    if (Stopping())
        throw TStopped{nextStep};
}

template <std::size_t N>
void TRun::RunLines(const std::array<TScriptLine, N>& lines)
{
    for (const TScriptLine& line : lines) {
        CheckStop(step_ + 1);
        const std::string text = LineText(line);
        const std::string bytes = DeviceCommandLine(text);
        front_.StepBegun(++step_, MaskedLineText(line, text));
        serial_.WriteLine(bytes);
        if (line.waitMs)
            Wait(line.waitMs);
        if (line.progress >= 0)
            front_.Progress(line.progress);
    }
}

TOutcome TRun::Report(TOutcomeKind kind, std::string text, std::string detail)
{
    TOutcome outcome{kind, std::move(text), std::move(detail), step_};
    front_.Outcome(outcome);
    return outcome;
}

TOutcome TRun::Run()
{
    TOutcome outcome;
    try {
        try {
            CheckStop(1);
            const std::string reason = serial_.Open(front_.PortName());
            if (!reason.empty()) {
                outcome = Report(TOutcomeKind::okError, reason);
            } else {
                RunLines(kFirstHalf);
                CheckStop(step_ + 1);
                if (!TranscriptHasSuccess(front_.Transcript())) {
                    outcome = Report(TOutcomeKind::okFailed, "Operation Failed!");
                } else {
                    front_.Progress(kProgressAfterSuccessTest);
                    RunLines(kSecondHalf);
                    outcome = Report(TOutcomeKind::okComplete, "Operation complete!");
                }
            }
        } catch (const TStopped& stopped) {
            outcome = Report(TOutcomeKind::okStopped, "Stopped",
                             "Stopped before step " + std::to_string(stopped.nextStep) + " of " +
                                 std::to_string(kStepCount) + "; nothing more was sent.");
        } catch (const ERunAbandoned&) {
            throw;
        } catch (const orb::Exception& error) {
            // A serial port error or an input too long.
            outcome = Report(TOutcomeKind::okError, error.Message());
        } catch (const std::exception& error) {
            // Not one of ours (out of memory, say): the run must end all the
            // same.
            outcome = Report(TOutcomeKind::okError, error.what());
        }
    } catch (const ERunAbandoned&) {
        throw;
    } catch (...) {
        // Reporting the outcome failed; the port is closed all the same.
        serial_.Close();
        throw;
    }
    serial_.Close();
    return outcome;
}

}  // namespace

TOutcome RunUpdate(TSerialSide& serial, TFrontEnd& front, const TRunOptions& options)
{
    return TRun(serial, front, options).Run();
}

}  // namespace orb::update
