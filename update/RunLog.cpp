/*
 * Builds a run's log from two kinds of text that meet in one file. Inputs, sent lines, transfers
 * and remarks go through Entry, which masks, escapes and writes one stamped line. Console bytes
 * pass a streaming mask into consoleLine_ and leave as whole lines, or earlier when an entry must
 * follow them. The helpers that touch file_ or consoleLine_ without locking expect mutex_ held,
 * except while a factory still owns the log alone. After a failed write the file is dropped and
 * later text goes nowhere.
 */
#include "update/RunLog.h"

#include "platform/AppendFile.h"
#include "platform/Calendar.h"
#include "platform/FileFacts.h"
#include "update/UpdateProcedure.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace orb::update {
namespace {

// Joined with the system's own separator: a path the operator reads (in the
// outcome box, in the log) is in one style, "C:\...\logs\x.log".
std::string Joined(const std::string& folder, const std::string& name)
{
    constexpr char kSeparator = char(std::filesystem::path::preferred_separator);
    if (!folder.empty() && (folder.back() == kSeparator || folder.back() == '/'))
        return folder + name;
    return folder + kSeparator + name;
}

// Long enough for any console line a device prints; a longer one is split.
constexpr std::size_t kLongestConsoleLine = 4096;

std::string LocalTime(const char* format, bool milliseconds)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const std::tm local = LocalCalendar(seconds);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    std::string result = text;
    if (milliseconds) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", int(ms));
        result += fraction;
    }
    return result;
}

// A port name as a piece of a file name: "/dev/ttyUSB0" gives "ttyUSB0".
std::string FileLabel(std::string label)
{
    if (label.rfind("/dev/", 0) == 0)
        label.erase(0, 5);
    // Slashes become underscores too, so the label cannot name a folder: "/dev/serial/by-id/x y"
    // gives "serial_by-id_x_y". The cast is needed because isalnum is undefined for a negative
    // char.
    for (char& c : label)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
            c = '_';
    return label;
}

// Control bytes as \xNN: input lines, names from the network and the
// device's text must not start lines of their own or drive a terminal
// that shows the log.
std::string Escaped(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out += char(c);
        }
    }
    return out;
}

const char* ResultText(TTransferResult result)
{
    switch (result) {
    case TTransferResult::trRunning:
        return "requested";
    case TTransferResult::trDelivered:
        return "delivered";
    case TTransferResult::trFailed:
        return "failed";
    }
    return "";
}

const char* OutcomeKindText(TOutcomeKind kind)
{
    switch (kind) {
    case TOutcomeKind::okComplete:
        return "complete";
    case TOutcomeKind::okFailed:
        return "failed";
    case TOutcomeKind::okError:
        return "error";
    case TOutcomeKind::okStopped:
        return "stopped";
    }
    return "";
}

}  // namespace

TRunLog::TRunLog() = default;

std::unique_ptr<TRunLog> TRunLog::Create(const std::string& folder, const std::string& label)
{
    return CreateIn(Joined(folder.empty() ? std::string(".") : folder, "logs"), label);
}

// Never returns null: a log that could not be made comes back without a file and with its reason
// in problem_, and later entries do nothing.
std::unique_ptr<TRunLog> TRunLog::CreateIn(const std::string& logs, const std::string& label)
{
    std::unique_ptr<TRunLog> log(new TRunLog);
    std::string problem;
    if (!MakeOwnFolder(logs, problem)) {
        log->problem_ = "Cannot make the folder " + logs + ": " + problem;
        return log;
    }
    std::string name = Joined(logs, LocalTime("%Y-%m-%d_%H-%M-%S", false));
    if (!label.empty())
        name += "_" + FileLabel(label);
    // Two runs in one second (the flasher starts many) get a number each.
    for (int n = 1; n <= 100; ++n) {
        const std::string path = n == 1 ? name + ".log" : name + "-" + std::to_string(n) + ".log";
        log->Open(path, true);
        // "exists" is Open's marker for a name already taken, the one failure another number can
        // cure. The first try has no number, then come "-2" to "-100".
        if (log->file_ || log->problem_ != "exists")
            return log;
        log->problem_.clear();
    }
    log->problem_ = "Cannot make a new log file beside " + name + ".log";
    return log;
}

