// Which device each TFTP transfer belongs to, when one server serves many.
//
// A read request carries only a file name and its sender's address and
// port; the devices fetch the same two names. A device is known by the
// address it fetches from, and that address is learned from the request that
// follows the device's own load line:
// - a device whose address is not known yet holds a claim on the file of its
//   load line from the moment the line goes out (LoadLineSent) until a
//   request for that file arrives from an address nobody is known by; that
//   request is the device's, and its address becomes the device's;
// - a request from a known address is the device's of that address;
// - so that a new address is never shared out by guess, a device whose
//   address is not known waits before its load line while another such
//   device holds a fresh claim (MayLoad): starts are staggered by the time a
//   device takes to send its request, typically well under a second;
// - a claim holds the others back for `freshFor` after its load line at
//   most: a device that has not sent its request by then (it may never)
//   must not stop the rest. Its claim stays open all the same, so a request
//   from a new address that either of two open claims could have sent is
//   ambiguous: it is reported with both names instead of being given to one
//   of them by a guess about timing.
// - a device whose address is given before the run (Know: a fleet file, or
//   an earlier run) is no part of that queue: it loads at once. An address
//   learned earlier is only presumed until a request from it comes: when a
//   request from a new address fits no device of unknown address but only
//   one such presumed device's load line, the presumed address was wrong;
//   the request is that device's, and its new address replaces the old.
// Devices are taken to fetch from an address of their own, as on any network
// (two devices with one address could not both be reached). A request from
// an unknown address that no open claim fits is reported as stray.
//
// Pure bookkeeping, times given by the caller: any thread; one mutex inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orb::flash {

using TDeviceId = int;

struct TAttribution {
    enum class TKind {
        akDevice,     // the transfer is `device`'s
        akAmbiguous,  // one of `candidates`; the report says so
        akStray,      // no device was loading this file from a new address
    } kind = TKind::akStray;
    TDeviceId device = -1;
    std::vector<TDeviceId> candidates;
    std::string why;  // for the report, in words
    std::string unlearned;  // the presumed address this request proved wrong, if any
};

class TTransferAttribution {
public:
    using TTime = std::chrono::steady_clock::time_point;

    explicit TTransferAttribution(std::chrono::milliseconds freshFor) : freshFor_(freshFor) {}

    // Before the run: `device` fetches from `address`, for sure (a fleet
    // file) or presumed (learned in an earlier run).
    void Know(TDeviceId device, const std::string& address, bool presumed);

    // The device may send a load line now: its address is known, or no
    // other device of unknown address holds a fresh claim.
    bool MayLoad(TDeviceId device, TTime now) const;
    // Its load line for `file` has gone out.
    void LoadLineSent(TDeviceId device, const std::string& file, TTime now);
    // MayLoad and, if so, LoadLineSent in one step: two devices that ask at
    // once must not both be let go.
    bool TryLoad(TDeviceId device, const std::string& file, TTime now);
    // The device's run has ended: its open claims lapse.
    void DeviceEnded(TDeviceId device);

    // A read request for `file` from `address` (dotted IPv4) arrived.
    TAttribution Request(const std::string& file, const std::string& address, TTime now);

    // The address learned for the device, if any.
    std::optional<std::string> AddressOf(TDeviceId device) const;
    // Its address was presumed, a load line went out, and no request has
    // come from that address (nor from another that proved it wrong).
    bool Unconfirmed(TDeviceId device) const;
    // Its address came from a request (not from Know alone, unless confirmed).
    bool Learned(TDeviceId device) const;

private:
    bool MayLoadLocked(TDeviceId device, TTime now) const;
    void LoadLineSentLocked(TDeviceId device, const std::string& file, TTime now);

    const std::chrono::milliseconds freshFor_;
    mutable std::mutex mutex_;
    std::map<std::string, TDeviceId> deviceAt_;   // learned address -> device
    std::map<TDeviceId, std::string> addressOf_;  // the inverse
    // Open claims of devices of unknown or presumed address: file -> its
    // first load line.
    std::map<TDeviceId, std::map<std::string, TTime>> claims_;
    std::map<TDeviceId, bool> presumed_;  // given by Know; true until confirmed
    std::map<TDeviceId, bool> learned_;   // an address that a request showed
    std::map<TDeviceId, bool> loaded_;    // a load line went out
};

}  // namespace orb::flash
