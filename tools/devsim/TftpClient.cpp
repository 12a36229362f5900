/*
 * Runs a TFTP read transfer as one loop on the calling thread, with send and wait strictly
 * alternating. TftpFetch builds the request, then takes datagrams from Socket one at a time,
 * filters them by sender and acts on the opcode. The small packet helpers turn words and fields
 * into bytes and back. Three values carry the transfer: the peer address, the last packet sent and
 * the next block number expected. Every failure leaves through Fail as an exception, which unwinds
 * the Socket and so closes it.
 */
#include "tools/devsim/TftpClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orb::devsim {
namespace {

enum Opcode : std::uint16_t { opRrq = 1, opData = 3, opAck = 4, opError = 5, opOack = 6 };

constexpr int kMinBlockSize = 8;
constexpr int kMaxBlockSize = 65464;
// Longest single poll, so a cancel flag set during a long wait is noticed after about this time.
constexpr int kCancelSliceMs = 100;

using Clock = std::chrono::steady_clock;

// The default code marks a local failure; only an ERROR packet from the server passes a code of
// its own.
[[noreturn]] void Fail(const std::string& message, int code = -1)
{
    throw ETftpFetchFailed(message, code);
}

std::string SystemReason(int error)
{
    return std::strerror(error);
}

// High byte first, as TFTP wants it: 516 (0x0204) goes out as 02 04.
void PutWord(std::string& out, std::uint16_t value)
{
    out.push_back(char(value >> 8));
    out.push_back(char(value & 0xff));
}

// The caller must have checked that at + 1 is inside the packet. The casts to uint8_t matter where
// char is signed: without them a low byte of 0xff would extend to -1 and overwrite the high byte.
std::uint16_t Word(const std::string& in, size_t at)
{
    return std::uint16_t((std::uint8_t(in[at]) << 8) | std::uint8_t(in[at + 1]));
}

// Owns one UDP descriptor for the length of a fetch. It cannot be copied, since two owners would
// close the same descriptor twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        if (fd_ < 0)
            Fail("Cannot create a UDP socket: " + SystemReason(errno));
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Fixes only the address. The port stays 0, so the system picks a free one and several fetches
    // can run from the same address.
    void Bind(const std::string& address)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
            Fail("Not an IPv4 address: " + address);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            Fail("Cannot fetch from " + address + ": " + SystemReason(errno));
    }

    void SendTo(const std::string& packet, const sockaddr_in& to)
    {
        ssize_t n = ::sendto(fd_, packet.data(), packet.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n < 0)
            Fail("Cannot send to the TFTP server: " + SystemReason(errno));
    }

    // Waits until `deadline` for one datagram. False on timeout.
    bool Receive(std::string& packet, sockaddr_in& from, Clock::time_point deadline,
                 const std::atomic<bool>* cancel)
    {
        // Largest block, four header bytes and one spare. The spare byte keeps an oversized
        // datagram from being cut to a size that looks valid; TftpFetch then sees a payload over
        // the limit and refuses it.
        std::vector<char> buffer(kMaxBlockSize + 4 + 1);
        for (;;) {
            if (cancel && cancel->load())
                Fail("Cancelled");
            // Recomputed on each pass, so interrupted polls and ignored errors never extend the
            // wait. Less than a full millisecond left counts as a timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, int(std::min<long long>(left, kCancelSliceMs)));
            if (r < 0 && errno != EINTR)
                Fail("Cannot wait for the TFTP server: " + SystemReason(errno));
            if (r <= 0)
                continue;
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                // A port-unreachable answer to an earlier send shows up here;
                // the resend on timeout covers it.
                if (errno == EINTR || errno == ECONNREFUSED || errno == EAGAIN)
                    continue;
                Fail("Cannot receive from the TFTP server: " + SystemReason(errno));
            }
            packet.assign(buffer.data(), size_t(n));
            return true;
        }
    }

private:
    int fd_;
};

std::string ErrorPacket(std::uint16_t code, const std::string& message)
{
    std::string p;
    PutWord(p, opError);
    PutWord(p, code);
    p += message;
    p.push_back('\0');
    return p;
}

std::string AckPacket(std::uint16_t block)
{
    std::string p;
    PutWord(p, opAck);
    PutWord(p, block);
    return p;
}

// Takes the zero-ended fields of an OACK apart; returns the block size it
// grants, 0 if it names none. Raises on a value we cannot use.
int OackBlockSize(const std::string& packet)
{
    // After the opcode come name and value in turn: "blksize", "1428" gives two fields and grants
    // 1428. A last field without its zero byte is still taken, and a name without a value is
    // ignored by the loop below.
    std::vector<std::string> fields;
    size_t at = 2;
    while (at < packet.size()) {
        size_t end = packet.find('\0', at);
        if (end == std::string::npos)
            end = packet.size();
        fields.push_back(packet.substr(at, end - at));
        at = end + 1;
    }
    int granted = 0;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (::strcasecmp(fields[i].c_str(), "blksize") != 0)
            Fail("The server acknowledged an option that was not asked for: " + fields[i]);
        char* end = nullptr;
        long v = std::strtol(fields[i + 1].c_str(), &end, 10);
        // A number too large for long comes back from strtol as the largest long, so the range
        // test catches overflow as well.
        if (fields[i + 1].empty() || *end != '\0' || v < kMinBlockSize || v > kMaxBlockSize)
            Fail("The server granted an unusable block size: " + fields[i + 1]);
        granted = int(v);
    }
    return granted;
}

}  // namespace

