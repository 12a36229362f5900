/*
 * Turns a run's results into JSON text and puts it on disk whole. JsonReport passes free text
 * through the password mask and then AsUtf8, because the JSON library refuses to write strings
 * that are not UTF-8. CheckReportPath tries out beforehand the same temporary name that
 * WriteReportFile later fills and renames over the target. None of these functions keeps state
 * between calls.
 */
#include "tools/flash/Report.h"

#include "platform/AppendFile.h"
#include "update/SecretMask.h"
#include "update/UpdateScript.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace orb::flash {

namespace {

// The length of the UTF-8 sequence at `at`, 0 when none begins there.
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    // The lead byte gives the length. 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could
    // only begin overlong forms, and leads above 0xF4 lie beyond Unicode, so all of these give 0.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    // A single byte at the end of the text has no second one and stands in for itself. The tests
    // below are not affected: their four leads have passed the length check, so a second byte is
    // there. Example: 0xED 0xA0 0x80 would be the surrogate U+D800 and gives 0.
    const unsigned char second = static_cast<unsigned char>(text[at + 1 < text.size() ? at + 1 : at]);
    // Overlong forms, UTF-16 surrogates, beyond U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

// Names and texts are bytes: UTF-8 ones (a path of today's systems) stay as
// they are, so that the report's log path names the file; any other byte is
// taken as Latin-1, since JSON wants UTF-8.
std::string AsUtf8(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t length = Utf8Length(text, at)) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        // Two bytes carry the Latin-1 character: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
        // 0xA9. Only one input byte is used up, so the next one is tried as UTF-8 again.
        const unsigned char c = static_cast<unsigned char>(text[at++]);
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

std::string SystemReason()
{
    // errno holds the failure only until another library call changes it, so call this straight
    // after the call that failed.
    return std::strerror(errno);
}

}  // namespace

std::string JsonReport(const TFlashSettings& settings, const std::vector<TDeviceReport>& devices,
                       const std::vector<TUnattributedTransfer>& unattributed, int exitStatus,
                       const std::vector<std::string>& errors, const std::vector<update::TImagePrint>& images)
{
    using nlohmann::json;
    const update::TSecretMask mask(settings.password);
    // Masked before the conversion: AsUtf8 can turn a password byte such as 0xE9 into two, and the
    // password would no longer be found.
    const auto Text = [&](const std::string& text) { return AsUtf8(mask.Whole(text)); };
    json report;
    report["exit_status"] = exitStatus;
    report["address"] = Text(settings.address);
    report["images"] = Text(settings.imagesDir);
    report["tftp_port"] = settings.tftpPort;
    report["steps"] = update::kStepCount;
    // Made as an array at once, like the lists below, so that an empty one is written as [] and
    // not as null.
    json checked = json::array();
    for (const update::TImagePrint& print : images)
        checked.push_back({{"file", Text(print.file)}, {"bytes", print.size}, {"sha256", print.sha256}});
    report["image_files"] = checked;
    json list = json::array();
    for (const TDeviceReport& d : devices) {
        json device;
        device["port"] = Text(d.port);
        device["label"] = d.label.empty() ? json(nullptr) : json(Text(d.label));
        device["outcome"] = d.outcome;
        device["reason"] = Text(d.reason);
        device["log"] = d.logFile.empty() ? json(nullptr) : json(Text(d.logFile));
        device["last_step"] = d.lastStep;
        device["address"] = d.address.empty() ? json(nullptr) : json(Text(d.address));
        json transfers = json::array();
        for (const TTransferReport& t : d.transfers)
            transfers.push_back({{"file", Text(t.file)},
                                 {"peer", Text(t.peer)},
                                 {"bytes", t.bytes},
                                 {"finished", t.finished},
                                 {"complete", t.complete},
                                 {"error", t.error.empty() ? json(nullptr) : json(Text(t.error))},
                                 {"attributed_by", Text(t.attributedBy)},
                                 {"start_ms", t.startMs},
                                 {"duration_ms", t.durationMs},
                                 {"sha256", t.sha256.empty() ? json(nullptr) : json(t.sha256)}});
        device["transfers"] = transfers;
        list.push_back(device);
    }
    report["devices"] = list;
    json others = json::array();
    for (const TUnattributedTransfer& t : unattributed) {
        json candidates = json::array();
        for (const std::string& c : t.candidates)
            candidates.push_back(Text(c));
        others.push_back({{"file", Text(t.file)},
                          {"peer", Text(t.peer)},
                          {"why", Text(t.why)},
                          {"candidates", candidates}});
    }
    report["unattributed_transfers"] = others;
    json errorList = json::array();
    for (const std::string& error : errors)
        errorList.push_back(Text(error));
    report["errors"] = errorList;
    return report.dump(2) + "\n";
}

namespace {

std::string TemporaryBeside(const std::string& path)
{
    // Same folder as the report, so that the rename stays within one file system.
    return path + ".tmp";
}

}  // namespace

std::string CheckReportPath(const std::string& path)
{
    if (path.empty() || path == "-")
        return {};
    const std::string cannot = "The report " + path + " cannot be written: ";
    std::error_code error;
    // Asked first because the probe lies beside the path and could succeed for a folder too. An
    // error counts as no, so a path that does not exist yet goes on to the probe.
    if (std::filesystem::is_directory(path, error))
        return cannot + "it is a folder.";
    // Made and removed at once: the folder takes a new file, which the
    // rename at the end needs.
    const std::string probe = TemporaryBeside(path);
    std::FILE* file = std::fopen(probe.c_str(), "a");
    if (!file)
        return cannot + SystemReason() + ".";
    std::fclose(file);
    std::remove(probe.c_str());
    return {};
}

bool WriteReportFile(const std::string& path, const std::string& text, std::string& problem)
{
    const std::string temporary = TemporaryBeside(path);
    // Made afresh, so that it is the user's alone from the start, whatever
    // an earlier run left by that name.
    std::remove(temporary.c_str());
    std::unique_ptr<TAppendFile> file = TAppendFile::Create(temporary, TAppendFile::TCreate::fcNew, problem);
    if (!file)
        return false;
    const bool written = file->Append(text, true, problem);
    file.reset();  // closed before the rename, which Windows needs
    // The report at path has not been touched yet, so giving up here leaves an earlier one as it
    // was.
    if (!written) {
        std::remove(temporary.c_str());
        return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        problem = error.message();
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace orb::flash
