// A TFTP client played by a test, for the ends of a read that fails: it
// asks a server for a file, takes and acknowledges a few DATA blocks, and
// then abandons the transfer, either with an ERROR packet of its own or by
// falling silent until the server gives up. Any thread; plain sockets, so
// that it can run where the server's UI thread waits (a worker's sleep).
#pragma once

#include "tftp/TftpPackets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tftptest {

class AbandoningPeer {
public:
    enum class How {
        SendError,   // ERROR `code` `text` after the last block taken
        FallSilent,  // no more answers; waits for the server's own ERROR
    };

    // Bound to `localAddress` (a loopback address), port chosen by the system.
    explicit AbandoningPeer(const std::string& localAddress)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~AbandoningPeer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    AbandoningPeer(const AbandoningPeer&) = delete;
    AbandoningPeer& operator=(const AbandoningPeer&) = delete;

    // Reads `file` from the server at 127.0.0.1:`serverPort`, acknowledges
    // `blocks` DATA blocks and abandons the transfer `how`. With FallSilent
    // it returns once the server's ERROR has come, within `limitMs`. Returns
    // an empty text when all went so, else what went otherwise.
    std::string Run(int serverPort, const std::string& file, int blocks, How how, std::uint16_t code = 0,
                    const std::string& text = {}, int limitMs = 10000)
    {
        if (!bound_)
            return "the peer's socket could not be bound";
        const std::string rrq = Word(TFTP_RRQ) + file + '\0' + "octet" + '\0';
        if (!SendTo(serverPort, rrq))
            return "the request could not be sent";
        int transferPort = 0;
        for (int block = 1; block <= blocks; ++block) {
            const std::vector<std::uint8_t> data = Receive(limitMs, transferPort);
            if (data.size() < 4 || DecodeWord16(data) != TFTP_DATA || DecodeWord16(std::span(data).subspan(2)) != block)
                return "DATA " + std::to_string(block) + " did not come";
            // Whatever blocks remain, the last one taken is not acknowledged
            // when the peer falls silent: the server is left waiting.
            if (how == How::FallSilent && block == blocks)
                break;
            const std::string ack = Word(TFTP_ACK) + Word(std::uint16_t(block));
            if (!SendTo(transferPort, ack))
                return "an ACK could not be sent";
        }
        if (how == How::SendError) {
            const std::string error = Word(TFTP_ERROR) + Word(code) + text + '\0';
            return SendTo(transferPort, error) ? std::string() : "the ERROR could not be sent";
        }
        // The server's resends of the block, then its ERROR.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (auto now = std::chrono::steady_clock::now(); now < limit; now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
            int from = 0;
            const std::vector<std::uint8_t> packet = Receive(int(left) + 1, from);
            if (packet.size() >= 2 && DecodeWord16(packet) == TFTP_ERROR)
                return {};
        }
        return "the server never gave up";
    }

private:
    static std::string Word(std::uint16_t value)
    {
        const TIdBytes bytes = EncodeWord16(value);
        return std::string(bytes.begin(), bytes.end());
    }

    bool SendTo(int port, const std::string& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(bytes.size());
    }

    // One datagram within `limitMs`, with its sender's port; empty if none.
    std::vector<std::uint8_t> Receive(int limitMs, int& fromPort)
    {
        timeval timeout{limitMs / 1000, (limitMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0)
            return {};
        buffer.resize(std::size_t(got));
        fromPort = ntohs(from.sin_port);
        return buffer;
    }

    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace tftptest
