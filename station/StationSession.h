// One window's runs beneath its screen: on top of the port's run session
// (RunSession.h: the line settings, the lost-port rule, the console intake,
// the records and the stop flag, as a flasher's device has them too), the
// TFTP server's start and what it hands out, the screen tie, the log
// writer, the pane's backlog, the checks Start makes before a worker goes,
// the run's caption (step and time left), the box each outcome gets, and
// the stop the operator asks for by closing the window. Both windows draw
// through it; each keeps only its controls, its layout and its toolkit's
// calls.
//
// Made by the window on the UI thread once its controls and components
// exist; every call is the UI thread's. The destructor cuts the tie first: a worker still running
// then finds the window gone and ends quietly.
#pragma once

#include "station/ConsoleIntake.h"
#include "station/RunScreen.h"
#include "station/RunSession.h"
#include "station/RunWorker.h"
#include "station/ServingRule.h"
#include "update/Preflight.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TComm;
class TIdTrivialFTPServer;

namespace orb::station {

class TLogWriter;
class TRunRecords;
class TScreenTie;

// What the session asks of a window. UI thread, unless said otherwise.
class TSessionScreen {
public:
    virtual ~TSessionScreen() = default;

    // The window's caption (and with it the taskbar's entry).
    virtual void ShowCaption(const std::string& text) = 0;
    virtual void ShowProgress(int position) = 0;
    // Start, Exit, both lists and both edit boxes.
    virtual void EnableInputs(bool enabled) = 0;

    // The console pane: the device's text at its very end (one byte a
    // character, '\n' line ends); the program's own lines at its end (the
    // system's 8-bit text, each ended by '\n'); all of it emptied; all of it
    // read back ('\n' line ends, the device's text one byte a character);
    // whether it is shown; whether `line` fits its width unbroken.
    virtual void PaneAppend(std::string_view text) = 0;
    virtual void PaneNote(const std::string& lines) = 0;
    virtual void PaneClear() = 0;
    virtual std::string PaneText() = 0;
    virtual bool PaneShown() = 0;
    virtual bool PaneFits(std::string_view line) = 0;
    // Calls the session's MoveToPane `afterMs` from now, and at any rate
    // once the toolkit has drawn and handled its input.
    virtual void PaneLater(int afterMs) = 0;

    // A box that returns once dismissed; the window stays usable meanwhile.
    virtual void ShowBox(const std::string& text, const std::string& caption, bool stopIcon) = 0;
    // Yes or No, No the default: true for Yes.
    virtual bool Ask(const std::string& question, const std::string& caption) = 0;
    // Closes the window once the current handler has returned.
    virtual void CloseLater() = 0;
};

struct TSessionSetup {
    // The UDP port the server listens on.
    int tftpPort = 69;
    // Captions: the application title (error boxes, notices, the stop
    // question) and the boxes of a run that ended complete or failed.
    std::string title;
    std::string completeCaption;
    std::string failedCaption;
    // A box shown later on the UI thread, without waiting: any thread, also
    // once the window has gone (a log's problem found by the log writer).
    std::function<void(const std::string& text, const std::string& caption)> notice;
    // The working folder as the window's own text names it; empty:
    // std::filesystem's.
    std::function<std::string()> folder;
    // The waits of a run that Start begins; empty: the real ones.
    std::function<update::TSleep()> sleep;
    // The worker of each run; empty: a plain TRunWorker.
    std::function<std::unique_ptr<TRunWorker>(std::shared_ptr<TScreenTie>, std::shared_ptr<TRunRecords>,
                                              TRunSettings)>
        newWorker;
};

// "<caption> - step 4 of 13, 1:12 left": the step under way and what the
// script's fixed waits still take after `elapsedInStep` of it; the caption
// alone before the first step.
std::string RunCaption(const std::string& caption, int step, std::chrono::milliseconds elapsedInStep);

// The last whole line of `transcript` that holds more than blanks (a
// prompt after it left aside), or else the prompt; trimmed, cut at 80
// characters; empty when there is none.
std::string LastConsoleLine(std::string_view transcript);

class TStationSession : public TRunScreen {
public:
    // Starts serving on the setup's port: raises orb::Exception with the
    // front ends' text (StartTftpServer) when the port is refused.
    TStationSession(TSessionScreen& screen, TComm& port, TIdTrivialFTPServer& server, TSessionSetup setup);
    ~TStationSession() override;
    TStationSession(const TStationSession&) = delete;
    // The window goes: no run reaches it or its port afterwards. The window
    // calls it before its components go, and releases the session after
    // them (the server's hooks and the port's notifications use it).
    void Cut();
    TStationSession& operator=(const TStationSession&) = delete;

