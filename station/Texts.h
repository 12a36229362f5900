// The operator's texts that both front ends show: a TFTP port the program
// may not listen on, a serial port lost in the middle of a run, and where
// the images are served from. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::station {

// The TFTP server cannot listen on UDP `port`: the system's words, then the
// fix (orb::LowPortFix; may be empty).
std::string TftpPortRefusedText(int port, const std::string& systemText, const std::string& fix);

// A command line went out short on `port`: `written` of `size` bytes. Either
// the port is gone (an adapter pulled out) or its writes fail; the run stops
// either way, and says which.
std::string LostPortText(const std::string& port, std::int32_t written, std::size_t size, bool stillThere);

// The port hung up in the middle of a run (the device's end closed, an
// adapter pulled out): the run stopped before its next line. Says whether
// the port is gone too.
std::string LostRunText(const std::string& port, bool stillThere);

// Asked when the operator closes the window during a run, in the flasher's
// words: stopping is possible, and what it may cost.
std::string StopRunQuestion();
// The first line of the outcome of a run the operator stopped.
std::string StoppedByOperatorText();

// Where the TFTP server looks for "1.dat" and "2.dat": `folder` whole, one
// line without a line break.
std::string ServedFromText(const std::string& folder);

// `text` in lines that each fit where `fits` says they do (the pane's width
// in its own font), broken only after a space or a path separator, so that
// no name is cut in two; the spaces at a break are left out. A piece that
// fits no line alone stands whole on a line of its own.
std::vector<std::string> BreakForPane(std::string_view text, const std::function<bool(std::string_view)>& fits);

}  // namespace orb::station
