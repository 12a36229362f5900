// A UDP port for a test's own server, so that tests need no rights to the
// real TFTP port and never meet each other. Tests only.
#pragma once

namespace orb::test {

// A port that was free on every IPv4 address a moment ago (the system
// chose it and it was let go again); 0 when none could be had.
int FreeUdpPort();

}  // namespace orb::test
