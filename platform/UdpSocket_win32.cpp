// UDP sockets on Winsock 2.
//
// What differs from the POSIX twin: the socket is a 64-bit SOCKET; Winsock
// is started once per process and left running (transfer threads may still
// close sockets while the program exits); recvfrom has no MSG_TRUNC, so a
// datagram longer than the buffer comes back as WSAEMSGSIZE, cut and gone,
// and is reported as longer than the buffer; a port that answered an
// earlier datagram with ICMP "port unreachable" would make the next
// recvfrom fail with WSAECONNRESET, which SIO_UDP_CONNRESET turns off, as a
// listener must never end for what a peer did.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "platform/UdpSocket.h"
#include "platform/WinText.h"

#include <vector>

namespace orb::net {
namespace {

[[noreturn]] void Fail(const char* call, int error)
{
    throw EIdSocketError(std::string("Socket error in ") + call + ": " +
                             orb::win::SystemMessage(DWORD(error)) + " (" +
                             std::to_string(error) + ")",
                         error);
}

void StartWinsock()
{
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        Fail("WSAStartup", started);
}

SOCKET S(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

sockaddr_in MakeAddress(const Endpoint& e)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(e.port));
    sa.sin_addr.s_addr = htonl(e.ip);
    return sa;
}

}  // namespace

std::string Endpoint::Address() const
{
    const unsigned a = ip;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

Endpoint Endpoint::From(const std::string& address, int port)
{
    if (address.empty())
        return Endpoint{INADDR_ANY, port};
    StartWinsock();
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        throw EIdSocketError("Not an IPv4 address: \"" + address + "\"", WSAEINVAL);
    return Endpoint{ntohl(a.s_addr), port};
}

std::string PortHolderAdvice(int port)
{
    return "To see which program holds it, run in a command prompt opened as administrator: "
           "netstat -abno -p UDP (look for local address 0.0.0.0:" +
           std::to_string(port) + ")";
}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Open()
{
    if (handle_ >= 0)
        return;
    StartWinsock();
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        Fail("socket", WSAGetLastError());
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
               nullptr, nullptr);
    handle_ = static_cast<std::intptr_t>(s);
}

void UdpSocket::Bind(const std::string& address, int port)
{
    Open();
    // Without it another program could bind the same port with
    // SO_REUSEADDR and take our requests.
    BOOL exclusive = TRUE;
    ::setsockopt(S(handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    const sockaddr_in sa = MakeAddress(Endpoint::From(address, port));
    if (::bind(S(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int error = WSAGetLastError();
        if (error == WSAEADDRINUSE)
            throw EIdCouldNotBindSocket();
        // WSAEACCES: another program holds the port exclusively, or a
        // security product refuses it; the system's text says which.
        Fail(("bind to UDP port " + std::to_string(port)).c_str(), error);
    }
}

void UdpSocket::Close()
{
    if (handle_ >= 0) {
        ::closesocket(S(handle_));
        handle_ = -1;
        receiveTimeoutMs_ = -1;
    }
}

int UdpSocket::LocalPort() const
{
    sockaddr_in sa{};
    int len = sizeof sa;
    if (handle_ < 0 || ::getsockname(S(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

void UdpSocket::SendTo(const std::string& address, int port, const void* data, std::size_t length)
{
    SendTo(Endpoint::From(address, port), data, length);
}

void UdpSocket::SendTo(const Endpoint& to, const void* data, std::size_t length)
{
    Open();
    const sockaddr_in sa = MakeAddress(to);
    if (::sendto(S(handle_), static_cast<const char*>(data), int(length), 0,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR)
        Fail("sendto", WSAGetLastError());
}

bool UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, int timeoutMs,
                            std::size_t& length, std::string& address, int& port)
{
    Endpoint from;
    if (!ReceiveFrom(buffer, capacity, timeoutMs, length, from))
        return false;
    address = from.Address();
    port = from.port;
    return true;
}

bool UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, int timeoutMs,
                            std::size_t& length, Endpoint& from)
{
    Open();
    // The wait is select's: wine does not honour SO_RCVTIMEO, and older
    // Windows rounded short receive timeouts up to half a second.
    if (timeoutMs >= 0) {
        UdpSocket* self = this;
        if (WaitReadable(&self, 1, timeoutMs) < 0)
            return false;
    }
    sockaddr_in sa{};
    int len = sizeof sa;
    const int n = ::recvfrom(S(handle_), static_cast<char*>(buffer), int(capacity), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
    if (n == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != WSAEMSGSIZE)
            Fail("recvfrom", error);
        length = capacity + 1;  // cut: only "longer than the buffer" is known
    } else {
        length = std::size_t(n);
    }
    from = Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    return true;
}

int UdpSocket::WaitReadable(UdpSocket* const* sockets, int count, int timeoutMs)
{
    // select() takes at most FD_SETSIZE (64) sockets; a server has a few.
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count && i < FD_SETSIZE; ++i)
        FD_SET(S(sockets[i]->handle_), &readable);
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    const int n = ::select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &tv);
    if (n == SOCKET_ERROR)
        Fail("select", WSAGetLastError());
    if (n == 0)
        return -1;
    for (int i = 0; i < count && i < FD_SETSIZE; ++i)
        if (FD_ISSET(S(sockets[i]->handle_), &readable))
            return i;
    return -1;
}

}  // namespace orb::net
