#include "tftp/IdTrivialFTPServer.h"

#include <algorithm>

namespace {

constexpr int kTimeoutMs = 1500;
constexpr int kMaxSends = 3;

// The peer sent an ERROR packet.
class EPeerAborted : public orb::Exception {
public:
    EPeerAborted() : orb::Exception("Operation aborted") {}
};

// Storing a block stored fewer bytes than given; `Position` is how far the
// stream got.
class EWriteIncomplete : public orb::Exception {
public:
    explicit EWriteIncomplete(std::int64_t position)
        : orb::Exception("Unable to complete write request, progress halted at " +
                         std::to_string(position) + " bytes")
    {
    }
};

}  // namespace

TIdTFTPServerThread::TIdTFTPServerThread(TIdTrivialFTPServer* server,
                                         std::shared_ptr<TIdTFTPServerLink> link, TTransferMode,
                                         const TPeerInfo& peerInfo, orb::TStream* stream,
                                         bool ownsStream, std::int32_t requestedBlockSize)
    : orb::TThread(true), Stream(stream), Channel(std::make_unique<TIdUDPClient>()),
      RequestedBlockSize(requestedBlockSize), OwnsStream(ownsStream), Server(server),
      link_(std::move(link))
{
    Channel->SetHost(peerInfo.Address);
    Channel->SetPort(peerInfo.PortNumber);
    Channel->SetReceiveTimeout(kTimeoutMs);
    Channel->SetBufferSize(kTftpDefaultBlockSize + 4);
}

TIdTFTPServerThread::~TIdTFTPServerThread()
{
    // Only reached with the stream still held when the thread never ran.
    if (OwnsStream)
        delete Stream;
}

bool TIdTFTPServerThread::Receiving() const
{
    return dynamic_cast<const TIdTFTPServerReceiveFileThread*>(this) != nullptr;
}

void TIdTFTPServerThread::Execute()
{
    try {
        Transfer();
    } catch (const EWriteIncomplete& e) {
        try {
            SendErrorPacket(*Channel, 3, e.Message());
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            SendErrorPacket(*Channel, e);
        } catch (...) {
        }
    }
    Finish();
}

void TIdTFTPServerThread::Transfer()
{
    const bool receiving = Receiving();
    TIdBytes outgoing;  // the packet in flight; empty: build the next one
    if (RequestedBlockSize > 0) {
        const std::size_t wanted = std::size_t(std::min(RequestedBlockSize, kTftpMaxBlockSize)) + 4;
        Channel->SetBufferSize(std::max(wanted, Channel->BufferSize()));
        outgoing = BuildOackPacket(int(Channel->BufferSize() - 4));
    }
    const std::size_t blockSize = Channel->BufferSize() - 4;
    const std::string& peerIP = Channel->Host();
    const int peerPort = Channel->Port();
    const orb::net::Endpoint peer = Channel->Remote();
    std::uint16_t blockNumber = 0;
    int retries = 0;
    // Send threads build DATA in place: header, then the payload read
    // straight behind it.
    TIdBytes data(receiving ? 0 : blockSize + 4);
    std::size_t dataLength = 0;
    bool dataPending = false;

    for (;;) {
        if (outgoing.empty() && !dataPending) {
            if (receiving) {
                outgoing = BuildAckPacket(blockNumber);
            } else {
                ++blockNumber;
                data[0] = 0;
                data[1] = TFTP_DATA;
                data[2] = std::uint8_t(blockNumber >> 8);
                data[3] = std::uint8_t(blockNumber & 0xFF);
                const std::size_t got = Stream->Read(data.data() + 4, blockSize);
                dataLength = 4 + got;
                dataPending = true;
                Finished = got < blockSize;
            }
            retries = 0;
        }
        if (retries == kMaxSends)
            throw EIdTFTPIllegalOperation("Timeout");
        if (dataPending)
            Channel->SendBuffer(std::span(data.data(), dataLength));
        else
            Channel->SendBuffer(outgoing);

        std::span<const std::uint8_t> packet;
        bool arrived = false;
        for (;;) {
            orb::net::Endpoint from;
            try {
                arrived = Channel->ReceiveBuffer(packet, from);
                if (!arrived || from == peer)
                    break;
            } catch (const EIdUDPReceiveError& e) {
                // An empty or oversized datagram is the peer's fault only
                // when the peer sent it.
                from = orb::net::Endpoint::From(e.PeerAddress, e.PeerPort);
                if (from == peer)
                    throw;
            }
            // Another sender: told off, and the wait starts again.
            try {
                const std::string id = from.Address() + ":" + std::to_string(from.port);
                SendErrorPacket(*Channel, from.Address(), from.port, 5, "Unknown transfer ID " + id);
            } catch (const std::exception&) {
            }
            arrived = false;
        }
        if (!arrived) {
            if (Finished)
                return;
            ++retries;
            continue;
        }

        const std::uint16_t opcode =
            packet.size() >= 2 ? DecodeWord16(packet) : std::uint16_t(packet[0] << 8);
        switch (opcode) {
        case TFTP_ACK:
            if (receiving)
                throw EIdTFTPIllegalOperation(UnexpectedOperationMessage(peerIP, peerPort));
            if (packet.size() < 4)
                throw orb::Exception("ACK packet of " + std::to_string(packet.size()) +
                                     " bytes from " + peerIP + ":" + std::to_string(peerPort) +
                                     " has no block number");
            if (DecodeWord16(packet.subspan(2)) == blockNumber) {
                outgoing.clear();
                dataPending = false;
            }
            if (Finished)
                return;
            break;
        case TFTP_DATA:
            if (!receiving)
                throw EIdTFTPIllegalOperation(UnexpectedOperationMessage(peerIP, peerPort));
            if (packet.size() < 4)
                throw orb::Exception("DATA packet of " + std::to_string(packet.size()) +
                                     " bytes from " + peerIP + ":" + std::to_string(peerPort) +
                                     " has no block number");
            if (DecodeWord16(packet.subspan(2)) == std::uint16_t(blockNumber + 1)) {
                const auto payload = packet.subspan(4);
                if (Stream->Write(payload.data(), payload.size()) < payload.size())
                    throw EWriteIncomplete(Stream->Position());
                outgoing.clear();
                ++blockNumber;
            }
            Finished = packet.size() < Channel->BufferSize();
            break;
        case TFTP_ERROR:
            throw EPeerAborted();
        default:
            throw EIdTFTPIllegalOperation(UnexpectedOperationMessage(peerIP, peerPort));
        }
    }
}

void TIdTFTPServerThread::Finish()
{
    if (OwnsStream) {
        delete Stream;
        Stream = nullptr;
        OwnsStream = false;
    }
    const TPeerInfo peer{Channel->Host(), Channel->Port()};
    const bool writeOperation = Receiving();
    try {
        orb::ui::Synchronize([&] {
            if (link_->Server) {
                link_->Server->ReportTransferComplete(Finished, peer, Stream, writeOperation);
                Stream = nullptr;
            }
        });
    } catch (...) {
        // A failing completion hook, or no UI thread any more: the transfer
        // is over either way.
    }
    Channel.reset();
}
