/*
 * Matches TFTP read requests to devices with a few maps under one mutex. A load line puts a claim
 * into claims_, and Request turns a fitting claim into an entry in deviceAt_ and addressOf_, after
 * which the address alone decides. Public methods take the lock, and the ones ending in Locked
 * expect it to be held, because std::mutex must not be locked twice by one thread.
 */
#include "tools/flash/Attribution.h"

namespace orb::flash {

void TTransferAttribution::Know(TDeviceId device, const std::string& address, bool presumed)
{
    std::lock_guard lock(mutex_);
    deviceAt_[address] = device;
    addressOf_[device] = address;
    // Only a presumed address gets an entry here. Later code relies on the difference between no
    // entry, true (presumed) and false (confirmed by a request).
    if (presumed)
        presumed_[device] = true;
}

bool TTransferAttribution::MayLoad(TDeviceId device, TTime now) const
{
    std::lock_guard lock(mutex_);
    return MayLoadLocked(device, now);
}

void TTransferAttribution::LoadLineSent(TDeviceId device, const std::string& file, TTime now)
{
    std::lock_guard lock(mutex_);
    LoadLineSentLocked(device, file, now);
}

bool TTransferAttribution::TryLoad(TDeviceId device, const std::string& file, TTime now)
{
    std::lock_guard lock(mutex_);
    if (!MayLoadLocked(device, now))
        return false;
    LoadLineSentLocked(device, file, now);
    return true;
}

bool TTransferAttribution::MayLoadLocked(TDeviceId device, TTime now) const
{
    // Holds for a presumed address too, so such a device never waits.
    if (addressOf_.count(device))
        return true;
    for (const auto& [holder, files] : claims_)
        for (const auto& [file, since] : files)
            if (holder != device && !presumed_.count(holder) && now - since <= freshFor_)
                return false;
    return true;
}

void TTransferAttribution::LoadLineSentLocked(TDeviceId device, const std::string& file, TTime now)
{
    const auto presumed = presumed_.find(device);
    loaded_[device] = true;
    // A device with a sure or confirmed address needs no claim, since Request finds it by address.
    // Keeping the first time means that repeated load lines cannot hold the others back for
    // longer.
    if (!addressOf_.count(device) || (presumed != presumed_.end() && presumed->second))
        claims_[device].emplace(file, now);  // a second line keeps the first time
}

void TTransferAttribution::DeviceEnded(TDeviceId device)
{
    std::lock_guard lock(mutex_);
    // Only the claims go; the address and the flags stay, so AddressOf, Learned and Unconfirmed
    // still answer after the run.
    claims_.erase(device);
}

TAttribution TTransferAttribution::Request(const std::string& file, const std::string& address, TTime now)
{
    std::lock_guard lock(mutex_);
    TAttribution result;
    // A known address settles the matter without a look at the file name or the claims.
    if (auto known = deviceAt_.find(address); known != deviceAt_.end()) {
        result.kind = TAttribution::TKind::akDevice;
        result.device = known->second;
        result.why = "from the device's address " + address;
        if (auto presumed = presumed_.find(result.device); presumed != presumed_.end() && presumed->second) {
            // Set to false rather than erased: the address is now confirmed, and later load lines
            // of this device open no more claims.
            presumed->second = false;
            learned_[result.device] = true;
            claims_.erase(result.device);
        }
        return result;
    }
    // A device of unknown address first; a presumed address is taken to be
    // right until nothing else fits.
    bool late = false;
    std::vector<TDeviceId> presumedCandidates;
    for (const auto& [holder, files] : claims_)
        if (auto claim = files.find(file); claim != files.end()) {
            if (presumed_.count(holder)) {
                presumedCandidates.push_back(holder);
                continue;
            }
            result.candidates.push_back(holder);
            // Each candidate overwrites this, which does no harm: it is read only when there is
            // exactly one.
            late = now - claim->second > freshFor_;
        }
    std::string unlearned;
    // Say device 1 has no address, device 2 a presumed one, and both claim the same file. The
    // first request from a new address goes to device 1; a second, from another new address, finds
    // only device 2 and replaces its address.
    if (result.candidates.empty() && presumedCandidates.size() == 1) {
        result.candidates = presumedCandidates;
        // Copied before addressOf_ is overwritten below; being non-empty, it also marks this case.
        unlearned = addressOf_[presumedCandidates.front()];
    }
    if (result.candidates.size() == 1) {
        const TDeviceId device = result.candidates.front();
        result.candidates.clear();
        result.kind = TAttribution::TKind::akDevice;
        result.device = device;
        if (!unlearned.empty()) {
            result.why = "the only device loading " + file + " whose address was not confirmed; the address " +
                         unlearned + " learned in an earlier run was wrong";
            result.unlearned = unlearned;
            // The old address must go from deviceAt_, or a later request from it would still be
            // given to this device.
            deviceAt_.erase(unlearned);
            presumed_.erase(device);
        } else
            result.why = late ? "the only device of unknown address loading " + file + " (a late request from " +
                                    address + ")"
                              : "the first request from " + address + " after the device's load line for " + file;
        deviceAt_[address] = device;
        addressOf_[device] = address;
        learned_[device] = true;
        // Claims on other files go too, as the address now identifies the device. Devices waiting
        // in MayLoad are released at once instead of after freshFor_.
        claims_.erase(device);
        return result;
    }
    // A single presumed candidate was settled above, so this list is either empty, which means
    // stray, or has at least two entries. Neither outcome changes any map, so the claims stay open
    // for the next request.
    if (result.candidates.empty())
        result.candidates = presumedCandidates;
    if (result.candidates.empty()) {
        result.kind = TAttribution::TKind::akStray;
        result.why = "no device of unknown address was loading " + file;
        return result;
    }
    result.kind = TAttribution::TKind::akAmbiguous;
    result.why = "several devices of unknown address were loading " + file + " at once";
    return result;
}

// Also returns an address that came from Know, presumed or not; Learned tells whether a request
// has shown it.
std::optional<std::string> TTransferAttribution::AddressOf(TDeviceId device) const
{
    std::lock_guard lock(mutex_);
    if (auto it = addressOf_.find(device); it != addressOf_.end())
        return it->second;
    return std::nullopt;
}

}  // namespace orb::flash

namespace orb::flash {

bool TTransferAttribution::Unconfirmed(TDeviceId device) const
{
    std::lock_guard lock(mutex_);
    auto presumed = presumed_.find(device);
    // presumed_ is tested by value because a confirmed device keeps an entry holding false;
    // loaded_ only ever holds true, so being present is enough.
    return presumed != presumed_.end() && presumed->second && loaded_.count(device);
}

bool TTransferAttribution::Learned(TDeviceId device) const
{
    std::lock_guard lock(mutex_);
    return learned_.count(device) > 0;
}

}  // namespace orb::flash
