// Waits for something another thread brings about, bounded so that a fault
// fails the test rather than hanging it. The bounds are wide: they end a
// wait that will never succeed, and are no measure of speed. Tests only.
#pragma once

#include "platform/Thread.h"

#include <chrono>
#include <thread>

namespace orb::test {

// True as soon as `pred` holds, false when it still does not after `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The same on the UI thread, which runs what other threads hand it while it
// waits.
template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return pred();
        ui::ProcessPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orb::test
