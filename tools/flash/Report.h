// The machine-readable report of a run (--json): one entry per device with
// its outcome, reason, log file and the transfers given to it, and every
// transfer that could not be given to a device, with why.
#pragma once

#include "tools/flash/FlashSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orb::flash {

struct TTransferReport {
    std::string file;
    std::string peer;
    std::int64_t bytes = 0;
    bool finished = false;
    bool complete = false;  // the last block was acknowledged
    std::string error;      // why a finished, incomplete transfer failed, where known
    std::string attributedBy;
    std::int64_t startMs = 0;      // from the start of the run
    std::int64_t durationMs = -1;  // -1: not finished
};

struct TDeviceReport {
    std::string port;
    std::string outcome;  // "succeeded", "failed", "stopped"
    std::string reason;
    std::string logFile;  // empty: no log was written
    int lastStep = 0;
    std::string address;  // learned from its first request; empty if none
    std::vector<TTransferReport> transfers;
};

struct TUnattributedTransfer {
    std::string file;
    std::string peer;
    std::string why;
    std::vector<std::string> candidates;  // ports it could have been
};

std::string JsonReport(const TFlashSettings& settings, const std::vector<TDeviceReport>& devices,
                       const std::vector<TUnattributedTransfer>& unattributed, int exitStatus);

// Writes JsonReport to `path`; false with `problem` set when it cannot.
bool WriteJsonReport(const std::string& path, const TFlashSettings& settings,
                     const std::vector<TDeviceReport>& devices,
                     const std::vector<TUnattributedTransfer>& unattributed, int exitStatus,
                     std::string& problem);

}  // namespace orb::flash
