/*
 * Answers TFTP read requests from memory on one background thread. The constructor binds a
 * loopback UDP socket and starts Run, which polls for requests, records each under the mutex and
 * passes it to Serve. Serve works on that same thread, so a second request waits in the socket's
 * queue until the current transfer ends. Every packet has to be acknowledged before the next one
 * goes out. The destructor raises the stop flag, joins the thread and only then closes the socket
 * Run reads from.
 */
#include "tools/devsim/tests/TinyTftpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orb::devsim::test {
namespace {

// High byte first, as TFTP numbers travel: 513 becomes the bytes 2 and 1. Bits above the low 16
// are dropped.
std::string Word(unsigned v)
{
    return {char(v >> 8), char(v & 0xff)};
}

// The caller checks that two bytes exist at `at`. Without the unsigned casts a byte such as 0xff
// could be sign-extended and spoil the sum.
unsigned Word(const std::string& s, size_t at)
{
    return (unsigned(std::uint8_t(s[at])) << 8) | std::uint8_t(s[at + 1]);
}

// One datagram within `ms`, from anyone; false on timeout.
bool ReceiveWithin(int fd, int ms, std::string& out, sockaddr_in& from)
{
    pollfd p{fd, POLLIN, 0};
    // A poll error, such as an interrupting signal, counts as a timeout too; the callers simply
    // loop.
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char buffer[65536];
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    out.assign(buffer, size_t(n));
    return true;
}

}  // namespace

TinyTftpServer::TinyTftpServer(Settings settings) : s_(std::move(settings))
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("test TFTP server cannot bind");
    // The bind asked for port 0, so the number the system chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

TinyTftpServer::~TinyTftpServer()
{
    // An idle Run sees the flag within about 50 ms; a running transfer checks it before each send.
    stop_ = true;
    thread_.join();
    ::close(socket_);
}

std::vector<std::string> TinyTftpServer::Requests() const
{
    std::lock_guard l(m_);
    return requests_;
}

void TinyTftpServer::Run()
{
    while (!stop_) {
        std::string request;
        sockaddr_in peer{};
        if (!ReceiveWithin(socket_, 50, request, peer))
            continue;
        {
            std::lock_guard l(m_);
            requests_.push_back(request);
        }
        Serve(request, peer);
    }
}

void TinyTftpServer::Serve(const std::string& request, const sockaddr_in& peer)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto send = [&](const std::string& p) {
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    };
    // Fields after the opcode: name, mode, then option pairs.
    std::vector<std::string> fields;
    // A request for 1.dat with a block size gives {"1.dat", "octet", "blksize", "1024"}. A last
    // field without its closing zero is still taken.
    for (size_t at = 2; at < request.size();) {
        size_t end = request.find('\0', at);
        if (end == std::string::npos)
            end = request.size();
        fields.push_back(request.substr(at, end - at));
        at = end + 1;
    }
    auto file = fields.empty() ? s_.files.end() : s_.files.find(fields[0]);
    if (request.size() < 2 || Word(request, 0) != 1 || file == s_.files.end()) {
        send(Word(5) + Word(1) + "File not found" + std::string(1, '\0'));
        ::close(fd);
        return;
    }
    size_t block = 512;
    bool oack = false;
    if (s_.honourBlockSize && fields.size() >= 4 && fields[2] == "blksize") {
        block = std::max(512, std::stoi(fields[3]));
        oack = true;
    }
    // Sends `packet` until `ack` comes back; false if the client gave up.
    auto exchange = [&](const std::string& packet, unsigned ack, bool lose) {
        // Up to six tries. A "lost" packet skips only the first send, so a silent client gets it
        // after one timeout.
        for (int tries = 0; tries < 6 && !stop_; ++tries) {
            if (!(lose && tries == 0))
                send(packet);
            std::string in;
            sockaddr_in from{};
            while (ReceiveWithin(fd, s_.timeoutMs, in, from)) {
                // Any other ACK is ignored, and the wait starts anew.
                if (in.size() >= 4 && Word(in, 0) == 4 && Word(in, 2) == ack)
                    return true;
                if (in.size() >= 2 && Word(in, 0) == 5)
                    return false;
                // The client resent its previous ACK because the packet we
                // "lost" never came. Answering every duplicate ACK would
                // double all later packets, so only this one is answered.
                if (lose && in.size() >= 4 && Word(in, 0) == 4 && Word(in, 2) == ((ack - 1) & 0xffff))
                    send(packet);
            }
        }
        return false;
    };
    bool ok = true;
    if (oack)
        ok = exchange(Word(6) + "blksize" + std::string(1, '\0') + std::to_string(block) +
                          std::string(2, '\0'),
                      0, false);
    const std::string& data = file->second;
    // The number on the wire wraps at 16 bits, so block 65536 goes out as 0, while loseBlockOnce
    // is compared with the unwrapped count.
    for (size_t offset = 0, n = 1; ok; offset += block, ++n) {
        size_t size = std::min(block, data.size() - offset);
        unsigned number = unsigned(n & 0xffff);
        ok = exchange(Word(3) + Word(number) + data.substr(offset, size), number,
                      int(n) == s_.loseBlockOnce);
        // A short block ends the transfer, so 1024 bytes in blocks of 512 need a third, empty
        // block.
        if (size < block)
            break;
    }
    if (ok)
        ++done_;
    ::close(fd);
}

}  // namespace orb::devsim::test
