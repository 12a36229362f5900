// Lets Qt's event loop run the calls that other threads hand to the UI
// thread (orb::ui::Synchronize).
//
// Create one on the UI thread after the QApplication and before any worker
// starts; destroy it after the event loop has ended and the window is gone.
// Its destructor aborts calls still waiting, so no worker blocks for ever.
#pragma once

#include <memory>

class QtUiLoop {
public:
    QtUiLoop();
    ~QtUiLoop();

    QtUiLoop(const QtUiLoop&) = delete;
    QtUiLoop& operator=(const QtUiLoop&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};
