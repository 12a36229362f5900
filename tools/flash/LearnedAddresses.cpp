/*
 * Keeps port and address pairs in a small text file between runs. The constructor loads them into
 * known_; Learn and Forget update that map and note the same change in changes_, which Save
 * replays over a fresh reading of the file. With an empty folder nothing is read or written, but
 * Learn and Forget still work in memory.
 */
#include "tools/flash/LearnedAddresses.h"

#include "update/Preflight.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orb::flash {
namespace {

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TLearned ParseLearned(const std::string& text)
{
    TLearned learned;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Split at the last tab: a port name may hold tabs itself, an address may not. A tab at 0
        // would leave the port name empty.
        const std::size_t tab = line.rfind('\t');
        if (tab == std::string::npos || tab == 0)
            continue;
        const std::string address = line.substr(tab + 1);
        if (update::IsIPv4DottedQuad(address) && update::IsHostAddress(address))
            learned[line.substr(0, tab)] = address;
    }
    return learned;
}

std::string FormatLearned(const TLearned& learned)
{
    std::string text;
    for (const auto& [port, address] : learned)
        text += port + "\t" + address + "\n";
    return text;
}

TLearnedAddresses::TLearnedAddresses(std::string folder) : folder_(std::move(folder))
{
    if (!folder_.empty())
        known_ = ParseLearned(ReadWhole(Path()));
}

std::string TLearnedAddresses::Path() const
{
    return folder_.empty() ? std::string() : (std::filesystem::path(folder_) / "learned-addresses").string();
}

void TLearnedAddresses::Learn(const std::string& stablePort, const std::string& address)
{
    changes_[stablePort] = address;
    known_[stablePort] = address;
}

void TLearnedAddresses::Forget(const std::string& stablePort)
{
    // Creates the entry if need be: its empty address is what makes Save erase a port that is only
    // on disk.
    changes_[stablePort].clear();
    known_.erase(stablePort);
}

bool TLearnedAddresses::Save(std::string& problem)
{
    if (folder_.empty() || changes_.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    TLearned merged = ParseLearned(ReadWhole(Path()));
    for (const auto& [port, address] : changes_) {
        if (address.empty())
            merged.erase(port);
        else
            merged[port] = address;
    }
    const std::string temporary = Path() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << FormatLearned(merged);
        // Flushed before the test, so that a write error still held back in the buffer shows here.
        if (!out.flush()) {
            problem = "cannot write " + temporary;
            return false;
        }
    }
    std::filesystem::rename(temporary, Path(), ec);
    if (ec) {
        problem = "cannot replace " + Path() + ": " + ec.message();
        std::filesystem::remove(temporary, ec);
        return false;
    }
    // Kept after a failure, so that a later Save tries the same changes again.
    changes_.clear();
    return true;
}

}  // namespace orb::flash
