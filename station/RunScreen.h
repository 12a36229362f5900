// What a run needs of the screen the operator sees: a window's station
// session (StationSession.h) implements it for the window, and the run's
// worker (TRunWorker with TScreenTie) calls it. Toolkit-free: texts are 8-bit, one
// byte per character, as the device reads them.
//
// Threads: every call is made on the UI thread, while the worker waits for
// it (orb::ui::Synchronize), so a screen touches its controls directly and
// never locks. No call comes after the screen has cut its tie
// (TScreenTie::Cut, on the UI thread, from its destructor).
#pragma once

#include "update/UpdateProcedure.h"

#include <cstdint>
#include <string>

namespace orb::station {

class TRunScreen {
public:
    virtual ~TRunScreen() = default;

    // The operator's inputs, each read when the step that needs it runs
    // (unless the worker was given them at its start).
    virtual std::string PortName() = 0;
    virtual std::string UserName() = 0;
    virtual std::string Password() = 0;
    virtual std::string Address() = 0;
    // The whole console transcript of this run, as the pane holds it.
    virtual std::string Transcript() = 0;
    // The success test: the success text in the transcript. A screen that
    // masks the password in its pane also looks at what the device sent
    // before masking.
    virtual bool SuccessSeen() { return update::TranscriptHasSuccess(Transcript()); }
    // Step `step` of the script begins (its line is written right after).
    virtual void StepBegun(int /*step*/) {}
    // `milliseconds` more of the step's fixed wait have passed.
    virtual void Waited(std::uint32_t /*milliseconds*/) {}
    // The progress bar's new position, 0 to 100.
    virtual void Progress(int position) = 0;
    // The pane's first lines of a run: the images Start checked (size and
    // SHA-256), one line each, each ended by a line feed as the console
    // text reaches the pane.
    virtual void ImagesChecked(const std::string& /*lines*/) {}
    // The run's end, before its port is closed. `text` is what to tell the
    // operator (the outcome, its reason, the log's file). Returns once the
    // operator has taken note (a box dismissed: the UI thread goes on with
    // other calls meanwhile) and the screen is ready for the next run.
    virtual void RunEnded(const update::TOutcome& outcome, const std::string& text) = 0;
};

}  // namespace orb::station
