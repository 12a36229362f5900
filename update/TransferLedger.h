// Which images a device fetched during one run, and how each transfer
// ended: what the outcome of a run rests on.
//
// The TFTP server's hooks feed it (a request when it is taken, its end when
// the transfer reports it); the run reads it. Requests and ends are matched
// by the peer's address and port, which belong to one transfer. Any thread;
// calls are serialised inside.
#pragma once

#include "update/ImagePrint.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orb::update {

// The part of a run in which a request came.
enum class TRunPhase {
    rpBefore,      // before the first line
    rpFirstHalf,   // from the first line to the success test
    rpSecondHalf,  // after the success test
};

enum class TTransferResult {
    trRunning,    // requested, no end reported yet
    trDelivered,  // the last block was acknowledged
    trFailed,     // ended without the last block acknowledged
};

struct TTransferRecord {
    std::string file;
    std::string peer;         // "address:port"
    std::uint64_t bytes = 0;  // the file's size when it was requested
    // SHA-256 of the bytes this transfer serves (taken from exactly what it
    // sends); empty when not known.
    std::string sha256;
    TTransferResult result = TTransferResult::trRunning;
    std::string error;        // how a failed transfer ended, where known
    TRunPhase phase = TRunPhase::rpBefore;
};

// What became of one image in one phase; the best of its transfers counts.
struct TImageFate {
    bool requested = false;
    TTransferResult result = TTransferResult::trRunning;  // when requested
    std::string error;
};

class TTransferLedger {
public:
    void SetPhase(TRunPhase phase);

    // The images as the run's start found them; a delivered transfer whose
    // bytes differ from its image's print is a change (Changes).
    void SetStartPrints(std::vector<TImagePrint> prints);

    void Requested(const std::string& file, const std::string& peerAddress, int peerPort,
                   std::uint64_t bytes, const std::string& sha256 = {});
    // The end of the latest running transfer with this peer; an end that
    // matches no request is ignored.
    void Completed(const std::string& peerAddress, int peerPort, bool success,
                   const std::string& error = {});

    TImageFate Fate(const std::string& file, TRunPhase phase) const;
    std::vector<TTransferRecord> Records() const;
    // One sentence per image and content delivered that is not what the
    // start found: "1.dat changed during the run: the device received
    // 3a7f..., Start checked 91c0...". Empty when every delivery matched.
    std::vector<std::string> Changes() const;

    // Called with every new or ended record, on the thread that fed it,
    // outside the ledger's lock. Set before the ledger is fed.
    std::function<void(const TTransferRecord&)> OnChange;

private:
    mutable std::mutex mutex_;
    TRunPhase phase_ = TRunPhase::rpBefore;
    std::vector<TTransferRecord> records_;
    std::vector<TImagePrint> startPrints_;
};

}  // namespace orb::update
