// The machine-readable report of a run (--json): one entry per device with
// its outcome, reason, log file and the transfers given to it, every
// transfer that could not be given to a device, with why, and the errors
// that ended the program before anything was sent (exit status 2).
//
// A report is always written once its path has passed CheckReportPath,
// also when the run never began, so that a script never reads an earlier
// run's. Texts keep their UTF-8 as it is (a byte that is not UTF-8 is read
// as Latin-1), and the password is masked in every one of them.
#pragma once

#include "tools/flash/FlashSettings.h"
#include "update/ImagePrint.h"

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
    std::string sha256;            // of the bytes a complete transfer sent; empty otherwise
};

struct TDeviceReport {
    std::string port;
    std::string label;  // from the fleet file; empty: none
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

// `images`: what the run checked at its start (empty when it never began).
std::string JsonReport(const TFlashSettings& settings, const std::vector<TDeviceReport>& devices,
                       const std::vector<TUnattributedTransfer>& unattributed, int exitStatus,
                       const std::vector<std::string>& errors = {},
                       const std::vector<update::TImagePrint>& images = {});

// Empty when a report can be written at `path` (empty: none asked for;
// "-": standard output); otherwise why not, with the system's reason.
// Checked before anything is sent, so that a run never ends without its
// report.
std::string CheckReportPath(const std::string& path);

// Writes `text` to `path` whole: into a temporary file beside it, then
// renamed over it, so that a reader sees the old report or the new one,
// never a part. False with `problem` (the system's reason) when it cannot.
bool WriteReportFile(const std::string& path, const std::string& text, std::string& problem);

}  // namespace orb::flash
