#include "tftp/TftpTransfer.h"

#include <algorithm>
#include <cstdio>

TTftpTransfer::TTftpTransfer(bool receiving, orb::TStream& stream, const TTftpOptions& options,
                             const std::string& peerIP, int peerPort, const TTftpTimings& timings,
                             Clock::time_point now)
    : receiving_(receiving), stream_(stream), peerIP_(peerIP), peerPort_(peerPort),
      timings_(timings), sentAt_(now), progressAt_(now), deadline_(now)
{
    if (options.Policy == opDescribed) {
        if (options.BlockSize > 0) {
            blockSize_ = std::size_t(
                std::clamp(options.BlockSize, kTftpDefaultBlockSize, kTftpMaxBlockSize));
            control_ = BuildOackPacket(int(blockSize_));
        }
    } else {
        std::vector<std::pair<std::string, std::string>> accepted;
        for (TTftpOption option : options.Accepted) {
            switch (option) {
            case toBlockSize: {
                int size = options.BlockSize;
                if (options.PathBlockSize > 0)
                    size = std::max(std::min(size, options.PathBlockSize), kTftpMinBlockSize);
                blockSize_ = std::size_t(size);
                accepted.emplace_back("blksize", std::to_string(size));
                break;
            }
            case toTransferSize: {
                // A read tells what is left of its stream; a write repeats
                // the size its peer announced (the server checked the room).
                const std::int64_t size =
                    receiving_ ? options.AnnouncedSize : stream_.Size() - stream_.Position();
                // An empty file's size goes unsaid: curl takes "tsize 0" in
                // an OACK for a broken answer and gives up (its error 71),
                // and a client that hears no size still gets the file.
                if (size > 0 || (receiving_ && size == 0))
                    accepted.emplace_back("tsize", std::to_string(size));
                break;
            }
            case toWindowSize:
                window_ = options.WindowSize;
                accepted.emplace_back("windowsize", std::to_string(window_));
                break;
            }
        }
        if (!accepted.empty())
            control_ = BuildOackPacket(accepted);
    }
    oackInFlight_ = !control_.empty();
    if (receiving_) {
        if (!oackInFlight_)
            BuildAck();
        return;
    }
    ring_.resize(std::size_t(window_));
    ringLength_.resize(std::size_t(window_));
    if (!oackInFlight_)
        BuildData();
}

std::size_t TTftpTransfer::BufferSize() const
{
    return receiving_ ? blockSize_ + 4 : std::max(blockSize_, std::size_t(kTftpDefaultBlockSize)) + 4;
}

std::span<const std::uint8_t> TTftpTransfer::InFlight() const
{
    if (receiving_ || oackInFlight_)
        return control_;
    const std::size_t slot = std::size_t((cursor_ - 1) % std::uint64_t(window_));
    return {ring_[slot].data(), ringLength_[slot]};
}

void TTftpTransfer::BuildData()
{
    const std::uint64_t block = ++built_;
    const std::size_t slot = std::size_t((block - 1) % std::uint64_t(window_));
    TIdBytes& packet = ring_[slot];
    packet.resize(blockSize_ + 4);
    packet[0] = 0;
    packet[1] = TFTP_DATA;
    packet[2] = std::uint8_t(block >> 8);  // 65535 is followed by 0
    packet[3] = std::uint8_t(block & 0xFF);
    // The payload is read straight behind the header.
    const std::size_t got = stream_.Read(packet.data() + 4, blockSize_);
    ringLength_[slot] = 4 + got;
    if (got < blockSize_)
        final_ = block;
}

void TTftpTransfer::BuildAck()
{
    control_.assign({0, TFTP_ACK, std::uint8_t(block_ >> 8), std::uint8_t(block_ & 0xFF)});
    oackInFlight_ = false;
    sends_ = 0;
}

TTftpTransfer::TStep TTftpTransfer::Sent(Clock::time_point now)
{
    sentAt_ = now;
    if (receiving_ || oackInFlight_) {
        ++sends_;
        sinceAck_ = 0;
        if (receiving_ && lastBlock_)
            acknowledged_ = true;
        SetDeadline(now);
        return tsWait;
    }
    if (cursor_ == base_)
        ++sends_;
    sentMost_ = std::max(sentMost_, cursor_);
    ++cursor_;
    if (!NextInWindow(now))
        return tsWait;
    if (spacing_ > Clock::duration::zero()) {
        spacingDue_ = true;
        deadline_ = now + spacing_;
        return tsWait;
    }
    return tsSend;
}

bool TTftpTransfer::NextInWindow(Clock::time_point now)
{
    const bool more = cursor_ < base_ + std::uint64_t(window_) && (final_ == 0 || cursor_ <= final_);
    if (!more) {
        SetDeadline(now);
        return false;
    }
    if (cursor_ > built_)
        BuildData();
    return true;
}

