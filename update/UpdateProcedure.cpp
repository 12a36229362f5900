#include "update/UpdateProcedure.h"

#include "platform/ProgramRights.h"
#include "update/RunLog.h"
#include "update/TransferLedger.h"

#include <chrono>
#include <thread>

namespace orb::update {
namespace {

// Raised between two steps when the stop flag is set.
struct TStopped {
    int nextStep;
};

// Each input is read afresh for its line and checked again there, not only
// before the first line: a cut line would log in with another name or fetch
// from another address.
std::string CheckedInput(std::string text, const char* field, std::size_t limit)
{
    if (const std::string problem = CheckLineInput(field, text, limit); !problem.empty())
        throw orb::Exception(problem + " Nothing was sent for it.");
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
    std::string Preflight();
    void SetPhase(TRunPhase phase);
    std::string FirstHalfReason() const;
    std::string SecondHalfReason() const;
    void DrainAndClose();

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
    if (options_.sleep)
        options_.sleep(milliseconds);
    else
        SleepUnlessStopped(milliseconds, options_.stop);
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
        const std::string masked = MaskedLineText(line, text);
        front_.StepBegun(++step_, masked);
        // Logged first: whatever the device answers comes after it.
        if (options_.log)
            options_.log->LineSent(step_, masked);
        serial_.WriteLine(bytes);
        if (line.waitMs)
            Wait(line.waitMs);
        if (line.progress >= 0)
            front_.Progress(line.progress);
    }
}

TOutcome TRun::Report(TOutcomeKind kind, std::string text, std::string detail)
{
    // The device got an image nobody checked: whatever else happened, that
    // is no success to count.
    if (options_.transfers) {
        for (const std::string& change : options_.transfers->Changes()) {
            if (kind == TOutcomeKind::okComplete) {
                kind = TOutcomeKind::okFailed;
                text = "Operation Failed!";
            }
            detail += (detail.empty() ? "" : "\n") + change;
        }
    }
    TOutcome outcome{kind, std::move(text), std::move(detail), step_};
    if (options_.log)
        options_.log->Outcome(outcome);
    front_.Outcome(outcome);
    return outcome;
}

// Reads the inputs, checks them, the images and the port; opens the port.
// Returns every problem found, one per line, empty when the run may begin.
std::string TRun::Preflight()
{
    TRunInputs inputs;
    inputs.port = front_.PortName();
    inputs.user = front_.UserName();
    inputs.password = front_.Password();
    inputs.address = front_.Address();
    const std::string folder = options_.imageFolder.empty() ? "." : options_.imageFolder;
    if (options_.log)
        options_.log->Inputs(inputs, folder);
    // Every problem at once: the operator fixes them in one go.
    std::vector<std::string> problems = InputProblems(inputs);
    for (std::string& problem : ImageProblems(folder))
        problems.push_back(std::move(problem));
    if (!inputs.port.empty())
        if (std::string port = serial_.Check(inputs.port); !port.empty())
            problems.push_back(std::move(port));
    if (!problems.empty()) {
        std::string text = problems.front();
        for (std::size_t i = 1; i < problems.size(); ++i)
            text += "\n" + problems[i];
        return text;
    }
    std::vector<TImagePrint> prints;
    if (options_.imagePrints) {
        prints = *options_.imagePrints;
    } else {
        try {
            prints = PrintImages(folder);
        } catch (const orb::Exception& error) {
            return error.Message();
        }
    }
    if (options_.log)
        options_.log->ImagesChecked(prints);
    if (options_.transfers)
        options_.transfers->SetStartPrints(prints);
    front_.ImagesChecked(prints);
    // The port last: a run that cannot go on does not touch the device's
    // modem lines.
    return serial_.Open(inputs.port);
}

void TRun::SetPhase(TRunPhase phase)
{
    if (options_.transfers)
        options_.transfers->SetPhase(phase);
}

namespace {

std::string LastImageOf(const auto& lines)
{
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->source == TLineSource::lsAddress)
            return ImageOfLine(*line);
    return {};
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// What is known of an image that did not arrive; empty when it did.
std::string Missing(const TTransferLedger& ledger, const std::string& image, TRunPhase phase)
{
    const TImageFate fate = ledger.Fate(image, phase);
    if (!fate.requested) {
        const std::string hint = InboundBlockedHint();
        return "The device never asked for " + Quoted(image) + "." + (hint.empty() ? "" : " " + hint);
    }
    switch (fate.result) {
    case TTransferResult::trDelivered:
        return {};
    case TTransferResult::trRunning:
        return "The device asked for " + Quoted(image) + ", but the transfer had not ended when the wait was over.";
    case TTransferResult::trFailed:
        return "The device asked for " + Quoted(image) + ", but the transfer failed" +
               (fate.error.empty() ? std::string(".") : ": " + fate.error + ".");
    }
    return {};
}

}  // namespace

std::string TRun::FirstHalfReason() const
{
    if (!options_.transfers)
        return {};
    const std::string image = LastImageOf(kFirstHalf);
    std::string missing = Missing(*options_.transfers, image, TRunPhase::rpFirstHalf);
    if (!missing.empty())
        return missing;
    return "The device received " + Quoted(image) + " but did not report " + Quoted(kSuccessText) + ".";
}

std::string TRun::SecondHalfReason() const
{
    if (!options_.transfers)
        return {};
    return Missing(*options_.transfers, LastImageOf(kSecondHalf), TRunPhase::rpSecondHalf);
}

TOutcome TRun::Run()
{
    TOutcome outcome;
    try {
        try {
            CheckStop(1);
            const std::string failure = Preflight();
            if (!failure.empty()) {
                outcome = Report(TOutcomeKind::okError, failure);
            } else {
                SetPhase(TRunPhase::rpFirstHalf);
                RunLines(kFirstHalf);
                CheckStop(step_ + 1);
                if (!front_.SuccessSeen()) {
                    outcome = Report(TOutcomeKind::okFailed, "Operation Failed!", FirstHalfReason());
                } else {
                    SetPhase(TRunPhase::rpSecondHalf);
                    front_.Progress(kProgressAfterSuccessTest);
                    RunLines(kSecondHalf);
                    const std::string missing = SecondHalfReason();
                    if (missing.empty())
                        outcome = Report(TOutcomeKind::okComplete, "Operation complete!");
                    else
                        outcome = Report(TOutcomeKind::okFailed, "Operation Failed!", missing);
                }
            }
        } catch (const TStopped& stopped) {
            const std::string where = "Stopped before step " + std::to_string(stopped.nextStep) + " of " +
                                      std::to_string(kStepCount) + "; nothing more was sent.";
            if (std::string lost = serial_.LostReason(); !lost.empty())
                outcome = Report(TOutcomeKind::okError, std::move(lost), where);
            else
                outcome = Report(TOutcomeKind::okStopped, options_.stoppedText, where);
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
    DrainAndClose();
    return outcome;
}

void TRun::DrainAndClose()
{
    // Closing purges the port's output: the line written last before an
    // error or a stop would reach the device cut. A whole line takes 11 ms
    // at 115200 bit/s.
    if (step_ > 0) {
        const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
        std::int32_t queued = serial_.OutputQueued();
        while (queued > 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            queued = serial_.OutputQueued();
        }
        // The count leaves out the UART's own FIFO (64 bytes take 6 ms), and
        // a pseudo-terminal counts nothing at all: its bytes pass to the
        // other end at once, but a purge drops those the kernel has not
        // handed on to that end's input yet.
        if (queued >= 0)
            std::this_thread::sleep_for(kFifoDrain);
    }
    serial_.Close();
}

}  // namespace

void SleepUnlessStopped(std::uint32_t milliseconds, const std::atomic<bool>* stop)
{
    // In slices, so that a stop is seen within one of them.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < end && !(stop && stop->load());
         now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
}

TOutcome RunUpdate(TSerialSide& serial, TFrontEnd& front, const TRunOptions& options)
{
    return TRun(serial, front, options).Run();
}

}  // namespace orb::update
