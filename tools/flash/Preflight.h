// The flasher's side of the checks made before anything is sent to any
// device (the checks themselves are update/Preflight.h, shared with the
// window), and the reasons given when the TFTP port cannot be had.
#pragma once

#include "tools/flash/FlashSettings.h"
#include "update/ImagePrint.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orb::flash {

// Every input that cannot work, one sentence each; empty when all can.
// Checks the address against this machine's (unless --any-address), the
// report's path and the number of ports against the open files the process
// may hold.
std::vector<std::string> CheckFlashInputs(const TFlashSettings& settings);

// Open files one port takes for the length of a run: the device, its epoll
// and wake-up descriptors, its log, and the socket of the transfer serving
// it. kDescriptorsBesidePorts covers the rest (standard streams, the TFTP
// server, the report).
inline constexpr std::size_t kDescriptorsPerPort = 5;
inline constexpr std::size_t kDescriptorsBesidePorts = 32;

// Empty when `ports` fit in `capacity` open files; otherwise why not.
std::string CheckPortCount(std::size_t ports, std::size_t capacity);

// The two images, read once at the start and served from memory to every
// device, so that all of them get the same bytes even if the files change.
class TImages {
public:
    void Add(const std::string& name, std::string data);
    std::shared_ptr<const std::string> Find(const std::string& name) const;
    // Size and SHA-256 of each image as read, in the order added: what every
    // device's run checks at its start and every transfer sends.
    const std::vector<update::TImagePrint>& Prints() const { return prints_; }
    // The digest of the image `name`; empty when there is none.
    std::string Sha256Of(const std::string& name) const;

private:
    std::map<std::string, std::shared_ptr<const std::string>> images_;
    std::vector<update::TImagePrint> prints_;
};

// Reads the images the script loads from `dir`; raises orb::Exception
// naming the file and the cause when one cannot be used.
TImages LoadImages(const std::string& dir);

}  // namespace orb::flash
