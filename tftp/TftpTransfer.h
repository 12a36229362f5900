// The protocol of one transfer, apart from its socket and its clock, so
// that tests and the fuzzer can drive it packet by packet.
//
// A window of DATA is in flight at a time: one block unless the request
// negotiated a windowsize (RFC 7440). An ACK acknowledges every block up to
// its number; the blocks after it go out again (the peer saw a gap) when
// they went out long enough ago, as for a repeated packet below, and until
// then the window slides on. The
// window is sent again from its first unacknowledged block when its wait
// runs out, with growing waits, and the transfer gives up ("Timeout") when
// the peer has moved nothing on for GiveUpMs. A packet that repeats an
// earlier one (a duplicate ACK, a DATA already stored or out of order) makes
// the window (or the ACK) go out again only when that went out longer ago
// than about two round trips: a peer that re-sends on its own short timer is
// answered at once, while a duplicated packet does not double the traffic
// (RFC 1123's "Sorcerer's Apprentice"). A write transfer acknowledges every
// window's last block, the last block of the file, and a gap.
//
// A window needs a peer that takes its blocks as fast as they come. U-Boot
// gives its e1000 one receive buffer at a time; QEMU's e1000 keeps one more
// packet waiting and drops the rest that arrive before the buffer is given
// back (its "receiver overrun"). U-Boot needs about 0.1 ms per block under
// QEMU, longer whenever its machine stands still, so a burst loses its
// tail, where nothing after it makes the peer report the gap, and a block
// lost inside a window is reported once (an ACK of the block before it) and
// never again. So the blocks of a window are spaced once a window got no
// ACK in time: the spacing doubles (from 50 us, up to 1 ms) on each such
// window and shrinks by an eighth on each whole one, down to the spacing
// that last lost, a floor that itself sinks by a thirty-second on each whole
// window (most losses come from a machine standing still, and a floor that
// only rose would end at the cap). A window waits for its ACK the round
// trip and four times its spread (RFC 6298), at least WindowFloorMs, not
// the lock-step's 1.5 s: that wait is what each loss costs. Each transfer
// learns anew; lock-step transfers are not touched.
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
#include <vector>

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
    // The least wait for the ACK of a window of more than one block; the
    // round trip and its spread can raise it.
    int WindowFloorMs = 2;
};

class TTftpTransfer {
public:
    using Clock = std::chrono::steady_clock;
    enum TStep {
        tsSend,  // send InFlight() now, then call Sent
        tsWait,  // go on waiting until Deadline()
        tsDone,  // the transfer is over
    };

    // `options` as the request's policy took them; the peer's address and
    // port for messages. The stream stays the caller's. Builds the first
    // packet (a read transfer without an OACK reads its first block here).
    TTftpTransfer(bool receiving, orb::TStream& stream, const TTftpOptions& options,
                  const std::string& peerIP, int peerPort, const TTftpTimings& timings,
                  Clock::time_point now);
    // The described policy with `requestedBlockSize` as asked (0: none).
    TTftpTransfer(bool receiving, orb::TStream& stream, std::int32_t requestedBlockSize,
                  const std::string& peerIP, int peerPort, const TTftpTimings& timings,
                  Clock::time_point now)
        : TTftpTransfer(receiving, stream, TTftpOptions::Described(requestedBlockSize), peerIP,
                        peerPort, timings, now)
    {
    }

    // The largest datagram the transfer accepts: block size + 4, and at
    // least 516 for a read, whose peer's ERROR may be longer than a tiny
    // block.
    std::size_t BufferSize() const;
    int BlockSize() const { return int(blockSize_); }
    int WindowSize() const { return window_; }
    // The packet to send now.
    std::span<const std::uint8_t> InFlight() const;
    // InFlight() has gone out. tsSend: the next block of the window is
    // ready to go at once; tsWait: wait until Deadline().
    TStep Sent(Clock::time_point now);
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
    // Deadline() is when the next block of the window goes, not a time-out.
    bool Spacing() const { return spacingDue_; }
    // The newest block read (a read transfer) or stored (a write transfer).
    std::uint16_t BlockNumber() const { return receiving_ ? block_ : std::uint16_t(built_); }

private:
    TStep OnAck(std::uint16_t number, Clock::time_point now);
    TStep OnData(std::span<const std::uint8_t> packet, Clock::time_point now);
    // Reads block `built_ + 1` into its place in the window.
    void BuildData();
    void BuildAck();
    void SetDeadline(Clock::time_point now);
    // The window has room for the block at the cursor (built if new):
    // true, it goes next; false, the last one went and the wait is set.
    bool NextInWindow(Clock::time_point now);
    // A window came through short (`lost`) or whole.
    void Pace(bool lost);
    void Measure(Clock::time_point now);
    TStep Repeated(Clock::time_point now);
    // How long ago the packet in flight must have gone for a repeat from the
    // peer to send it again: about two round trips, within bounds.
    Clock::duration RepeatThreshold() const;
    // kind null: an opcode out of place; else a packet too short for its
    // block number.
    [[noreturn]] void Unexpected(const char* kind, std::span<const std::uint8_t> packet) const;

    bool receiving_;
    orb::TStream& stream_;
    std::string peerIP_;
    int peerPort_;
    TTftpTimings timings_;
    std::size_t blockSize_ = kTftpDefaultBlockSize;
    int window_ = 1;
    // The OACK, or a write transfer's ACK.
    TIdBytes control_;
    bool oackInFlight_ = false;
    // A read transfer's window: block k (counted from 1 without wrapping)
    // in ring_[(k - 1) % window_], the first ringLength_ bytes of it.
    std::vector<TIdBytes> ring_;
    std::vector<std::size_t> ringLength_;
    std::uint64_t base_ = 1;    // the first block not acknowledged
    std::uint64_t cursor_ = 1;  // the block InFlight() shows
    std::uint64_t built_ = 0;   // blocks read from the stream
    std::uint64_t sentMost_ = 0;  // the highest block sent
    std::uint64_t final_ = 0;   // the last block once read; 0 before
    // A write transfer: the newest block stored, and how many since the
    // last ACK went out.
    std::uint16_t block_ = 0;
    int sinceAck_ = 0;
    bool lastBlock_ = false;  // stored (write)
    bool acknowledged_ = false;
    int sends_ = 0;  // of the window (or the control packet) in flight
    Clock::time_point sentAt_;
    Clock::time_point progressAt_;
    Clock::time_point deadline_;
    Clock::duration roundTrip_{};  // smoothed; zero until measured
    Clock::duration roundTripSpread_{};  // smoothed deviation from it
    Clock::duration spacing_{};    // between the blocks of a window
    Clock::duration leastSpacing_{};
    bool spacingDue_ = false;     // Deadline() is the next block's time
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