std::unique_ptr<TRunLog> TRunLog::AtPath(const std::string& path)
{
    std::unique_ptr<TRunLog> log(new TRunLog);
    log->Open(path, false);
    return log;
}

void TRunLog::Open(const std::string& path, bool exclusive)
{
    std::string problem;
    bool existed = false;
    file_ = TAppendFile::Create(path, exclusive ? TAppendFile::TCreate::fcNew : TAppendFile::TCreate::fcReplace,
                                problem, &existed);
    if (!file_) {
        problem_ = existed ? "exists" : "Cannot write " + path + ": " + problem;
        return;
    }
    // Set before the first Write, as Fail puts path_ in its text. It does not change afterwards,
    // so Path() can hand out a reference without the lock.
    path_ = path;
    Write("Orbeline update run, " + LocalTime("%Y-%m-%d %H:%M:%S %z", false) + "\n", true);
}

TRunLog::~TRunLog()
{
    std::lock_guard lock(mutex_);
    if (file_) {
        // With the stream over, the held-back tail can no longer grow into the password and is
        // written like the rest. A failure here is not passed to OnProblem.
        AppendConsoleMasked(consoleMask_.Flush());
        WriteConsoleLines(true);
    }
}

bool TRunLog::Writing() const
{
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

std::string TRunLog::Problem() const
{
    std::lock_guard lock(mutex_);
    return problem_;
}

void TRunLog::Inputs(const TRunInputs& inputs, const std::string& imageFolder)
{
    {
        // In a scope of its own, as Entry below locks mutex_ again and std::mutex is not
        // recursive. The masks come first so that these entries are masked too: user "admin" with
        // password "admin" is logged as "user name ********".
        std::lock_guard lock(mutex_);
        mask_ = TSecretMask(inputs.password);
        consoleMask_ = TSecretMask(inputs.password);
    }
    Entry("input", "port " + inputs.port, false);
    Entry("input", "user name " + inputs.user, false);
    Entry("input", "password not logged", false);
    Entry("input", "local IP address " + inputs.address, false);
    std::string images = "images in " + imageFolder + ":";
    for (const std::string& name : ImageNames()) {
        const TFileFacts facts = LookAtFile(Joined(imageFolder, name));
        images += " " + name + (facts.kind == TFileKind::fkRegular ? " " + std::to_string(facts.size) + " bytes"
                                                                   : std::string(" missing"));
    }
    Entry("input", images, true);
}

void TRunLog::ImagesChecked(const std::vector<TImagePrint>& prints)
{
    for (const TImagePrint& print : prints)
        Entry("image", "at Start " + PrintText(print), true);
}

void TRunLog::LineSent(int step, const std::string& maskedText)
{
    std::string shown;
    for (unsigned char c : maskedText) {
        // Caret notation: byte 3 plus '@' (64) is 'C', so Ctrl-C shows as ^C and a carriage return
        // as ^M. Entry would otherwise print \x03 and \x0D.
        if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "^%c", c + '@');
            shown += code;
        } else {
            shown += char(c);
        }
    }
    Entry("sent", "step " + std::to_string(step) + "/" + std::to_string(kStepCount) + " (" +
                      ScriptStep(step).purpose + "): " + shown,
          true);
}

void TRunLog::Console(std::string_view bytes)
{
    {
        std::lock_guard lock(mutex_);
        AppendConsole(bytes);
    }
    TellProblem();
}

void TRunLog::AppendConsole(std::string_view bytes)
{
    if (!file_)
        return;
    AppendConsoleMasked(consoleMask_.Feed(bytes));
    WriteConsoleLines(consoleLine_.size() > kLongestConsoleLine);
}

