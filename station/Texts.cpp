#include "station/Texts.h"

#include <algorithm>

namespace orb::station {

std::string TftpPortRefusedText(int port, const std::string& systemText, const std::string& fix)
{
    return "The TFTP server cannot listen on UDP port " + std::to_string(port) + " (" + systemText + ")." +
           (fix.empty() ? "" : "\n" + fix);
}

std::string LostPortText(const std::string& port, std::int32_t written, std::size_t size, bool stillThere)
{
    if (!stillThere)
        return "Lost the serial port " + port + ": it is gone (was the adapter unplugged?). The run was stopped.";
    return "Writing to the serial port " + port + " failed: " + std::to_string(std::max(written, 0)) + " of " +
           std::to_string(size) + " bytes of a command line went out. The run was stopped.";
}

}  // namespace orb::station
