/*
 * Sorts TFTP requests into served and refused, and keeps the reports of refusals few. Admit asks
 * IsServed first; a refusal is counted under its key, and the count decides whether a line goes
 * through Tell to OnRefused. Summary reports the counts still held back and resets them.
 */
#include "station/ServingRule.h"

#include "update/Preflight.h"

#include <algorithm>
#include <cstdio>

namespace orb::station {
namespace {

const char* Verb(TRequestKind kind)
{
    return kind == TRequestKind::rkRead ? "read" : "write";
}

std::string Times(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " time" : " times");
}

}  // namespace

bool IsServed(std::string_view name, TRequestKind kind)
{
    if (kind != TRequestKind::rkRead)
        return false;
    const std::vector<std::string> images = update::ImageNames();
    return std::find(images.begin(), images.end(), name) != images.end();
}

std::string ShownName(std::string_view name)
{
    if (name.empty())
        return "(empty name)";
    std::string shown;
    // Unsigned, so that a byte such as 0xE9 compares as above 0x7F and prints as \xE9. The limit
    // counts bytes before escaping: 64 blanks give 256 characters.
    for (const unsigned char c : name.substr(0, kShownNameLength)) {
        if (c <= 0x20 || c >= 0x7F || c == '\\') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", unsigned(c));
            shown += code;
        } else {
            shown += char(c);
        }
    }
    if (name.size() > kShownNameLength)
        shown += "...";
    return shown;
}

std::string RefusalLine(const std::string& peerAddress, std::string_view name, TRequestKind kind)
{
    return peerAddress + " asked to " + Verb(kind) + " " + ShownName(name) + ": refused";
}

bool TServingRule::Admit(std::string_view name, const std::string& peerAddress, TRequestKind kind)
{
    if (IsServed(name, kind))
        return true;
    // The key keeps the cut name: a flood of long names that differ only
    // behind the cut is one key.
    TKey key{peerAddress, std::string(name.substr(0, kShownNameLength + 1)), kind};
    auto it = tallies_.find(key);
    if (it == tallies_.end() && tallies_.size() < kKeysKept) {
        tallies_.emplace(std::move(key), TTally{1, 1});
        Tell(RefusalLine(peerAddress, name, kind));
        return false;
    }
    // others_ starts with told at 0; taking at least 1 below keeps it silent until its tenth
    // refusal.
    TTally& tally = it != tallies_.end() ? it->second : others_;
    ++tally.count;
    // Told again at 10, 100, 1000...: a flood costs a line per tenfold.
    if (tally.count >= std::max<std::uint64_t>(tally.told, 1) * 10) {
        tally.told = tally.count;
        Tell(it != tallies_.end() ? RefusalLine(peerAddress, name, kind) + " " + Times(tally.count)
                                  : "Other refused requests: " + Times(tally.count));
    }
    return false;
}

std::vector<std::string> TServingRule::Summary()
{
    // A key at count 37, last told at 10, gives a line with the total 37; one at 10, told at 10,
    // gives none. The key's 65th byte, where there is one, makes ShownName add the dots again.
    std::vector<std::string> lines;
    for (const auto& [key, tally] : tallies_)
        if (tally.count > tally.told)
            lines.push_back(RefusalLine(std::get<0>(key), std::get<1>(key), std::get<2>(key)) + " " +
                            Times(tally.count));
    if (others_.count > others_.told)
        lines.push_back("Other refused requests: " + Times(others_.count));
    // Clearing also frees the places of the kept keys for the next run.
    tallies_.clear();
    others_ = {};
    return lines;
}

void TServingRule::Tell(const std::string& line)
{
    if (OnRefused)
        OnRefused(line);
}

}  // namespace orb::station
