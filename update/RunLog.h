// The log of one update run: the inputs (never the password), every line
// sent with its time, the console text as it arrives, the TFTP transfers and
// the outcome, in one text file per run. Once Inputs has named the
// password, every occurrence of it is masked in all that is written, the
// console text included, also when the device's output cuts it in two;
// control bytes are written escaped, never raw.
//
// The file is named after the local date and time of the run's start, in a
// folder "logs" beside the images, and is flushed after every entry, so a
// crash keeps everything up to it. A log that cannot be made or written
// never stops a run: it stops writing, keeps the reason, and tells
// OnProblem once. Any thread; entries are serialised inside.
#pragma once

#include "update/ImagePrint.h"
#include "update/Preflight.h"
#include "update/SecretMask.h"
#include "update/TransferLedger.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orb {
class TAppendFile;
}

namespace orb::update {

struct TOutcome;

class TRunLog {
public:
    // A new file in `folder`/logs (made if missing). `label` (the flasher's
    // port name) goes into the file name when given.
    static std::unique_ptr<TRunLog> Create(const std::string& folder, const std::string& label = {});
    // The same in `logFolder` itself (the flasher's --log-dir).
    static std::unique_ptr<TRunLog> CreateIn(const std::string& logFolder, const std::string& label = {});
    // A log written to `path` as it is; for tests.
    static std::unique_ptr<TRunLog> AtPath(const std::string& path);
    ~TRunLog();

    TRunLog(const TRunLog&) = delete;
    TRunLog& operator=(const TRunLog&) = delete;

    bool Writing() const;
    // The file, also once writing has stopped; empty when none was made.
    const std::string& Path() const { return path_; }
    // Why nothing (more) is written; empty while writing.
    std::string Problem() const;

    void Inputs(const TRunInputs& inputs, const std::string& imageFolder);
    // The images the run checked at its start: size and SHA-256 of each.
    void ImagesChecked(const std::vector<TImagePrint>& prints);
    void LineSent(int step, const std::string& maskedText);
    // Bytes from the device's console, as received.
    void Console(std::string_view bytes);
    void Transfer(const TTransferRecord& record);
    void Outcome(const TOutcome& outcome);
    // A free-form remark ("the window was closed during the run").
    void Note(const std::string& text);

    // Called once, on the thread of the entry that failed, when the log
    // stops being written after it was made. Set before the run starts.
    std::function<void(const std::string& problem)> OnProblem;

private:
    TRunLog();
    void Open(const std::string& path, bool exclusive);
    void Entry(const char* kind, const std::string& text, bool durable);
    void AppendConsole(std::string_view bytes);
    void AppendConsoleMasked(std::string_view bytes);
    void WriteConsoleLines(bool partialToo);
    void TellProblem();
    void Write(const std::string& text, bool durable);
    void Fail(const std::string& problem);

    mutable std::mutex mutex_;
    std::unique_ptr<TAppendFile> file_;
    std::string path_;
    std::string problem_;
    std::string consoleLine_;  // the console's unfinished last line
    TSecretMask mask_;
    TSecretMask consoleMask_;  // holds back what may begin the password
    bool lastWasCr_ = false;
    bool problemToTell_ = false;
};

}  // namespace orb::update
