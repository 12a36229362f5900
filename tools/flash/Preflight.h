// The checks made before anything is sent to any device, and the reasons
// given when a port or the TFTP port cannot be had.
#pragma once

#include "tools/flash/FlashSettings.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orb::flash {

// Every input that cannot work, one sentence each; empty when all can.
std::vector<std::string> CheckInputs(const TFlashSettings& settings);

// The two images, read once at the start and served from memory to every
// device, so that all of them get the same bytes even if the files change.
class TImages {
public:
    void Add(const std::string& name, std::string data);
    std::shared_ptr<const std::string> Find(const std::string& name) const;

private:
    std::map<std::string, std::shared_ptr<const std::string>> images_;
};

// Reads "1.dat" and "2.dat" from `dir`; raises orb::Exception naming the
// file and the cause when one is missing, not a regular file, unreadable
// or empty.
TImages LoadImages(const std::string& dir);

// Why the port did not open, for the operator; called on the thread that
// tried, right after the failed Open.
std::string OpenFailureReason(const std::string& port);

// What to do when the TFTP port cannot be bound (empty when nothing helps).
std::string BindAdvice(int port);

}  // namespace orb::flash
