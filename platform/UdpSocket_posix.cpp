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

[[noreturn]] void Fail(const char* call, int error)
{
    throw EIdSocketError(std::string("Socket error in ") + call + ": " + std::strerror(error) +
                             " (" + std::to_string(error) + ")",
                         error);
}

sockaddr_in MakeAddress(const std::string& address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (address.empty())
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw EIdSocketError("Not an IPv4 address: \"" + address + "\"", EINVAL);
    return sa;
}

}  // namespace

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Open()
{
    if (handle_ >= 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fail("socket", errno);
    handle_ = fd;
}

void UdpSocket::Bind(const std::string& address, int port)
{
    Open();
    const sockaddr_in sa = MakeAddress(address, port);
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
    }
}

int UdpSocket::LocalPort() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (handle_ < 0 || ::getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

void UdpSocket::SendTo(const std::string& address, int port, const void* data, std::size_t length)
{
    Open();
    const sockaddr_in sa = MakeAddress(address, port);
    for (;;) {
        const ssize_t n = ::sendto(handle_, data, length, 0,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0)
            return;
        if (errno != EINTR)
            Fail("sendto", errno);
    }
}

bool UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, int timeoutMs,
                            std::size_t& length, std::string& address, int& port)
{
    Open();
    UdpSocket* self = this;
    if (WaitReadable(&self, 1, timeoutMs) < 0)
        return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n;
    do {
        // MSG_TRUNC makes the call return the datagram's real length, so an
        // oversized one is recognised instead of being cut silently.
        n = ::recvfrom(handle_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa),
                       &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail("recvfrom", errno);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    address = text;
    port = ntohs(sa.sin_port);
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
    for (int i = 0; i < count; ++i)
        fds[i] = pollfd{sockets[i]->handle_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(fds, nfds_t(count), timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;  // the timeout restarts; callers wait at most a little longer
        if (n < 0)
            Fail("poll", errno);
        if (n == 0)
            return -1;
        for (int i = 0; i < count; ++i)
            if (fds[i].revents & (POLLIN | POLLERR))
                return i;
        return -1;
    }
}

}  // namespace orb::net
