/*
 * Binds a short-lived socket to learn a free port.
 */
#include "testsupport/FreeUdpPort.h"

#include "platform/UdpSocket.h"

namespace orb::test {

int FreeUdpPort()
{
    try {
        net::UdpSocket socket;
        socket.Bind("0.0.0.0", 0);
        // Another process may take it once the socket closes.
        return socket.LocalPort();
    } catch (...) {
        return 0;
    }
}

}  // namespace orb::test
