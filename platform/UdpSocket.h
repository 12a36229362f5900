// The operating system's UDP sockets behind one narrow class.
//
// TIdUDPServer and TIdUDPClient (Udp.h) are built on this and hold no system
// call of their own; one implementation file per system provides it
// (UdpSocket_posix.cpp, UdpSocket_win32.cpp on Winsock). Addresses
// are IPv4 in dotted decimal text. Failures raise EIdSocketError (or
// EIdCouldNotBindSocket for a port in use) and leave the socket as it was.
#pragma once

#include "platform/IdException.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace orb::net {

// An IPv4 address and port in numbers, for the hot path: no text per packet.
struct Endpoint {
    std::uint32_t ip = 0;  // host order
    int port = 0;
    bool operator==(const Endpoint&) const = default;
    std::string Address() const;  // dotted decimal
    // Raises EIdSocketError for text that is no IPv4 address.
    static Endpoint From(const std::string& address, int port);
};

// How to find the program holding a UDP port, for the message that says the
// port is in use: the command to run on this system.
std::string PortHolderAdvice(int port);

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    // The socket changes hands; the one moved from is closed.
    UdpSocket(UdpSocket&& other) noexcept
        : handle_(std::exchange(other.handle_, -1)),
          receiveTimeoutMs_(std::exchange(other.receiveTimeoutMs_, -1))
    {
    }
    UdpSocket& operator=(UdpSocket&& other) noexcept
    {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, -1);
            receiveTimeoutMs_ = std::exchange(other.receiveTimeoutMs_, -1);
        }
        return *this;
    }

    bool IsOpen() const { return handle_ >= 0; }
    // Creates an unbound IPv4 UDP socket. Without Bind, the system binds it
    // to a free port at the first send.
    void Open();
    // Binds to address:port, without address reuse, so a port that is taken
    // fails (EIdCouldNotBindSocket).
    void Bind(const std::string& address, int port);
    void Close();
    int LocalPort() const;

    void SendTo(const std::string& address, int port, const void* data, std::size_t length);
    void SendTo(const Endpoint& to, const void* data, std::size_t length);

    // Waits up to timeoutMs (negative: for ever) for one datagram. Returns
    // false when the time ran out. Otherwise up to `capacity` bytes are in
    // `buffer`, `length` is the datagram's full length (more than capacity
    // when it did not fit; Windows does not tell by how much and gives
    // capacity + 1) and the sender is in address/port.
    bool ReceiveFrom(void* buffer, std::size_t capacity, int timeoutMs, std::size_t& length,
                     std::string& address, int& port);
    bool ReceiveFrom(void* buffer, std::size_t capacity, int timeoutMs, std::size_t& length,
                     Endpoint& from);

    // Waits up to timeoutMs until one of `count` sockets has a datagram;
    // returns its index, or -1 when the time ran out.
    static int WaitReadable(UdpSocket* const* sockets, int count, int timeoutMs);

private:
    // A descriptor, or a Winsock SOCKET (64 bits wide; INVALID_SOCKET is -1).
    std::intptr_t handle_ = -1;
    int receiveTimeoutMs_ = -1;  // as set on the socket; -1: waits for ever
};

}  // namespace orb::net
