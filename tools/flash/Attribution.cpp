#include "tools/flash/Attribution.h"

namespace orb::flash {

bool TTransferAttribution::OpenClaimByOtherUnknown(TDeviceId device) const
{
    for (const auto& [holder, files] : claims_)
        if (holder != device && !files.empty())
            return true;
    return false;
}

bool TTransferAttribution::MayLoad(TDeviceId device) const
{
    std::lock_guard lock(mutex_);
    return addressOf_.count(device) || !OpenClaimByOtherUnknown(device);
}

void TTransferAttribution::LoadLineSent(TDeviceId device, const std::string& file)
{
    std::lock_guard lock(mutex_);
    if (!addressOf_.count(device))
        claims_[device].insert(file);
}

void TTransferAttribution::DeviceEnded(TDeviceId device)
{
    std::lock_guard lock(mutex_);
    claims_.erase(device);
}

TAttribution TTransferAttribution::Request(const std::string& file, const std::string& address)
{
    std::lock_guard lock(mutex_);
    TAttribution result;
    if (auto known = deviceAt_.find(address); known != deviceAt_.end()) {
        result.kind = TAttribution::TKind::akDevice;
        result.device = known->second;
        result.why = "from the device's address " + address;
        return result;
    }
    for (const auto& [holder, files] : claims_)
        if (files.count(file))
            result.candidates.push_back(holder);
    if (result.candidates.size() == 1) {
        const TDeviceId device = result.candidates.front();
        result.kind = TAttribution::TKind::akDevice;
        result.device = device;
        result.why = "the first request from " + address + " after the device's load line for " + file;
        deviceAt_[address] = device;
        addressOf_[device] = address;
        claims_.erase(device);
        return result;
    }
    if (result.candidates.empty()) {
        result.kind = TAttribution::TKind::akStray;
        result.why = "no device of unknown address was loading " + file;
        return result;
    }
    result.kind = TAttribution::TKind::akAmbiguous;
    result.why = "several devices of unknown address were loading " + file + " at once";
    return result;
}

std::optional<std::string> TTransferAttribution::AddressOf(TDeviceId device) const
{
    std::lock_guard lock(mutex_);
    if (auto it = addressOf_.find(device); it != addressOf_.end())
        return it->second;
    return std::nullopt;
}

}  // namespace orb::flash