void TTftpTransfer::Pace(bool lost)
{
    using namespace std::chrono;
    // Doubled on a loss; closed up again no further than half of that,
    // where the last loss came from.
    // That floor sinks slowly itself: most losses are the peer's machine
    // standing still for a moment, not the spacing, and a floor that only
    // rose would end at the cap after enough of them.
    if (lost) {
        spacing_ = std::clamp<Clock::duration>(spacing_ * 2, microseconds(50), milliseconds(1));
        leastSpacing_ = spacing_ / 2;
    } else {
        leastSpacing_ -= leastSpacing_ / 32;
        spacing_ = std::max(spacing_ - spacing_ / 8, leastSpacing_);
    }
}

void TTftpTransfer::SetDeadline(Clock::time_point now)
{
    const Clock::time_point giveUp = progressAt_ + std::chrono::milliseconds(timings_.GiveUpMs);
    if (acknowledged_) {
        deadline_ = std::min(now + std::chrono::milliseconds(timings_.DallyMs), giveUp);
        return;
    }
    const Clock::duration most = std::chrono::milliseconds(std::max(timings_.MaxResendMs, timings_.FirstResendMs));
    Clock::duration wait = std::chrono::milliseconds(timings_.FirstResendMs);
    // A window's ACK is waited for the round trip and four times its spread
    // (RFC 6298), not much longer: a peer that lost a block at the window's
    // tail, or after a gap it reported once, says nothing more, and the
    // window goes again only when this runs out.
    if (window_ > 1 && !receiving_ && roundTrip_ > Clock::duration::zero())
        wait = std::clamp<Clock::duration>(roundTrip_ + roundTripSpread_ * 4,
                                           std::chrono::milliseconds(timings_.WindowFloorMs), wait);
    for (int i = 1; i < sends_ && wait < most; ++i)
        wait *= 2;
    deadline_ = std::min(now + std::min(wait, most), giveUp);
}

TTftpTransfer::TStep TTftpTransfer::OnTimeout(Clock::time_point now)
{
    if (now < deadline_)
        return tsWait;
    if (spacingDue_) {
        spacingDue_ = false;
        return tsSend;
    }
    if (acknowledged_)
        return tsDone;  // a write transfer that lingered long enough
    if (now >= progressAt_ + std::chrono::milliseconds(timings_.GiveUpMs))
        throw ETransferTimeout(timings_.GiveUpMs);
    // Only the first time-out of a window widens the spacing: one that goes
    // unanswered again meets a peer standing still, not one flooded.
    if (window_ > 1 && !receiving_ && sends_ <= 1)
        Pace(true);
    cursor_ = base_;  // the whole window again
    return tsSend;
}

TTftpTransfer::TStep TTftpTransfer::OnPeerDatagram(std::span<const std::uint8_t> packet,
                                                   Clock::time_point now)
{
    // The socket raises these before a datagram gets here; a driver without
    // one is held to the same rules.
    if (packet.empty())
        throw orb::Exception("UDP Receive Error = 0.");
    if (packet.size() > BufferSize())
        throw orb::Exception("UDP datagram of " + std::to_string(packet.size()) +
                             " bytes is longer than the receive buffer of " +
                             std::to_string(BufferSize()) + " bytes");
    // A single byte gives no valid opcode: the missing one counts as zero.
    const std::uint16_t opcode =
        packet.size() >= 2 ? DecodeWord16(packet) : std::uint16_t(packet[0] << 8);
    switch (opcode) {
    case TFTP_ERROR:
        throw EPeerAborted(packet);
    case TFTP_ACK:
        if (receiving_)
            Unexpected(nullptr, packet);
        if (packet.size() < 4)
            Unexpected("ACK", packet);
        return OnAck(DecodeWord16(packet.subspan(2)), now);
    case TFTP_DATA:
        if (!receiving_)
            Unexpected(nullptr, packet);
        if (packet.size() < 4)
            Unexpected("DATA", packet);
        return OnData(packet, now);
    default:
        Unexpected(nullptr, packet);
    }
}

TTftpTransfer::TStep TTftpTransfer::OnAck(std::uint16_t number, Clock::time_point now)
{
    if (acknowledged_)
        return Repeated(now);
    if (oackInFlight_) {
        if (number != 0)
            return Repeated(now);
        Measure(now);
        oackInFlight_ = false;
        sends_ = 0;
        progressAt_ = now;
        BuildData();
        return tsSend;
    }
    // The blocks this ACK acknowledges, counted from the window's first; an
    // ACK for the block before it, or for none sent, moves nothing. A block
    // sent before the window went again from an earlier point counts: the
    // peer may have had it all along.
    const std::uint64_t outstanding = sentMost_ + 1 - base_;
    const std::uint64_t count = std::uint16_t(number - std::uint16_t(base_ - 1));
    if (count == 0 || count > outstanding)
        return Repeated(now);
    const std::uint64_t last = base_ - 1 + count;
    if (last == final_) {
        acknowledged_ = true;
        return tsDone;
    }
    Measure(now);
    // A whole window closes the spacing up. An ACK short of it is no sign
    // of loss: a peer may acknowledge more often than the window.
    if (window_ > 1 && last + 1 >= cursor_)
        Pace(false);
    spacingDue_ = false;
    base_ = last + 1;
    sends_ = 0;
    progressAt_ = now;
    // An ACK short of what went out says the peer lacks the block after it,
    // or that it acknowledges more often than the window. The rest goes
    // again from the first unacknowledged block once it is due, as for a
    // repeated packet; until then the window slides on with new blocks, so
    // that a peer answering each block, or each of a duplicating network's
    // copies, does not have the window sent over and over.
    if (cursor_ < base_ || now - sentAt_ >= RepeatThreshold())
        cursor_ = base_;
    return NextInWindow(now) ? tsSend : tsWait;
}