// Throws on every failure, so the caller gets either the whole file or nothing; data collected so
// far goes with the local result.
TftpFetchResult TftpFetch(const TftpFetchOptions& options)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.server.c_str(), &server.sin_addr) != 1)
        Fail("Not an IPv4 address: " + options.server);
    if (options.blockSize != 0 &&
        (options.blockSize < kMinBlockSize || options.blockSize > kMaxBlockSize))
        Fail("Block size out of range: " + std::to_string(options.blockSize));

    Socket socket;
    if (!options.sourceAddress.empty())
        socket.Bind(options.sourceAddress);
    TftpFetchResult result;

    std::string request;
    PutWord(request, opRrq);
    request += options.fileName;
    request.push_back('\0');
    request += options.mode;
    request.push_back('\0');
    // With file "2.dat" and the defaults, the request is 00 01, then "2.dat", "octet", "blksize"
    // and "1468", each ended by a zero byte.
    if (options.blockSize != 0) {
        request += "blksize";
        request.push_back('\0');
        request += std::to_string(options.blockSize);
        request.push_back('\0');
    }

    // Until the first answer the request goes to the server's well-known
    // port; afterwards everything goes to the port the answer came from.
    sockaddr_in peer = server;
    bool peerKnown = false;
    // What a timeout sends again: the request at first, later the latest ACK. Only the send lambda
    // replaces it, and that also starts the resend count afresh.
    std::string lastSent = request;
    int sendsOfLast = 0;
    std::uint16_t expected = 1;
    // Counts in 64 bits because the block number wraps; it tells "nothing received yet" from
    // "expected is back at 1".
    std::uint64_t blocksTaken = 0;

    auto send = [&](const std::string& packet) {
        socket.SendTo(packet, peer);
        lastSent = packet;
        sendsOfLast = 0;
    };
    // Tells the server first, so it can stop resending, then throws. It never returns, and the
    // code after each call relies on that.
    auto failToPeer = [&](std::uint16_t code, const std::string& message) {
        try {
            socket.SendTo(ErrorPacket(code, message), peer);
        } catch (const ETftpFetchFailed&) {
            // The local failure below says more than the failed send.
        }
        Fail(message);
    };

    send(request);
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    for (;;) {
        std::string packet;
        sockaddr_in from{};
        if (!socket.Receive(packet, from, deadline, options.cancel)) {
            // Counts resends, not sends: with 5 retries and 1000 ms a packet goes out six times,
            // and the fetch gives up after about six seconds of silence.
            if (sendsOfLast >= options.retries)
                Fail("Timeout");
            socket.SendTo(lastSent, peer);
            ++sendsOfLast;
            ++result.resends;
            deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
            continue;
        }
        if (from.sin_addr.s_addr != server.sin_addr.s_addr)
            continue;  // not our server at all: not worth an answer
        // The server answers from a port picked for this transfer. A resent request can make it
        // start a second transfer from another port; that one is turned away below while the first
        // goes on.
        if (!peerKnown) {
            peer.sin_port = from.sin_port;
            peerKnown = true;
        } else if (from.sin_port != peer.sin_port) {
            try {
                socket.SendTo(ErrorPacket(5, "Unknown transfer ID"), from);
            } catch (const ETftpFetchFailed&) {
            }
            continue;
        }
        // Opcode and one more word are the least that the reads below need.
        if (packet.size() < 4)
            failToPeer(4, "Short packet");

        switch (Word(packet, 0)) {
        case opOack: {
            // An OACK is valid only if an option was asked for and before the first data block.
            if (options.blockSize == 0 || blocksTaken != 0)
                failToPeer(4, "Unexpected option acknowledgement");
            int granted = 0;
            try {
                granted = OackBlockSize(packet);
            } catch (const ETftpFetchFailed& e) {
                try {
                    socket.SendTo(ErrorPacket(8, e.what()), peer);
                } catch (const ETftpFetchFailed&) {
                }
                // The inner handler has ended by here, so this rethrows the error from
                // OackBlockSize, not a failed send.
                throw;
            }
            result.blockSize = granted ? granted : 512;
            result.optionAcknowledged = true;
            send(AckPacket(0));  // a repeated OACK gets ACK 0 again
            break;
        }
        case opData: {
            std::uint16_t block = Word(packet, 2);
            size_t payload = packet.size() - 4;
            if (block == expected) {
                // Without an OACK the limit is still the default 512, which is right for a server
                // that ignores options and starts with DATA 1.
                if (payload > size_t(result.blockSize))
                    failToPeer(4, "Block larger than the block size");
                if (result.data.size() + payload > options.maxBytes)
                    failToPeer(3, "File too large");
                result.data.append(packet, 4, payload);
                ++blocksTaken;
                send(AckPacket(block));
                if (options.progress)
                    options.progress(result.data.size());
                // A block shorter than the full size ends the file. At 512 bytes per block, a file
                // of 1024 bytes therefore takes three blocks, the last one empty.
                if (payload < size_t(result.blockSize))
                    return result;
                // The cast in the duplicate test below follows the same wrap: with expected at 0,
                // the previous block is 65535.
                ++expected;  // wraps to 0 after 65535, as the server counts
            } else if (block == std::uint16_t(expected - 1) && blocksTaken != 0) {
                socket.SendTo(AckPacket(block), peer);  // our ACK was lost
            } else {
                continue;  // stray block: keep the timer running
            }
            break;
        }
        case opError: {
            std::string message = packet.substr(4);
            if (size_t nul = message.find('\0'); nul != std::string::npos)
                message.resize(nul);
            // Carries the server's own error code to the caller, with the text cut at its first
            // zero byte.
            Fail(message, Word(packet, 2));
        }
        default:
            failToPeer(4, "Unexpected operation");
        }
        // Reached only after a packet that belongs to the transfer. The continue paths above skip
        // it, so stray datagrams cannot keep a dead transfer alive.
        deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    }
}

}  // namespace orb::devsim
