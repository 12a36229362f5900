// The operator's texts for the failures of the PC side that both front ends
// meet: a TFTP port the program may not listen on, and a serial port lost in
// the middle of a run. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace orb::station {

// The TFTP server cannot listen on UDP `port`: the system's words, then the
// fix (orb::LowPortFix; may be empty).
std::string TftpPortRefusedText(int port, const std::string& systemText, const std::string& fix);

// A command line went out short on `port`: `written` of `size` bytes. Either
// the port is gone (an adapter pulled out) or its writes fail; the run stops
// either way, and says which.
std::string LostPortText(const std::string& port, std::int32_t written, std::size_t size, bool stillThere);

}  // namespace orb::station
