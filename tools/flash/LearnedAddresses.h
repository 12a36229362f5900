// The addresses learned in earlier runs, one per port, kept in the user's
// state folder (UserStateFolder) in the file "learned-addresses": a line per
// port, its stable name (StablePortName), a tab, the address.
//
// A device whose address was learned starts at once, as with a fleet file,
// but the address is only presumed: a request that proves it wrong moves it
// (Attribution.h), and a run that sent the load line without any request
// from it forgets it. The fleet file wins over anything learned.
//
// Reading is forgiving (a line that does not parse is left out: the file is
// a cache, not an input); saving merges this run's changes into what is on
// disk then, so that two runs on other ports do not undo each other, and
// writes a temporary file renamed over the old one.
#pragma once

#include <map>
#include <string>

namespace orb::flash {

using TLearned = std::map<std::string, std::string>;  // stable port name -> address

TLearned ParseLearned(const std::string& text);
std::string FormatLearned(const TLearned& learned);

class TLearnedAddresses {
public:
    // `folder` empty: nothing is read or kept.
    explicit TLearnedAddresses(std::string folder);

    const TLearned& Known() const { return known_; }
    void Learn(const std::string& stablePort, const std::string& address);
    void Forget(const std::string& stablePort);
    // Writes the changes; false with `problem` when it cannot.
    bool Save(std::string& problem);

    std::string Path() const;

private:
    std::string folder_;
    TLearned known_;
    std::map<std::string, std::string> changes_;  // empty address: forget
};

}  // namespace orb::flash