void TRunLog::AppendConsoleMasked(std::string_view bytes)
{
    for (unsigned char c : bytes) {
        const bool lineEnd = c == '\r' || c == '\n';
        // CR, LF and CR LF each count as one line end. The flag is a member, so a pair cut between
        // two chunks is still one: "a\r" then "\nb" gives "a" and "b" with no empty line between.
        if (c == '\n' && lastWasCr_) {
            lastWasCr_ = false;
            continue;
        }
        lastWasCr_ = c == '\r';
        if (lineEnd) {
            consoleLine_ += '\n';
            continue;
        }
        // A tab stays raw here, while Entry escapes it as \x09. Masking has already happened, as a
        // password holding a control byte would not match once escaped.
        if (c == '\t' || (c >= 0x20 && c != 0x7F))
            consoleLine_ += char(c);
        else
            consoleLine_ += Escaped(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
}

void TRunLog::WriteConsoleLines(bool partialToo)
{
    std::string text;
    std::size_t start = 0;
    // Each line is stamped with the time of writing. For "ab\ncd" the loop writes "ab" and leaves
    // start at 3, and the erase keeps "cd" as the unfinished line.
    for (std::size_t end; (end = consoleLine_.find('\n', start)) != std::string::npos; start = end + 1)
        text += LocalTime("%H:%M:%S", true) + " device  " + consoleLine_.substr(start, end - start) + "\n";
    consoleLine_.erase(0, start);
    if (partialToo && !consoleLine_.empty()) {
        text += LocalTime("%H:%M:%S", true) + " device  " + consoleLine_ + "\n";
        consoleLine_.clear();
    }
    if (!text.empty())
        Write(text, false);
}

void TRunLog::Transfer(const TTransferRecord& record)
{
    std::string text = record.file + " to " + record.peer + ", " + std::to_string(record.bytes) +
                       " bytes: " + ResultText(record.result);
    if (!record.error.empty())
        text += " (" + record.error + ")";
    if (record.result == TTransferResult::trDelivered && !record.sha256.empty())
        text += ", SHA-256 " + record.sha256;
    Entry("tftp", text, true);
}

void TRunLog::Outcome(const TOutcome& outcome)
{
    std::string text = std::string(OutcomeKindText(outcome.kind)) + " after step " +
                       std::to_string(outcome.lastStep) + "/" + std::to_string(kStepCount) + ": " + outcome.text;
    // The box's lines, one entry: a reason and an image changed meanwhile.
    for (std::size_t start = 0; start < outcome.detail.size();) {
        // npos is the largest size_t, so min turns "no further line feed" into the text's end.
        // "a\nb" adds " a" and " b"; a line feed left in would reach the log as \x0A.
        const std::size_t end = std::min(outcome.detail.find('\n', start), outcome.detail.size());
        text += " " + outcome.detail.substr(start, end - start);
        start = end + 1;
    }
    Entry("outcome", text, true);
}

void TRunLog::Note(const std::string& text)
{
    Entry("note", text, true);
}

// Takes the lock itself, so no caller may hold it. Console bytes still held back by consoleMask_
// stay there, since writing them out could show the first part of a password.
void TRunLog::Entry(const char* kind, const std::string& text, bool durable)
{
    {
        std::lock_guard lock(mutex_);
        if (!file_)
            return;
        // The device's unfinished line first, so that the order holds.
        WriteConsoleLines(true);
        char tag[16];
        // Seven columns fit "outcome", the longest kind in use here, and line up with the fixed "
        // device  " of console lines: nine characters each.
        std::snprintf(tag, sizeof tag, " %-7s ", kind);
        Write(LocalTime("%H:%M:%S", true) + tag + Escaped(mask_.Whole(text)) + "\n", durable);
    }
    TellProblem();
}

void TRunLog::Write(const std::string& text, bool durable)
{
    // Entry calls Write twice when console text is pending; if the first call fails, Fail has
    // dropped the file before the second.
    if (!file_)
        return;
    // Lines, transfers and the outcome reach the disk itself; console text
    // rides along with them.
    std::string problem;
    if (!file_->Append(text, durable, problem))
        Fail(problem);
}

// Runs under the lock, so it only raises the flag and leaves the call of OnProblem to TellProblem.
// Without a file no later write can fail, which keeps the report to one.
void TRunLog::Fail(const std::string& reason)
{
    problem_ = "Cannot write " + path_ + ": " + reason;
    file_.reset();
    problemToTell_ = true;
}

void TRunLog::TellProblem()
{
    // Outside the lock: the listener may wait for another thread that is
    // itself about to write an entry.
    std::string problem;
    {
        std::lock_guard lock(mutex_);
        if (!problemToTell_)
            return;
        // Cleared under the lock, so that of two threads arriving together only one reports. The
        // text is copied because problem_ must not be read once the lock is released.
        problemToTell_ = false;
        problem = problem_;
    }
    if (OnProblem)
        OnProblem(problem);
}

}  // namespace orb::update
