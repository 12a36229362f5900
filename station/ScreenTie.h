// The tie between a screen and the workers of its runs: the worker reaches
// the screen and the screen's serial port only through it, and the screen
// cuts it when it goes, after which a worker finds nothing and ends quietly
// (update::ERunAbandoned).
//
// Made by the screen (a window's station session), shared with each worker
// it starts (the last holder releases it).
//
// The port lock (portLock_):
// - Who takes it: a worker, for each call on the port (WithPort); the
//   screen's Cut, while it lets go of the port.
// - Order: this lock first, then the port component's own lock inside it;
//   never the other way round. A worker never waits for the UI thread itself
//   while it holds it.
// - The UI thread never blocks on it: Cut only tries it, and between tries
//   runs the calls queued for the UI thread, because a port call under the
//   lock (Close waiting for its monitor) may wait for the UI thread in turn.
#pragma once

#include "station/DeviceLine.h"
#include "station/RunScreen.h"

#include <atomic>
#include <functional>
#include <mutex>

class TComm;

namespace orb::station {

class TScreenTie : public TPortKeeper {
public:
    TScreenTie(TRunScreen& screen, TComm& port) : screen_(&screen), port_(&port) {}

    // UI thread, from the screen's destructor: no call reaches the screen
    // afterwards, and once it returns no worker touches the port.
    void Cut();

    // Worker thread: runs `call` on the UI thread and waits for it. Raises
    // update::ERunAbandoned once the tie is cut or no UI thread is left.
    void OnScreen(const std::function<void(TRunScreen&)>& call);
    // Worker thread: runs `use` with the port under the port lock.
    void WithPort(const std::function<void(TComm&)>& use) override;

private:
    TRunScreen* screen_;  // UI thread only
    std::mutex portLock_;
    TComm* port_;  // under portLock_
};

}  // namespace orb::station
