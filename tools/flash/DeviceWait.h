// The fleet's test hook type, apart from the fleet, so that a device's run
// needs no more of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orb::flash {

// What one wait of a device's script sees (TFleet::Wait), on that device's
// worker thread.
struct TDeviceWait {
    std::string port;
    std::uint32_t milliseconds = 0;  // the script's wait
    const std::atomic<bool>* stop = nullptr;  // set when the device is to stop
    // Whether its console has shown the success text so far (the console
    // text itself is not kept).
    std::function<bool()> successSeen;
    // `file` was delivered to this device, or was requested and every
    // transfer of it has ended (a device that repeats its request before the
    // first answer comes gets a transfer for each; the one it takes counts).
    std::function<bool(const std::string& file)> transferEnded;
    // A transfer given to this device has not ended yet.
    std::function<bool()> transferRunning;
};

}  // namespace orb::flash
