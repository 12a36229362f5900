// The running program itself: where its file is, and what it takes to let it
// listen on a low network port.
//
// Any thread; no state; nothing raises.
#pragma once

#include <string>

namespace orb {

// The full path of the program's own file; empty when it cannot be told.
std::string ProgramPath();

// When binding the UDP `port` failed with the system's error `bindError`
// (EIdSocketError::ErrorCode) because this user lacks the right to low
// ports: the lines that say so and give the one command that grants this
// program that right. Empty when the failure has another cause, or the
// system needs no right for it.
std::string LowPortFix(int port, int bindError);

// What may keep a device's TFTP requests from reaching this program when
// none arrived: on Windows its firewall, which blocks inbound UDP for a
// program not allowed on the network's profile. Empty where nothing is
// known to stand in the way.
std::string InboundBlockedHint();

}  // namespace orb
