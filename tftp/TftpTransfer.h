// The lock-step protocol of one transfer, apart from its socket and its
// clock, so that tests and the fuzzer can drive it packet by packet.
//
// One packet is in flight at a time (OACK, ACK or DATA, always in the same
// buffer). It is sent again when its wait runs out, with growing waits, and
// the transfer gives up ("Timeout") when the peer has moved nothing on for
// GiveUpMs. A packet that repeats an earlier one (a duplicate ACK, a DATA
// already stored) makes the packet in flight go out again only when that
// went out longer ago than about two round trips: a peer that re-sends on
// its own short timer is answered at once, while a duplicated packet does
// not double the traffic (RFC 1123's "Sorcerer's Apprentice").
//
// A read transfer succeeds when the peer acknowledges the last block; a
// write transfer when the last block is stored and acknowledged. After
// that, a write transfer lingers (DallyMs) to acknowledge the last block
// again should the peer not have heard the first acknowledgement.
#pragma once

#include "platform/Stream.h"
#include "tftp/TftpPackets.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

struct TTftpTimings {
    int FirstResendMs = 1500;
    int MaxResendMs = 5000;  // the waits double from FirstResendMs up to this
    // No progress for this long ends the transfer; beyond tftp-hpa's 25 s.
    int GiveUpMs = 30000;
    // Beyond the 5 s after which common clients repeat their last DATA.
    int DallyMs = 6000;
    // The least age of the packet in flight before a repeated packet from
    // the peer makes it go out again; the measured round trip can raise it.
    int RepeatFloorMs = 20;
};

class TTftpTransfer {
public:
    using Clock = std::chrono::steady_clock;
    enum TStep {
        tsSend,  // send InFlight() now, then call Sent
        tsWait,  // go on waiting until Deadline()
        tsDone,  // the transfer is over
    };

    // `requestedBlockSize` as the request asked (0: none); the peer's address
    // and port for messages. The stream stays the caller's. Builds the first
    // packet (a read transfer reads its first block here).
    TTftpTransfer(bool receiving, orb::TStream& stream, std::int32_t requestedBlockSize,
                  const std::string& peerIP, int peerPort, const TTftpTimings& timings,
                  Clock::time_point now);

    // The largest datagram the transfer accepts: block size + 4.
    std::size_t BufferSize() const { return packet_.size(); }
    std::span<const std::uint8_t> InFlight() const { return {packet_.data(), length_}; }
    void Sent(Clock::time_point now);
    // When OnTimeout is due.
    Clock::time_point Deadline() const { return deadline_; }

    // A datagram from the peer. Raises the failure that ends the transfer:
    // EPeerAborted for an ERROR packet (which is never answered), a TFTP
    // error kind, or a general failure.
    TStep OnPeerDatagram(std::span<const std::uint8_t> packet, Clock::time_point now);
    // Deadline() has passed without a datagram from the peer. Raises
    // ETransferTimeout ("Timeout") when the peer has moved nothing on for
    // GiveUpMs.
    TStep OnTimeout(Clock::time_point now);

    bool LastBlockAcknowledged() const { return acknowledged_; }
    std::uint16_t BlockNumber() const { return block_; }

private:
    void BuildData();
    void BuildAck();
    void Measure(Clock::time_point now);
    TStep Repeated(Clock::time_point now);
    // kind null: an opcode out of place; else a packet too short for its
    // block number.
    [[noreturn]] void Unexpected(const char* kind, std::span<const std::uint8_t> packet) const;

    bool receiving_;
    orb::TStream& stream_;
    std::string peerIP_;
    int peerPort_;
    TTftpTimings timings_;
    TIdBytes packet_;  // the packet in flight in its first length_ bytes
    std::size_t length_ = 0;
    std::uint16_t block_ = 0;
    bool lastBlock_ = false;  // sent (read) or stored (write)
    bool acknowledged_ = false;
    int sends_ = 0;  // of the packet in flight
    Clock::time_point sentAt_;
    Clock::time_point progressAt_;
    Clock::time_point deadline_;
    Clock::duration roundTrip_{};  // smoothed; zero until measured
};

// The peer sent an ERROR packet. The message tells its code and text for
// people (PeerErrorText); it never goes back on the wire.
class EPeerAborted : public orb::Exception {
public:
    explicit EPeerAborted(std::span<const std::uint8_t> packet);
};

// "the peer sent TFTP error 3 "Disk full"": the code and text of an ERROR
// packet, the text cut at its zero byte, anything but printable ASCII
// shown as '?' and at most kMaxPeerErrorText characters kept, since it
// comes from the network and ends up in a message box and a log line.
std::string PeerErrorText(std::span<const std::uint8_t> packet);
constexpr std::size_t kMaxPeerErrorText = 100;

// The peer moved nothing on for the give-up time. On the wire it is the
// "Timeout" of code 4; Reason() says it in words.
class ETransferTimeout : public EIdTFTPIllegalOperation {
public:
    explicit ETransferTimeout(int silentMs) : EIdTFTPIllegalOperation("Timeout"), silentMs_(silentMs) {}
    // "no answer for 30 s"
    std::string Reason() const;

private:
    int silentMs_;
};

// Why a failed transfer ended, for people: the reason of a time-out, the
// message of any other failure.
std::string TransferFailureText(const std::exception& failure);

// Storing a block stored fewer bytes than given; the message says how far
// the stream got.
class EWriteIncomplete : public orb::Exception {
public:
    explicit EWriteIncomplete(std::int64_t position)
        : orb::Exception("Unable to complete write request, progress halted at " +
                         std::to_string(position) + " bytes")
    {
    }
};
