// The flasher's side of the checks made before anything is sent to any
// device (the checks themselves are update/Preflight.h, shared with the
// window), and the reasons given when the TFTP port cannot be had.
#pragma once

#include "tools/flash/FlashSettings.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orb::flash {

// Every input that cannot work, one sentence each; empty when all can.
std::vector<std::string> CheckFlashInputs(const TFlashSettings& settings);

// The two images, read once at the start and served from memory to every
// device, so that all of them get the same bytes even if the files change.
class TImages {
public:
    void Add(const std::string& name, std::string data);
    std::shared_ptr<const std::string> Find(const std::string& name) const;

private:
    std::map<std::string, std::shared_ptr<const std::string>> images_;
};

// Reads the images the script loads from `dir`; raises orb::Exception
// naming the file and the cause when one cannot be used.
TImages LoadImages(const std::string& dir);

}  // namespace orb::flash