TTftpTransfer::TStep TTftpTransfer::OnData(std::span<const std::uint8_t> packet,
                                           Clock::time_point now)
{
    // A block stored before, or one after a gap: the peer repeats itself or
    // lost a block; either way the ACK of the newest block may be due.
    if (lastBlock_ || DecodeWord16(packet.subspan(2)) != std::uint16_t(block_ + 1))
        return Repeated(now);
    const auto payload = packet.subspan(4);
    if (stream_.Write(payload.data(), payload.size()) < payload.size())
        throw EWriteIncomplete(stream_.Position());
    Measure(now);
    ++block_;
    lastBlock_ = packet.size() < BufferSize();
    BuildAck();
    progressAt_ = now;
    if (lastBlock_ || ++sinceAck_ >= window_)
        return tsSend;
    // Inside a window: the rest of it should follow at once; if it does not
    // within the first resend time, the ACK of this block asks for it.
    deadline_ = std::min(now + std::chrono::milliseconds(timings_.FirstResendMs),
                         progressAt_ + std::chrono::milliseconds(timings_.GiveUpMs));
    return tsWait;
}

void TTftpTransfer::Measure(Clock::time_point now)
{
    // Only an answer to a packet sent once tells the round trip (Karn).
    if (sends_ != 1)
        return;
    const Clock::duration sample = now - sentAt_;
    if (roundTrip_ == Clock::duration::zero()) {
        roundTrip_ = sample;
        roundTripSpread_ = sample / 2;
        return;
    }
    const Clock::duration deviation = sample > roundTrip_ ? sample - roundTrip_ : roundTrip_ - sample;
    roundTripSpread_ = (roundTripSpread_ * 3 + deviation) / 4;
    roundTrip_ = (roundTrip_ * 7 + sample) / 8;
}

TTftpTransfer::Clock::duration TTftpTransfer::RepeatThreshold() const
{
    const Clock::duration floor = std::chrono::milliseconds(timings_.RepeatFloorMs);
    const Clock::duration cap = std::chrono::milliseconds(timings_.FirstResendMs);
    return std::min(std::max(floor, roundTrip_ * 2), cap);
}

TTftpTransfer::TStep TTftpTransfer::Repeated(Clock::time_point now)
{
    // The peer repeats itself: it may have missed the packet in flight. A
    // packet sent just now is on its way; sending it again would only double
    // what a duplicating network already doubled.
    if (now - sentAt_ < RepeatThreshold())
        return tsWait;
    cursor_ = base_;
    spacingDue_ = false;
    return tsSend;
}

void TTftpTransfer::Unexpected(const char* kind, std::span<const std::uint8_t> packet) const
{
    if (!kind)
        throw EIdTFTPIllegalOperation(UnexpectedOperationMessage(peerIP_, peerPort_));
    throw orb::Exception(std::string(kind) + " packet of " + std::to_string(packet.size()) +
                         " bytes from " + peerIP_ + ":" + std::to_string(peerPort_) +
                         " has no block number");
}

std::string PeerErrorText(std::span<const std::uint8_t> packet)
{
    if (packet.size() < 4)
        return "the peer sent a TFTP error without a code";
    const std::string code = std::to_string(DecodeWord16(packet.subspan(2)));
    std::string text;
    for (std::uint8_t byte : packet.subspan(4)) {
        if (byte == 0)
            break;
        if (text.size() == kMaxPeerErrorText) {
            text += "...";
            break;
        }
        text += byte >= 0x20 && byte < 0x7F ? char(byte) : '?';
    }
    if (text.empty())
        return "the peer sent TFTP error " + code + " without a message";
    return "the peer sent TFTP error " + code + " \"" + text + "\"";
}

EPeerAborted::EPeerAborted(std::span<const std::uint8_t> packet) : orb::Exception(PeerErrorText(packet)) {}

std::string ETransferTimeout::Reason() const
{
    // Whole seconds as such, shorter times (tests) to a tenth.
    char seconds[32];
    if (silentMs_ % 1000 == 0)
        std::snprintf(seconds, sizeof seconds, "%d", silentMs_ / 1000);
    else
        std::snprintf(seconds, sizeof seconds, "%.1f", silentMs_ / 1000.0);
    return std::string("no answer for ") + seconds + " s";
}

std::string TransferFailureText(const std::exception& failure)
{
    if (const auto* timeout = dynamic_cast<const ETransferTimeout*>(&failure))
        return timeout->Reason();
    return failure.what();
}
