// The one way the program shows a message box: error boxes of the window
// and the outcome boxes of an update run.
//
// ShowMessageBox: UI thread only; a worker reaches it through
// orb::ui::Synchronize. Returns when the operator has dismissed the box; the
// box has no owner and blocks no window meanwhile. ShowNotice: any thread;
// shows the box later on the UI thread and waits for nothing. Tests install
// a hook that records the box and answers at once instead of blocking.
#pragma once

#include <functional>
#include <string>

enum class TMessageIcon {
    miInformation,
    miStop,      // also used for errors
    miQuestion,  // a question with Yes and No (AskYesNo)
};

// The button that dismissed a box; every box but a question has OK alone.
constexpr int kMessageBoxOk = 1;
constexpr int kMessageBoxYes = 6;
constexpr int kMessageBoxNo = 7;

int ShowMessageBox(const std::string& text, const std::string& caption, TMessageIcon icon);

// A question with Yes and No, No the default: true for Yes. UI thread only;
// modal to the application while it waits.
bool AskYesNo(const std::string& text, const std::string& caption);

// A box the program goes on beside, such as a remark that no log is being
// written during a run.
void ShowNotice(const std::string& text, const std::string& caption, TMessageIcon icon);

using TMessageBoxHook =
    std::function<int(const std::string& text, const std::string& caption, TMessageIcon icon)>;

// Replaces the real box while set; an empty hook restores it.
void SetMessageBoxHook(TMessageBoxHook hook);
