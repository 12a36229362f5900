#include "tools/flash/Report.h"

#include "update/UpdateScript.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orb::flash {

namespace {

// Texts from the device or the system may hold any byte; JSON wants UTF-8.
std::string Latin1ToUtf8(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::string JsonReport(const TFlashSettings& settings, const std::vector<TDeviceReport>& devices,
                       const std::vector<TUnattributedTransfer>& unattributed, int exitStatus)
{
    using nlohmann::json;
    json report;
    report["exit_status"] = exitStatus;
    report["address"] = Latin1ToUtf8(settings.address);
    report["images"] = Latin1ToUtf8(settings.imagesDir);
    report["tftp_port"] = settings.tftpPort;
    report["steps"] = update::kStepCount;
    json list = json::array();
    for (const TDeviceReport& d : devices) {
        json device;
        device["port"] = Latin1ToUtf8(d.port);
        device["outcome"] = d.outcome;
        device["reason"] = Latin1ToUtf8(d.reason);
        device["log"] = d.logFile.empty() ? json(nullptr) : json(Latin1ToUtf8(d.logFile));
        device["last_step"] = d.lastStep;
        device["address"] = d.address.empty() ? json(nullptr) : json(d.address);
        json transfers = json::array();
        for (const TTransferReport& t : d.transfers)
            transfers.push_back({{"file", Latin1ToUtf8(t.file)},
                                 {"peer", t.peer},
                                 {"bytes", t.bytes},
                                 {"finished", t.finished},
                                 {"complete", t.complete},
                                 {"error", t.error.empty() ? json(nullptr) : json(Latin1ToUtf8(t.error))},
                                 {"attributed_by", Latin1ToUtf8(t.attributedBy)},
                                 {"start_ms", t.startMs},
                                 {"duration_ms", t.durationMs}});
        device["transfers"] = transfers;
        list.push_back(device);
    }
    report["devices"] = list;
    json others = json::array();
    for (const TUnattributedTransfer& t : unattributed) {
        json candidates = json::array();
        for (const std::string& c : t.candidates)
            candidates.push_back(Latin1ToUtf8(c));
        others.push_back({{"file", Latin1ToUtf8(t.file)},
                          {"peer", t.peer},
                          {"why", Latin1ToUtf8(t.why)},
                          {"candidates", candidates}});
    }
    report["unattributed_transfers"] = others;
    return report.dump(2) + "\n";
}

bool WriteJsonReport(const std::string& path, const TFlashSettings& settings,
                     const std::vector<TDeviceReport>& devices,
                     const std::vector<TUnattributedTransfer>& unattributed, int exitStatus,
                     std::string& problem)
{
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) {
        problem = std::strerror(errno);
        return false;
    }
    out << JsonReport(settings, devices, unattributed, exitStatus);
    out.flush();
    if (!out) {
        problem = "write failed";
        return false;
    }
    return true;
}

}  // namespace orb::flash
