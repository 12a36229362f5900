// What the TFTP server of a front end (both windows, the flasher) hands to
// the network: the device fetches "1.dat" and "2.dat" and nothing else, so
// a read of one of those two names is served and every other request (any
// other name, any write) is refused with ERROR 2 "Access to NAME denied".
// Names are compared byte for byte: "1.DAT", "./1.dat" or "sub/1.dat" are
// other names.
//
// Each refusal is told to the operator, but a flood of them must not flood
// the screen or the log: the first refusal of a key (peer address, name,
// kind) gives a line, its repeats are counted and told at 10, 100, 1000...
// and by Summary() (the run's end). Only kKeysKept keys are kept; refusals
// of further keys are counted together. Names are shown escaped and cut, so
// that a hostile name neither garbles the pane nor forges console text (a
// blank is escaped too: no name can spell the device's success text).
//
// UI thread only (the server's hooks and the screens run there).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orb::station {

enum class TRequestKind { rkRead, rkWrite };

// True for the requests the front ends serve: reads of the two images.
bool IsServed(std::string_view name, TRequestKind kind);

// `name` for a line of text: bytes outside printable ASCII, the blank and
// the backslash as \xHH, at most kShownNameLength bytes of the name, "..."
// after a cut name; an empty name as "(empty name)".
inline constexpr std::size_t kShownNameLength = 64;
std::string ShownName(std::string_view name);

class TServingRule {
public:
    static constexpr std::size_t kKeysKept = 32;

    // Decides one request; a refusal is counted and, when it is worth a
    // line, told to OnRefused.
    bool Admit(std::string_view name, const std::string& peerAddress, TRequestKind kind);
    // Lines for the repeats not told yet; then every key is forgotten, so
    // that the next run tells its first refusals again.
    std::vector<std::string> Summary();

    // A refusal for the operator and the run's log.
    std::function<void(const std::string& line)> OnRefused;

private:
    struct TTally {
        std::uint64_t count = 0;  // refusals since the key's first
        std::uint64_t told = 0;   // the count the last line gave
    };
    using TKey = std::tuple<std::string, std::string, TRequestKind>;

    void Tell(const std::string& line);

    std::map<TKey, TTally> tallies_;
    TTally others_;  // refusals of keys beyond kKeysKept
};

// "192.0.2.77 asked to write .bashrc: refused"
std::string RefusalLine(const std::string& peerAddress, std::string_view name, TRequestKind kind);

}  // namespace orb::station
