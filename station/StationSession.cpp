#include "station/StationSession.h"

#include "serial/Comm.h"
#include "station/DeviceLine.h"
#include "station/RunRecords.h"
#include "station/ScreenTie.h"
#include "station/Texts.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/RunLog.h"
#include "update/UpdateScript.h"

#include <algorithm>
#include <filesystem>

namespace orb::station {
namespace {

// A quoted console line stays short enough for a box.
constexpr std::size_t kQuotedLineLength = 80;

std::string WorkFolderPath()
{
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

bool IsLoopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0;
}

}  // namespace

std::string RunCaption(const std::string& caption, int step, std::chrono::milliseconds elapsedInStep)
{
    if (step < 1)
        return caption;
    return caption + " - step " + std::to_string(step) + " of " + std::to_string(update::kStepCount) + ", " +
           update::FormatDuration(update::TimeLeft(step, elapsedInStep)) + " left";
}

std::string LastConsoleLine(std::string_view transcript)
{
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto trimmed = [&](std::string_view line) {
        const std::size_t first = line.find_first_not_of(kBlanks);
        if (first == std::string_view::npos)
            return std::string_view();
        return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    };
    // A prompt waiting for input ends the transcript without a line break:
    // the device's last whole line says more.
    std::string_view found = trimmed(transcript.substr(transcript.find_last_of('\n') + 1));
    std::size_t end = transcript.find_last_of('\n');
    while (end != std::string_view::npos) {
        const std::size_t start = end == 0 ? std::string_view::npos : transcript.find_last_of('\n', end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        if (const std::string_view line = trimmed(transcript.substr(from, end - from)); !line.empty()) {
            found = line;
            break;
        }
        end = start;
    }
    if (found.size() > kQuotedLineLength)
        return std::string(found.substr(0, kQuotedLineLength)) + "...";
    return std::string(found);
}

TStationSession::TStationSession(TSessionScreen& screen, TComm& port, TIdTrivialFTPServer& server,
                                 TSessionSetup setup)
    : screen_(screen), setup_(std::move(setup)), tie_(std::make_shared<TScreenTie>(*this, port)),
      run_(port, tie_, kWindowConsole)
{
    // Only the two images go out; what they are asked for is recorded for
    // the run's outcome.
    servingRule_.OnRefused = [this](const std::string& line) { TellRefusal(line); };
    FeedRecordsFromServer(server, servingRule_, [this] { return run_.Records().get(); });
    StartTftpServer(server, setup_.tftpPort);

    logWriter_ = std::make_shared<TLogWriter>();
    run_.OnConsoleText([this](std::string_view text) {
        if (backlog_.Arrived(text, screen_.PaneShown()))
            screen_.PaneLater(backlog_.HoldMs());
    });
}

TStationSession::~TStationSession()
{
    Cut();
}

void TStationSession::Cut()
{
    // A worker in the middle of a port call finishes it first; from then on
    // a worker finds the window gone.
    tie_->Cut();
}

void TStationSession::SetCaption(const std::string& caption)
{
    caption_ = caption;
    screen_.ShowCaption(caption_);
}

void TStationSession::Warn(const std::string& text)
{
    if (setup_.notice)
        setup_.notice(text, setup_.title);
}

void TStationSession::Start(const update::TRunInputs& inputs)
{
    // Fresh records for this run; the images and the logs folder are where
    // the TFTP server serves from.
    const std::string folder = WorkFolderPath();
    auto records = std::make_shared<TRunRecords>((std::filesystem::path(folder) / "logs").string(), "", logWriter_);
    const std::string noLog = "No log is being written for this run: ";
    if (!records->Log())
        Warn(noLog + records->LogProblem() + ".");
    else if (setup_.notice)
        records->Log()->OnProblem = [notice = setup_.notice, title = setup_.title, noLog](const std::string& problem) {
            notice(noLog + problem + ".", title);
        };

    // An address the device cannot fetch from costs its whole wait; the
    // operator may know better (a forwarded port), so the run goes on. The
    // loopback address stays listed: a simulated device on this PC reaches
    // it, but a device on a cable (one of the machine's own serial ports)
    // never does. A run its checks will end says nothing else.
    if (update::CheckInputs(inputs).empty() && update::ImageProblems(folder).empty()) {
        std::string warning = update::AddressNotOnThisPc(inputs.address, localAddresses_);
        if (warning.empty() && IsLoopback(inputs.address) &&
            std::find(serialPorts_.begin(), serialPorts_.end(), inputs.port) != serialPorts_.end())
            warning = "The device on " + inputs.port + " cannot reach " + inputs.address +
                      ": that address is this PC's own, seen only from the PC itself. Pick the PC's address "
                      "on the device's network.";
        if (!warning.empty())
            Warn(warning);
    }

    TRunSettings settings = run_.Begin(records);
    if (setup_.sleep)
        settings.sleep = setup_.sleep();
    settings.stoppedText = StoppedByOperatorText();
    settings.imageFolder = folder;
    settings.inputs = inputs;
    std::unique_ptr<TRunWorker> worker =
        setup_.newWorker ? setup_.newWorker(tie_, records, std::move(settings))
                         : std::make_unique<TRunWorker>(tie_, records, std::move(settings));
    // A worker that cannot start leaves the window idle; the error box says why.
    worker->SetFreeOnTerminate(true);
    worker->SetName("orb run");
    worker->Start();
    worker.release();

    inputs_ = inputs;
    running_ = true;
    screen_.EnableInputs(false);
    ClearConsole();
    run_.ResetConsole(inputs.password);
    ShowServedFrom();
    step_ = 0;
    inStep_ = std::chrono::milliseconds(0);
    deviceFrom_ = 0;
    screen_.ShowProgress(0);
    ShowRunCaption();
}

bool TStationSession::MayClose()
{
    if (!running_)
        return true;
    // Stopping may leave the device unable to start: asked first. Confirmed,
    // the run ends before its next line and the window closes after its
    // box; declined, nothing changes.
    if (closeAfterRun_ || !screen_.Ask(StopRunQuestion(), setup_.title))
        return false;
    if (!running_) {  // the run ended while the question waited
        screen_.CloseLater();
        return false;
    }
    closeAfterRun_ = true;
    run_.Stop();
    return false;
}

void TStationSession::TakeConsole()
{
    run_.TakeConsole();
}

void TStationSession::MoveToPane()
{
    if (!screen_.PaneShown())
        return;
    const std::string_view slice = backlog_.NextSlice();
    if (slice.empty())
        return;
    screen_.PaneAppend(slice);
    if (backlog_.Waiting())
        screen_.PaneLater(0);
}

std::string TStationSession::ConsoleTranscript()
{
    std::string text = screen_.PaneText();
    // The line on where the images come from is the window's, not the device's.
    std::size_t start = 0;
    for (std::size_t line = 0; line < headerLines_ && start != std::string::npos; ++line) {
        start = text.find('\n', start);
        if (start != std::string::npos)
            ++start;
    }
    text.erase(0, std::min(start, text.size()));
    text += backlog_.Pending();
    return text;
}

void TStationSession::ClearConsole()
{
    screen_.PaneClear();
    headerLines_ = 0;
    backlog_.Clear();
    run_.ResetConsole();
}

void TStationSession::ShowServedFrom()
{
    const std::string folder = setup_.folder ? setup_.folder() : WorkFolderPath();
    std::string header;
    headerLines_ = 0;
    for (const std::string& line :
         BreakForPane(ServedFromText(folder), [this](std::string_view line) { return screen_.PaneFits(line); })) {
        header += line + "\n";
        ++headerLines_;
    }
    screen_.PaneNote(header);
}

bool TStationSession::SuccessSeen()
{
    return update::TranscriptHasSuccess(ConsoleTranscript()) || run_.SuccessSeen();
}

void TStationSession::StepBegun(int step)
{
    step_ = step;
    inStep_ = std::chrono::milliseconds(0);
    ShowRunCaption();
}

void TStationSession::Waited(std::uint32_t milliseconds)
{
    inStep_ += std::chrono::milliseconds(milliseconds);
    ShowRunCaption();
}

void TStationSession::ShowRunCaption()
{
    screen_.ShowCaption(RunCaption(caption_, step_, inStep_));
}

void TStationSession::Progress(int position)
{
    screen_.ShowProgress(position);
}

void TStationSession::ImagesChecked(const std::string& lines)
{
    if (backlog_.Arrived(lines, screen_.PaneShown()))
        screen_.PaneLater(backlog_.HoldMs());
    // What the device says comes after these lines of the window's own.
    deviceFrom_ = ConsoleTranscript().size();
}

void TStationSession::TellRefusal(const std::string& line)
{
    // Shown whether or not the pane is; logged while a run is on.
    run_.ConsoleNotice(line);
    if (run_.Records() && running_)
        run_.Records()->Note("TFTP: " + line);
}

std::string TStationSession::EndText(const update::TOutcome& outcome, const std::string& text)
{
    // A device that never asked for the first image most often stopped
    // earlier, at its login: what it said last tells why.
    const std::string firstImage = update::ImageNames().front();
    if (outcome.kind != update::TOutcomeKind::okFailed ||
        outcome.detail.rfind("The device never asked for \"" + firstImage + "\"", 0) != 0)
        return text;
    const std::string transcript = ConsoleTranscript();
    const std::string last = LastConsoleLine(std::string_view(transcript).substr(std::min(deviceFrom_, transcript.size())));
    const std::string said = last.empty() ? "The console showed nothing from the device."
                                          : "The console's last line: \"" + last + "\"";
    if (run_.Records())
        run_.Records()->Note(said);
    const std::size_t detailEnd = text.find(outcome.detail);
    if (detailEnd == std::string::npos)
        return text + "\n" + said;
    const std::size_t at = detailEnd + outcome.detail.size();
    return text.substr(0, at) + "\n" + said + text.substr(at);
}

void TStationSession::RunEnded(const update::TOutcome& outcome, const std::string& text)
{
    run_.FlushConsole();
    for (const std::string& line : servingRule_.Summary())
        TellRefusal(line);
    const std::string shown = EndText(outcome, text);
    screen_.ShowCaption(caption_);
    using update::TOutcomeKind;
    switch (outcome.kind) {
    case TOutcomeKind::okComplete:
        screen_.ShowBox(shown, setup_.completeCaption, false);
        break;
    case TOutcomeKind::okFailed:
        screen_.ShowBox(shown, setup_.failedCaption, true);
        break;
    case TOutcomeKind::okError:
    case TOutcomeKind::okStopped:
        screen_.ShowBox(shown, setup_.title, true);
        break;
    }
    running_ = false;
    screen_.EnableInputs(true);
    // The operator closed the window and stopped the run: close it now.
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        screen_.CloseLater();
    }
}

}  // namespace orb::station
