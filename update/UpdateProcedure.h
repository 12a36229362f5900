// One update run: the script of UpdateScript.h carried out against a serial
// port and a front end, with the outcome reported at the end.
//
// RunUpdate runs on the caller's thread (the window's worker, one of the
// flasher's device threads) and blocks for the length of the script: 80 s
// to a failure, about 7 1/2 minutes to a success. Before anything is sent it
// checks every input, both images and the port (Preflight.h); a failure
// there ends the run with nothing sent. It reads each input from the front
// end at the moment its step needs it, writes each line in one write, sleeps
// the fixed waits through the injected sleep and reports every step begun,
// every progress position and the outcome. Every end of a run
// (success, failure, an error of the port or of an input, a stop) reports an
// outcome, lets the last line written leave the port (bounded) and then
// closes the port; only ERunAbandoned, raised by a front end or serial side
// that has gone away, ends it without either.
#pragma once

#include "platform/Exception.h"
#include "update/ImagePrint.h"
#include "update/Preflight.h"
#include "update/UpdateScript.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orb::update {

class TRunLog;
class TTransferLedger;

// What the run talks to has gone (the window has been closed): nothing is
// left to tell or to close.
class ERunAbandoned : public orb::Exception {
public:
    using orb::Exception::Exception;
};

// The device's serial console. Calls come from the run's thread.
class TSerialSide {
public:
    virtual ~TSerialSide() = default;
    // Why the port `name` could not be opened, found without opening it
    // (the checks before a run leave the device's lines alone); empty when
    // nothing is known against it. The open may still fail.
    virtual std::string Check(const std::string& /*name*/) { return {}; }
    // Opens the named port at the device's line settings with RTS and DTR
    // raised. Returns an empty text when the port is open; otherwise the
    // reason for the operator, naming the port, and the port stays closed.
    virtual std::string Open(const std::string& name) = 0;
    // Writes the bytes of one device command line in one write.
    virtual void WriteLine(const std::string& bytes) = 0;
    // Bytes written that have not left the port yet; negative when the port
    // can send nothing more (closed, failed, hung up).
    virtual std::int32_t OutputQueued() = 0;
    // Closes the port; what it still holds for the device is dropped.
    virtual void Close() = 0;
    // Why the port can take nothing more, once its owner has learnt that it
    // hung up or was pulled out (and stopped the run for it); empty
    // otherwise. A stop that such a loss caused ends the run with this
    // error, not as the operator's stop.
    virtual std::string LostReason() { return {}; }
};

// Before the port is closed at the end of a run, the run waits until the
// port's output is empty, at most kDrainLimit, and then kFifoDrain more.
constexpr std::chrono::milliseconds kDrainLimit{1000};
constexpr std::chrono::milliseconds kFifoDrain{15};

enum class TOutcomeKind {
    okComplete,  // the whole script ran: "Operation complete!"
    okFailed,    // the device did not do its part: "Operation Failed!"
    okError,     // an input, the port or the program failed: its message
    okStopped,   // the stop flag ended the run between two steps
};

struct TOutcome {
    TOutcomeKind kind = TOutcomeKind::okError;
    std::string text;    // the first line of the box
    std::string detail;  // a second line, or empty
    int lastStep = 0;    // the last step begun (1 to kStepCount), 0 for none
};

// The operator's side of a run. Calls come from the run's thread.
class TFrontEnd {
public:
    virtual ~TFrontEnd() = default;
    virtual std::string PortName() = 0;
    virtual std::string UserName() = 0;
    virtual std::string Password() = 0;
    virtual std::string Address() = 0;
    // Whether the success text has come in this run's console text, as one
    // piece (TranscriptHasSuccess over the whole transcript, or a
    // TSuccessWatch fed as the text arrives). Asked once, after the wait.
    virtual bool SuccessSeen() = 0;
    // Step `step` of kStepCount begins; `maskedText` is its line as it may
    // be shown (the password masked). Its line is written right after.
    virtual void StepBegun(int step, const std::string& maskedText) = 0;
    virtual void Progress(int position) = 0;
    // The images the run checked at its start (size and SHA-256), once the
    // checks have passed and before the port is opened.
    virtual void ImagesChecked(const std::vector<TImagePrint>& /*prints*/) {}
    // The end of the run, before the port is closed; returns when the
    // operator has taken note (the window: the box has been dismissed and
    // the inputs are enabled again).
    virtual void Outcome(const TOutcome& outcome) = 0;
};

using TSleep = std::function<void(std::uint32_t milliseconds)>;

struct TRunOptions {
    // The fixed waits; empty: the thread sleeps, and wakes early when the
    // stop flag is set.
    TSleep sleep;
    // Set by another thread to end the run: checked before every line and
    // after every wait, so no line is ever cut.
    const std::atomic<bool>* stop = nullptr;
    // The first line of a stopped run's outcome, for the box and the log.
    std::string stoppedText = "Stopped";
    // The folder the TFTP server serves the images from; empty: the
    // working folder.
    std::string imageFolder;
    // The images as the caller holds them to serve (the flasher's, read
    // once); null: read from the image folder when the checks have passed.
    const std::vector<TImagePrint>* imagePrints = nullptr;
    // What the device fetched during this run, fed by the TFTP server; with
    // it, success needs the last image delivered in the second half, and a
    // failure names what is known of why. A delivered image whose bytes are
    // not what the start checked is named in the outcome, and such a run
    // never ends "Operation complete!": it fails. May be null.
    TTransferLedger* transfers = nullptr;
    // Gets the inputs, every line sent and the outcome. May be null.
    TRunLog* log = nullptr;
};

// Sleeps `milliseconds` on the calling thread, waking early once `stop`
// (which may be null) is set; seen within 50 ms.
void SleepUnlessStopped(std::uint32_t milliseconds, const std::atomic<bool>* stop);

// Carries out one run and returns the outcome it reported.
TOutcome RunUpdate(TSerialSide& serial, TFrontEnd& front, const TRunOptions& options = {});

}  // namespace orb::update
