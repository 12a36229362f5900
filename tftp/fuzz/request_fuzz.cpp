// Takes any datagram apart as a request on the server port.
#include "tftp/TftpPackets.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const TTftpRequest request = ParseRequest(std::span(data, size), "127.0.0.1", 69);
        // Only a read or a write request is taken.
        if (request.Opcode != TFTP_RRQ && request.Opcode != TFTP_WRQ)
            std::abort();
        if (request.FileName.size() + 2 > size)
            std::abort();
    } catch (const std::exception& e) {
        // Every refusal becomes one ERROR packet with its message.
        const TIdBytes error = BuildErrorPacket(std::uint16_t(TftpErrorCode(e)), e.what());
        if (error.size() < 5 || error[1] != TFTP_ERROR || error.back() != 0)
            std::abort();
    }
    return 0;
}
