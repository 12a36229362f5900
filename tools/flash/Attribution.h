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
//   device holds an open claim (MayLoad): starts are staggered by the time a
//   device takes to send its request, typically well under a second. The
//   wait is bounded by the caller; after it two claims may be open at once,
//   and a request that either could have sent is then reported as
//   ambiguous, naming both, instead of being given to one of them.
// Devices are taken to fetch from an address of their own, as on any network
// (two devices with one address could not both be reached). A request from
// an unknown address that no open claim fits is reported as stray.
//
// Pure bookkeeping, no time: callers on any thread; one mutex inside.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
};

class TTransferAttribution {
public:
    // The device may send a load line now: its address is known, or no
    // other device of unknown address holds an open claim.
    bool MayLoad(TDeviceId device) const;
    // Its load line for `file` has gone out.
    void LoadLineSent(TDeviceId device, const std::string& file);
    // The device's run has ended: its open claims lapse.
    void DeviceEnded(TDeviceId device);

    // A read request for `file` from `address` (dotted IPv4) arrived.
    TAttribution Request(const std::string& file, const std::string& address);

    // The address learned for the device, if any.
    std::optional<std::string> AddressOf(TDeviceId device) const;

private:
    bool OpenClaimByOtherUnknown(TDeviceId device) const;

    mutable std::mutex mutex_;
    std::map<std::string, TDeviceId> deviceAt_;   // learned address -> device
    std::map<TDeviceId, std::string> addressOf_;  // the inverse
    std::map<TDeviceId, std::set<std::string>> claims_;  // open claims of unknown devices
};

}  // namespace orb::flash
