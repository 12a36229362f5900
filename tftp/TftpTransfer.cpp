#include "tftp/TftpTransfer.h"

#include <algorithm>
#include <cstdio>

TTftpTransfer::TTftpTransfer(bool receiving, orb::TStream& stream, std::int32_t requestedBlockSize,
                             const std::string& peerIP, int peerPort, const TTftpTimings& timings,
                             Clock::time_point now)
    : receiving_(receiving), stream_(stream), peerIP_(peerIP), peerPort_(peerPort),
      timings_(timings), sentAt_(now), progressAt_(now), deadline_(now)
{
    std::size_t bufferSize = kTftpDefaultBlockSize + 4;
    if (requestedBlockSize > 0) {
        const std::size_t wanted = std::size_t(std::min(requestedBlockSize, kTftpMaxBlockSize)) + 4;
        packet_.resize(std::max(wanted, bufferSize));
        const TIdBytes oack = BuildOackPacket(int(packet_.size() - 4));
        std::copy(oack.begin(), oack.end(), packet_.begin());
        length_ = oack.size();
        return;
    }
    packet_.resize(bufferSize);
    if (receiving_)
        BuildAck();
    else
        BuildData();
}

void TTftpTransfer::BuildData()
{
    ++block_;  // 65535 is followed by 0
    packet_[0] = 0;
    packet_[1] = TFTP_DATA;
    packet_[2] = std::uint8_t(block_ >> 8);
    packet_[3] = std::uint8_t(block_ & 0xFF);
    // The payload is read straight behind the header.
    const std::size_t blockSize = packet_.size() - 4;
    const std::size_t got = stream_.Read(packet_.data() + 4, blockSize);
    length_ = 4 + got;
    lastBlock_ = got < blockSize;
    sends_ = 0;
}

void TTftpTransfer::BuildAck()
{
    packet_[0] = 0;
    packet_[1] = TFTP_ACK;
    packet_[2] = std::uint8_t(block_ >> 8);
    packet_[3] = std::uint8_t(block_ & 0xFF);
    length_ = 4;
    sends_ = 0;
}

void TTftpTransfer::Sent(Clock::time_point now)
{
    ++sends_;
    sentAt_ = now;
    const Clock::time_point giveUp = progressAt_ + std::chrono::milliseconds(timings_.GiveUpMs);
    if (receiving_ && lastBlock_) {
        acknowledged_ = true;
        deadline_ = std::min(now + std::chrono::milliseconds(timings_.DallyMs), giveUp);
        return;
    }
    const int most = std::max(timings_.MaxResendMs, timings_.FirstResendMs);
    int wait = timings_.FirstResendMs;
    for (int i = 1; i < sends_ && wait < most; ++i)
        wait *= 2;
    deadline_ = std::min(now + std::chrono::milliseconds(std::min(wait, most)), giveUp);
}

TTftpTransfer::TStep TTftpTransfer::OnTimeout(Clock::time_point now)
{
    if (now < deadline_)
        return tsWait;
    if (acknowledged_)
        return tsDone;  // a write transfer that lingered long enough
    if (now >= progressAt_ + std::chrono::milliseconds(timings_.GiveUpMs))
        throw ETransferTimeout(timings_.GiveUpMs);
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
    case TFTP_ACK: {
        if (receiving_)
            Unexpected(nullptr, packet);
        if (packet.size() < 4)
            Unexpected("ACK", packet);
        if (acknowledged_ || DecodeWord16(packet.subspan(2)) != block_)
            return Repeated(now);
        if (lastBlock_) {
            acknowledged_ = true;
            return tsDone;
        }
        Measure(now);
        BuildData();
        progressAt_ = now;
        return tsSend;
    }
    case TFTP_DATA: {
        if (!receiving_)
            Unexpected(nullptr, packet);
        if (packet.size() < 4)
            Unexpected("DATA", packet);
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
        return tsSend;
    }
    default:
        Unexpected(nullptr, packet);
    }
}

void TTftpTransfer::Measure(Clock::time_point now)
{
    // Only an answer to a packet sent once tells the round trip (Karn).
    if (sends_ != 1)
        return;
    const Clock::duration sample = now - sentAt_;
    roundTrip_ = roundTrip_ == Clock::duration::zero() ? sample : (roundTrip_ * 7 + sample) / 8;
}

TTftpTransfer::TStep TTftpTransfer::Repeated(Clock::time_point now)
{
    // The peer repeats itself: it may have missed the packet in flight. A
    // packet sent just now is on its way; sending it again would only double
    // what a duplicating network already doubled.
    const Clock::duration floor = std::chrono::milliseconds(timings_.RepeatFloorMs);
    const Clock::duration cap = std::chrono::milliseconds(timings_.FirstResendMs);
    const Clock::duration threshold = std::min(std::max(floor, roundTrip_ * 2), cap);
    return now - sentAt_ >= threshold ? tsSend : tsWait;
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