    // What FormCreate found: the described caption, this PC's addresses and
    // the machine's serial ports (the address warnings rest on them).
    void SetCaption(const std::string& caption);
    void SetLocalAddresses(std::vector<std::string> addresses) { localAddresses_ = std::move(addresses); }
    void SetSerialPorts(std::vector<std::string> ports) { serialPorts_ = std::move(ports); }

    // Start: the inputs as the window holds them now, copied for the run.
    // A worker that cannot start raises, and the window stays idle.
    void Start(const update::TRunInputs& inputs);
    bool Running() const { return running_; }

    // The window is asked to close. True: it may close now. During a run
    // the operator is asked whether to stop it; confirmed, the run ends
    // before its next line and the window closes after the run's box.
    bool MayClose();

    // The port's notification: everything waiting is taken.
    void TakeConsole();
    // The pane has just been shown: what waited for it goes in, in slices.
    void MoveToPane();
    // Everything the pane holds of the console, and what waits for it; the
    // window's own lines at the top left out.
    std::string ConsoleTranscript();
    // The lines of the window's own at the top of the pane.
    std::size_t PaneHeaderLines() const { return headerLines_; }
    std::size_t PendingLength() const { return backlog_.Pending().size(); }
    // Empties the pane and what waits for it, as Start does.
    void ClearConsole();
    // At the top of an empty pane: where the server finds the images, the
    // folder whole, broken only between its names where the pane is narrow.
    void ShowServedFrom();

    // The records of the latest run; null before the first.
    std::shared_ptr<TRunRecords> Records() const { return run_.Records(); }

    // The run's screen (station/RunScreen.h), reached by the worker through
    // the tie on the UI thread.
    std::string PortName() override { return inputs_.port; }
    std::string UserName() override { return inputs_.user; }
    std::string Password() override { return inputs_.password; }
    std::string Address() override { return inputs_.address; }
    std::string Transcript() override { return ConsoleTranscript(); }
    bool SuccessSeen() override;
    void StepBegun(int step) override;
    void Waited(std::uint32_t milliseconds) override;
    void Progress(int position) override;
    void ImagesChecked(const std::string& lines) override;
    void RunEnded(const update::TOutcome& outcome, const std::string& text) override;

private:
    void TellRefusal(const std::string& line);
    void Warn(const std::string& text);
    std::string EndText(const update::TOutcome& outcome, const std::string& text);
    void ShowRunCaption();

    TSessionScreen& screen_;
    TSessionSetup setup_;
    std::vector<std::string> localAddresses_;
    std::vector<std::string> serialPorts_;
    std::string caption_;
    update::TRunInputs inputs_;
    bool running_ = false;
    int step_ = 0;
    std::chrono::milliseconds inStep_{0};
    TPaneBacklog backlog_;
    std::size_t headerLines_ = 0;
    std::size_t deviceFrom_ = 0;  // where the device's text begins in the transcript
    bool closeAfterRun_ = false;
    std::shared_ptr<TLogWriter> logWriter_;
    TServingRule servingRule_;
    std::shared_ptr<TScreenTie> tie_;
    TRunSession run_;
};

}  // namespace orb::station
