// What the system tells about the network around this program's sockets,
// for messages and for sizing packets. Both answers are hints: when the
// system does not tell (no such facility, no permission to look), the
// answer is "unknown" and nothing is guessed.
//
// Any thread; nothing raises. One file per system: NetInfo_linux.cpp reads
// /proc; other systems have twins beside it.
#pragma once

#include <optional>
#include <string>

namespace orb::net {

struct TProcessInfo {
    std::string name;  // the program's name as the system shows it
    long pid = 0;
};

// The process holding UDP port `port` on IPv4 (a socket bound to it on any
// address, an IPv6 socket that also takes IPv4 included), or nullopt when
// no socket holds it or the system does not say whose it is.
std::optional<TProcessInfo> UdpPortHolder(int port);

// The MTU of the route to `address` (dotted IPv4), 0 when unknown.
int PathMtu(const std::string& address);

}  // namespace orb::net
