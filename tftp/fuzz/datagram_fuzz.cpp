// The server's datagram handling without sockets. Byte 0 picks the side:
//   even: request datagrams on the server port, answered into a capture,
//         under the described policy or (bit 1) the full one;
//   odd:  one transfer's protocol (TTftpTransfer) fed the peer's datagrams:
//         bit 1 a write, bits 2-4 the block size asked for, bit 5 the full
//         policy (with tsize), bits 6-7 a window of 1, 2, 4 or 8.
// The rest is a list of datagrams, each a length byte and that many bytes;
// for a transfer each is preceded by a byte of time passing (x 10 ms), and a
// length of zero stands for a wait without any datagram.
#include "tftp/IdTrivialFTPServer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Reader {
    std::span<const std::uint8_t> rest;
    bool Empty() const { return rest.empty(); }
    std::uint8_t Byte()
    {
        if (rest.empty())
            return 0;
        const std::uint8_t b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> Datagram()
    {
        const std::size_t n = std::min<std::size_t>(Byte(), rest.size());
        const auto d = rest.first(n);
        rest = rest.subspan(n);
        return d;
    }
};

// Replies are checked and counted; requests are taken apart and their
// files opened for reading beneath a fuzz folder, but no transfer starts.
class CapturingServer : public TIdTrivialFTPServer {
public:
    CapturingServer() : TIdTrivialFTPServer(nullptr) {}

    void SendBuffer(const std::string&, int, std::span<const std::uint8_t> data) override
    {
        if (data.size() < 5 || data[0] != 0 || data[1] != TFTP_ERROR || data.back() != 0)
            std::abort();
        ++replies;
    }
    void HandleReadRequest(std::string fileName, TTransferMode, const TPeerInfo&,
                           const TTftpOptions&) override
    {
        Open(fileName);
    }
    void HandleWriteRequest(std::string fileName, TTransferMode, const TPeerInfo&,
                            const TTftpOptions&) override
    {
        Open(fileName);
    }

    int replies = 0;
    int accepted = 0;

private:
    void Open(const std::string& fileName)
    {
        if (orb::NameLeadsOut(fileName))
            throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
        try {
            delete orb::TFileStream::OpenReadBeneath(fileName, orb::smDenyWrite);
        } catch (const orb::EFAccessRefused&) {
            throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
        } catch (const orb::Exception&) {
            throw EIdTFTPFileNotFound("Cannot open file " + fileName);
        }
        ++accepted;
    }
};

void ServerPort(Reader& in, std::uint8_t choice)
{
    CapturingServer server;
    server.OptionPolicy = (choice & 2) ? opFull : opDescribed;
    while (!in.Empty()) {
        const auto datagram = in.Datagram();
        const int replies = server.replies;
        const int accepted = server.accepted;
        try {
            server.HandleRequest(datagram, "127.0.0.1", 4000);
        } catch (const std::exception&) {
            // A general failure goes back to the listener after its reply.
        }
        const bool error = datagram.size() >= 2 && DecodeWord16(datagram) == TFTP_ERROR;
        const int expected = error || server.accepted > accepted ? 0 : 1;
        if (server.replies - replies != expected)
            std::abort();
    }
}

void Transfer(Reader& in, std::uint8_t choice)
{
    using Clock = TTftpTransfer::Clock;
    static const std::int32_t kSizes[] = {0, 8, 512, 1024, 1468, -1};
    const bool receiving = (choice & 2) != 0;
    const std::int32_t blockSize = kSizes[((choice >> 2) & 7) % 6];
    const std::size_t fileSize = std::size_t(in.Byte()) * 97;
    orb::TMemoryStream stream(TIdBytes(receiving ? 0 : fileSize, 'f'));
    TTftpOptions options = TTftpOptions::Described(blockSize);
    if (choice & 0x20) {
        options = TTftpOptions{};
        options.Policy = opFull;
        if (blockSize > 0) {
            options.BlockSize = std::max(blockSize, kTftpMinBlockSize);
            options.Accepted.push_back(toBlockSize);
        }
        options.TransferSize = true;
        options.AnnouncedSize = std::int64_t(fileSize);
        options.Accepted.push_back(toTransferSize);
        options.WindowSize = 1 << ((choice >> 6) & 3);
        options.Accepted.push_back(toWindowSize);
    }
    Clock::time_point now{};
    try {
        TTftpTransfer transfer(receiving, stream, options, "127.0.0.1", 4000, TTftpTimings{}, now);
        // A window goes out whole, each packet of it well formed.
        const auto send = [&] {
            for (int i = 0; i <= kTftpMaxWindowSize; ++i) {
                const auto packet = transfer.InFlight();
                // An OACK may be longer than a small block; DATA and ACK not.
                if (packet.size() < 4 || packet[0] != 0 ||
                    (packet[1] != TFTP_DATA && packet[1] != TFTP_ACK && packet[1] != TFTP_OACK) ||
                    (packet[1] != TFTP_OACK && packet.size() > transfer.BufferSize()))
                    std::abort();
                if (transfer.Sent(now) != TTftpTransfer::tsSend)
                    return;
            }
            std::abort();  // more than a window at once
        };
        send();
        while (!in.Empty()) {
            now += std::chrono::milliseconds(10 * in.Byte());
            const auto datagram = in.Datagram();
            TTftpTransfer::TStep step;
            // As on the socket: nothing is received past the deadline.
            if (datagram.empty() || now >= transfer.Deadline()) {
                now = transfer.Deadline();
                step = transfer.OnTimeout(now);
            } else {
                step = transfer.OnPeerDatagram(datagram, now);
            }
            if (step == TTftpTransfer::tsDone)
                break;
            if (step == TTftpTransfer::tsSend)
                send();
            if (transfer.Deadline() < now)
                std::abort();
        }
    } catch (const std::exception&) {
        // Ends the transfer after one ERROR packet (or none for the peer's).
    }
    if (receiving && stream.Size() > std::int64_t(65536) * (65464 + 4))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A folder with a file, a link out, a link to a device and a FIFO: a
    // request for any of them must neither escape nor block.
    // In the working directory, a scratch folder of run.sh.
    std::ofstream("1.dat") << "image";
    std::filesystem::create_symlink("/etc/passwd", "out");
    std::filesystem::create_symlink("/dev/zero", "zero");
    ::mkfifo("fifo", 0600);
    (void)::mkdir("sub", 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in{std::span(data, size)};
    const std::uint8_t choice = in.Byte();
    if (choice & 1)
        Transfer(in, choice);
    else
        ServerPort(in, choice);
    return 0;
}
