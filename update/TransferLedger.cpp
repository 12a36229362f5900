#include "update/TransferLedger.h"

namespace orb::update {
namespace {

std::string Peer(const std::string& address, int port)
{
    return address + ":" + std::to_string(port);
}

// Delivered beats running beats failed.
int Rank(TTransferResult result)
{
    switch (result) {
    case TTransferResult::trDelivered:
        return 2;
    case TTransferResult::trRunning:
        return 1;
    case TTransferResult::trFailed:
        return 0;
    }
    return 0;
}

}  // namespace

void TTransferLedger::SetPhase(TRunPhase phase)
{
    std::lock_guard lock(mutex_);
    phase_ = phase;
}

void TTransferLedger::Requested(const std::string& file, const std::string& peerAddress, int peerPort,
                                std::uint64_t bytes)
{
    TTransferRecord record;
    {
        std::lock_guard lock(mutex_);
        records_.push_back({file, Peer(peerAddress, peerPort), bytes, TTransferResult::trRunning, {}, phase_});
        record = records_.back();
    }
    if (OnChange)
        OnChange(record);
}

void TTransferLedger::Completed(const std::string& peerAddress, int peerPort, bool success,
                                const std::string& error)
{
    const std::string peer = Peer(peerAddress, peerPort);
    TTransferRecord record;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.rbegin();
        while (it != records_.rend() && !(it->peer == peer && it->result == TTransferResult::trRunning))
            ++it;
        if (it == records_.rend())
            return;
        it->result = success ? TTransferResult::trDelivered : TTransferResult::trFailed;
        it->error = success ? std::string() : error;
        record = *it;
    }
    if (OnChange)
        OnChange(record);
}

TImageFate TTransferLedger::Fate(const std::string& file, TRunPhase phase) const
{
    std::lock_guard lock(mutex_);
    TImageFate fate;
    for (const TTransferRecord& record : records_) {
        if (record.file != file || record.phase != phase)
            continue;
        if (!fate.requested || Rank(record.result) > Rank(fate.result)) {
            fate.result = record.result;
            fate.error = record.error;
        }
        fate.requested = true;
    }
    return fate;
}

std::vector<TTransferRecord> TTransferLedger::Records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

}  // namespace orb::update
