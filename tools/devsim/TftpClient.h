// A small TFTP client that fetches one file by a read request.
//
// The simulated device uses it to load its images, and tests and benchmarks
// use it as a peer of the program's TFTP server. It speaks lock-step TFTP over
// a UDP socket of its own: RRQ in octet mode with the block-size option first,
// OACK answered by ACK 0, DATA answered by its ACK, the last packet resent on a
// timeout. Any thread may run a fetch; a fetch keeps all its state in itself.
// A failure raises ETftpFetchFailed and leaves nothing behind (the socket is
// closed); a datagram from a foreign port is answered with one ERROR and the
// transfer goes on.
#pragma once

#include "platform/Exception.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orb::devsim {

class ETftpFetchFailed : public Exception {
public:
    // code: the TFTP error code the server sent, or -1 for a local failure
    // (timeout, bad packet, socket error, cancelled).
    ETftpFetchFailed(std::string message, int code)
        : Exception(std::move(message)), code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

struct TftpFetchOptions {
    std::string server;            // dotted IPv4 address
    std::uint16_t port = 69;
    // The local address to fetch from; empty: the system's choice. Devices
    // simulated on one machine each take a loopback address of their own
    // (127.0.0.N), as real devices each have their own.
    std::string sourceAddress;
    std::string fileName;
    std::string mode = "octet";
    int blockSize = 1468;          // asked for as the first option; 0 asks for none
    int timeoutMs = 1000;          // per packet
    int retries = 5;               // resends before giving up
    std::uint64_t maxBytes = std::uint64_t(1) << 30;
    // Called on the fetching thread after each new block with the bytes so far.
    std::function<void(std::uint64_t)> progress;
    // When set and true, the fetch stops with ETftpFetchFailed("Cancelled").
    const std::atomic<bool>* cancel = nullptr;
};

struct TftpFetchResult {
    std::string data;
    int blockSize = 512;           // the size the transfer ran with
    bool optionAcknowledged = false;
    int resends = 0;               // packets sent again after a timeout
};

// Fetches the file; raises ETftpFetchFailed on any failure.
TftpFetchResult TftpFetch(const TftpFetchOptions& options);

}  // namespace orb::devsim
