// Takes any datagram apart as a request on the server port, under both
// option policies.
#include "tftp/TftpPackets.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (TOptionPolicy policy : {opDescribed, opFull}) {
        try {
            const TTftpRequest request = ParseRequest(std::span(data, size), "127.0.0.1", 69, policy);
            // Only a read or a write request is taken.
            if (request.Opcode != TFTP_RRQ && request.Opcode != TFTP_WRQ)
                std::abort();
            if (request.FileName.size() + 2 > size)
                std::abort();
            const TTftpOptions& o = request.Options;
            if (policy == opDescribed && !o.Accepted.empty())
                std::abort();
            // Each option once, in range when acknowledged, absent otherwise.
            int seen[3] = {0, 0, 0};
            for (TTftpOption option : o.Accepted)
                if (++seen[option] > 1)
                    std::abort();
            if (policy == opFull &&
                ((seen[toBlockSize] != 0) != (o.BlockSize != 0) ||
                 (seen[toBlockSize] && (o.BlockSize < kTftpMinBlockSize || o.BlockSize > kTftpMaxBlockSize)) ||
                 (seen[toWindowSize] != 0) != (o.WindowSize != 0) ||
                 (seen[toWindowSize] && (o.WindowSize < 1 || o.WindowSize > kTftpMaxWindowSize)) ||
                 (seen[toTransferSize] != 0) != o.TransferSize || o.AnnouncedSize < 0))
                std::abort();
            // The full policy's OACK names each accepted option once.
            std::vector<std::pair<std::string, std::string>> named;
            for (TTftpOption option : o.Accepted)
                named.emplace_back(option == toBlockSize ? "blksize" : option == toTransferSize ? "tsize" : "windowsize", "1");
            const TIdBytes oack = BuildOackPacket(named);
            if (oack.size() < 2 || oack[1] != TFTP_OACK || (!named.empty() && oack.back() != 0))
                std::abort();
        } catch (const std::exception& e) {
            // Only the described policy refuses a request for its options.
            if (policy == opFull && e.what() != std::string("Stream read error") &&
                dynamic_cast<const EIdTFTPIllegalOperation*>(&e) == nullptr)
                std::abort();
            // Every refusal becomes one ERROR packet with its message.
            const TIdBytes error = BuildErrorPacket(std::uint16_t(TftpErrorCode(e)), e.what());
            if (error.size() < 5 || error[1] != TFTP_ERROR || error.back() != 0)
                std::abort();
        }
    }
    return 0;
}
