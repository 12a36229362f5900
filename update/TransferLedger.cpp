/*
 * Keeps one run's transfers as a list in request order, behind a single mutex. A request appends a
 * running record stamped with the current phase, and an end report later settles that record in
 * place. Fate and Changes scan the list afresh at each call, so the phase must be set before the
 * requests it covers.
 */
#include "update/TransferLedger.h"

#include <algorithm>

namespace orb::update {
namespace {

// Requested and Completed both build their key here, so an end finds its request only when both
// spell the address alike.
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

void TTransferLedger::SetStartPrints(std::vector<TImagePrint> prints)
{
    std::lock_guard lock(mutex_);
    startPrints_ = std::move(prints);
}

void TTransferLedger::Requested(const std::string& file, const std::string& peerAddress, int peerPort,
                                std::uint64_t bytes, const std::string& sha256)
{
    TTransferRecord record;
    {
        std::lock_guard lock(mutex_);
        records_.push_back(
            {file, Peer(peerAddress, peerPort), bytes, sha256, TTransferResult::trRunning, {}, phase_});
        // Copied under the lock because the callback runs after its release; a handler can then
        // call Records or Fate without deadlocking on the non-recursive mutex.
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
        // Newest first and running only: when a peer's port is used again, its earlier, ended
        // records stay untouched.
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
        // The first match is taken whatever its rank, since the default trRunning (1) would
        // outrank a lone failure (0). Later ones must rank strictly higher, so of two failures the
        // first one's error is kept.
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

std::vector<std::string> TTransferLedger::Changes() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> changes;
    std::vector<std::string> told;  // file and digest, each named once
    for (const TTransferRecord& record : records_) {
        if (record.result != TTransferResult::trDelivered || record.sha256.empty())
            continue;
        for (const TImagePrint& start : startPrints_) {
            if (start.file != record.file || start.sha256 == record.sha256)
                continue;
            // The same digest delivered twice gives one sentence; another differing digest of that
            // file gives a second.
            const std::string key = record.file + " " + record.sha256;
            if (std::find(told.begin(), told.end(), key) != told.end())
                continue;
            told.push_back(key);
            changes.push_back(record.file + " changed during the run: the device received " +
                              ShortDigest(record.sha256) + ", Start checked " + ShortDigest(start.sha256) + ".");
        }
    }
    return changes;
}

}  // namespace orb::update
