/*
 * Implements the UDP socket class with POSIX calls. Bind, SendTo and ReceiveFrom open the socket
 * on demand, so a client needs no setup step. System failures go through Fail and become
 * exceptions, while an expired wait is an ordinary result (false or -1). Endpoint holds host byte
 * order, and the conversion to and from network order happens at the system calls' edge.
 */
#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orb::net {
namespace {

// The error is passed by value because building the message may itself change errno.
[[noreturn]] void Fail(const char* call, int error)
{
    throw EIdSocketError(std::string("Socket error in ") + call + ": " + std::strerror(error) +
                             " (" + std::to_string(error) + ")",
                         error);
}

sockaddr_in MakeAddress(const Endpoint& e)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Network order puts the high byte first: port 258 (0x0102) goes out as the bytes 01 02 on any
    // machine.
    sa.sin_port = htons(static_cast<uint16_t>(e.port));
    sa.sin_addr.s_addr = htonl(e.ip);
    return sa;
}

}  // namespace

std::string Endpoint::Address() const
{
    in_addr a{htonl(ip)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

Endpoint Endpoint::From(const std::string& address, int port)
{
    in_addr a{};
    // Empty text means all interfaces and is handled apart, as inet_pton would refuse it. Host
    // names are refused too; nothing is looked up.
    if (address.empty())
        a.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        throw EIdSocketError("Not an IPv4 address: \"" + address + "\"", EINVAL);
    return Endpoint{ntohl(a.s_addr), port};
}

std::string PortHolderAdvice(int port)
{
    return "To see which program holds it: ss -uapn 'sport = :" + std::to_string(port) + "'";
}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Open()
{
    if (handle_ >= 0)
        return;
    // SOCK_CLOEXEC keeps programs started by exec from inheriting the descriptor and so holding
    // the port after this one closes it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fail("socket", errno);
    handle_ = fd;
}

void UdpSocket::Bind(const std::string& address, int port)
{
    Open();
    const sockaddr_in sa = MakeAddress(Endpoint::From(address, port));
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno == EADDRINUSE)
            throw EIdCouldNotBindSocket();
        Fail("bind", errno);
    }
}

void UdpSocket::Close()
{
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
        // A new descriptor starts without a timeout. If the old value stayed, ReceiveFrom would
        // skip setsockopt and wait for ever.
        receiveTimeoutMs_ = -1;
    }
}

int UdpSocket::LocalPort() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // An open socket that is not bound yet also gives 0, the port getsockname reports for it.
    if (handle_ < 0 || ::getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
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
    for (;;) {
        const ssize_t n = ::sendto(handle_, data, length, 0,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        // UDP sends a datagram whole or not at all, so there is no remainder to loop for; 0 is
        // success for an empty one.
        if (n >= 0)
            return;
        if (errno != EINTR)
            Fail("sendto", errno);
    }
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
    // The wait is the socket's receive timeout, so a datagram costs one call.
    int flags = MSG_TRUNC;  // returns the real length: an oversized datagram is seen, not cut
    // Zero needs its own flag, because a zero SO_RCVTIMEO means wait for ever, not return at once.
    if (timeoutMs == 0) {
        flags |= MSG_DONTWAIT;
    } else if (timeoutMs != receiveTimeoutMs_) {
        // Left at zero for a negative timeout, which waits for ever. 1500 ms becomes 1 s and
        // 500000 us.
        timeval tv{};
        if (timeoutMs > 0) {
            tv.tv_sec = timeoutMs / 1000;
            tv.tv_usec = (timeoutMs % 1000) * 1000;
        }
        if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            Fail("setsockopt", errno);
        // Remembered so that repeated receives with the same timeout make no further setsockopt
        // call.
        receiveTimeoutMs_ = timeoutMs < 0 ? -1 : timeoutMs;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n;
    do {
        // After a signal the receive starts over with the full timeout.
        n = ::recvfrom(handle_, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&sa), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Both an expired timeout and an empty queue under MSG_DONTWAIT arrive here.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        Fail("recvfrom", errno);
    }
    from = Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    length = std::size_t(n);
    return true;
}

int UdpSocket::WaitReadable(UdpSocket* const* sockets, int count, int timeoutMs)
{
    // One socket (the common case) needs no allocation.
    pollfd one{};
    std::vector<pollfd> many;
    pollfd* fds = &one;
    if (count > 1) {
        many.resize(std::size_t(count));
        fds = many.data();
    }
    // poll skips negative descriptors, so a socket that is not open is never reported.
    for (int i = 0; i < count; ++i)
        fds[i] = pollfd{int(sockets[i]->handle_), POLLIN, 0};
    for (;;) {
        const int n = ::poll(fds, nfds_t(count), timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;  // the timeout restarts; callers wait at most a little longer
        if (n < 0)
            Fail("poll", errno);
        if (n == 0)
            return -1;
        // The lowest ready index wins; WaitForClient relies on this by putting the client first.
        // POLLERR counts as ready, so the caller's receive can collect the pending error.
        for (int i = 0; i < count; ++i)
            if (fds[i].revents & (POLLIN | POLLERR))
                return i;
        return -1;
    }
}

}  // namespace orb::net
