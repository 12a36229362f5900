/*
 * Builds messages by plain concatenation from the arguments, so callers decide beforehand whether
 * a port still exists. The wrapping at the end is greedy: it measures through the caller's
 * callback and keeps no state between calls.
 */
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
    // A negative count is shown as 0 bytes.
    return "Writing to the serial port " + port + " failed: " + std::to_string(std::max(written, 0)) + " of " +
           std::to_string(size) + " bytes of a command line went out. The run was stopped.";
}

std::string LostRunText(const std::string& port, bool stillThere)
{
    // The zeros are placeholders: the branch for a vanished port returns before it reads either
    // count.
    if (!stillThere)
        return LostPortText(port, 0, 0, false);
    return "Lost the serial port " + port + ": the device hung up. The run was stopped.";
}

std::string StopRunQuestion()
{
    return "Stop now? The device is mid-update, and stopping may leave it unable to start.\n"
           "Yes stops the update before its next line; No lets it go on.";
}

std::string StoppedByOperatorText()
{
    return "Stopped by the operator.";
}

std::string ServedFromText(const std::string& folder)
{
    return "The images \"1.dat\" and \"2.dat\" are served from " + folder;
}

std::vector<std::string> BreakForPane(std::string_view text, const std::function<bool(std::string_view)>& fits)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(" /\\", start);
        // The separator stays with the piece before it, so "/srv/img" yields "/", "srv/" and
        // "img".
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view piece = text.substr(start, end - start);
        start = end;
        // Trailing spaces are not measured. At width 7, "served from" (11) fails, so "served" is
        // pushed without its space. An empty line accepts any piece unmeasured, which lets an
        // overlong name through.
        if (!line.empty() && !fits(line + std::string(piece.substr(0, piece.find_last_not_of(' ') + 1)))) {
            lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
            line.clear();
            // A further space at the break would otherwise indent the next line.
            if (piece == " ")
                continue;
        }
        line += piece;
    }
    // Empty text still yields one empty line.
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

}  // namespace orb::station
