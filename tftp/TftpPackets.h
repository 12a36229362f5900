// TFTP wire format: packets, requests and the error kinds.
//
// RFC 1350 packets with the options of RFC 2347, under one of two policies
// that the server's owner chooses (TOptionPolicy): the described one takes
// a block size (RFC 2348) only as the first option and in lower case; the
// full one takes blksize, tsize (RFC 2349) and windowsize (RFC 7440) in any
// order and letter case. Every 16-bit field travels most significant byte first; text fields are
// raw bytes ended by one zero byte. Stateless; any thread.
//
// Every failure of the TFTP service ends in one ERROR packet whose code
// follows from the failure's kind (TftpErrorCode): the eight kinds below
// carry codes 1 to 8, anything else (EIdTFTPException itself and general
// failures) code 0.
#pragma once

#include "platform/Udp.h"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

enum : std::uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6,
};

// Codes of ERROR packets (RFC 1350, 2347), one per error kind below.
enum : std::uint16_t {
    TFTP_ERR_UNDEFINED = 0,
    TFTP_ERR_FILE_NOT_FOUND = 1,
    TFTP_ERR_ACCESS_VIOLATION = 2,
    TFTP_ERR_ALLOCATION_EXCEEDED = 3,
    TFTP_ERR_ILLEGAL_OPERATION = 4,
    TFTP_ERR_UNKNOWN_TRANSFER_ID = 5,
    TFTP_ERR_FILE_ALREADY_EXISTS = 6,
    TFTP_ERR_NO_SUCH_USER = 7,
    TFTP_ERR_OPTION_NEGOTIATION_FAILED = 8,
};

constexpr int kTftpDefaultBlockSize = 512;
// The largest block size RFC 2348 allows; larger requests are served with it.
constexpr int kTftpMaxBlockSize = 65464;

enum TTransferMode { tmNetAscii, tmOctet };

// How a request's options are taken.
//   opDescribed: "blksize" as the first option, in lower case, honoured
//     with at least 512 bytes; everything else ignored; the OACK ends with
//     one zero byte more than RFC 2347's. The device this tool updates is
//     served this way, and a boot loader that never saw an OACK for other
//     requests could mishandle one.
//   opFull: RFC 2347/2348/2349/7440: options in any order and letter case,
//     blksize 8 to 65464 (lowered to what fits the path to the peer, never
//     refused), tsize (left out for an empty file), windowsize 1 to 64; a
//     value out of range or not a number leaves its option unacknowledged;
//     the OACK has the standard form.
enum TOptionPolicy { opDescribed, opFull };

// The options a transfer acknowledges, in the order the OACK names them.
enum TTftpOption { toBlockSize, toTransferSize, toWindowSize };

constexpr int kTftpMinBlockSize = 8;
constexpr int kTftpMaxWindowSize = 64;

// What a request asked for, as its server's policy took it.
struct TTftpOptions {
    TOptionPolicy Policy = opDescribed;
    // opDescribed: the signed value asked for, 0 when none; opFull: 0 when
    // none, else 8 to 65464.
    std::int32_t BlockSize = 0;
    bool TransferSize = false;
    std::int64_t AnnouncedSize = 0;  // tsize of a write request
    int WindowSize = 0;              // 0: none, else 1 to 64
    std::vector<TTftpOption> Accepted;  // opFull: in the request's order
    // Set by the transfer, not the request: the largest block that fits the
    // path to the peer, 0 when the system does not tell.
    int PathBlockSize = 0;

    static TTftpOptions Described(std::int32_t requestedBlockSize)
    {
        TTftpOptions options;
        options.BlockSize = requestedBlockSize;
        return options;
    }
};

class EIdTFTPException : public EIdException {
public:
    using EIdException::EIdException;
};

#define ORB_TFTP_ERROR_KIND(Name)                  \
    class Name : public EIdTFTPException {         \
    public:                                        \
        using EIdTFTPException::EIdTFTPException;  \
    };
ORB_TFTP_ERROR_KIND(EIdTFTPFileNotFound)             // 1
ORB_TFTP_ERROR_KIND(EIdTFTPAccessViolation)          // 2
ORB_TFTP_ERROR_KIND(EIdTFTPAllocationExceeded)       // 3
ORB_TFTP_ERROR_KIND(EIdTFTPIllegalOperation)         // 4
ORB_TFTP_ERROR_KIND(EIdTFTPUnknownTransferID)        // 5
ORB_TFTP_ERROR_KIND(EIdTFTPFileAlreadyExists)        // 6
ORB_TFTP_ERROR_KIND(EIdTFTPNoSuchUser)               // 7
ORB_TFTP_ERROR_KIND(EIdTFTPOptionNegotiationFailed)  // 8
#undef ORB_TFTP_ERROR_KIND

TIdBytes EncodeWord16(std::uint16_t value);
// Callers pass at least two bytes.
std::uint16_t DecodeWord16(std::span<const std::uint8_t> bytes);

TIdBytes BuildAckPacket(std::uint16_t blockNumber);
// The described OACK: "blksize" with the block size in use, then two zero
// bytes.
TIdBytes BuildOackPacket(int blockSize);
// RFC 2347's OACK: each name and value ended by one zero byte.
TIdBytes BuildOackPacket(const std::vector<std::pair<std::string, std::string>>& options);
TIdBytes BuildErrorPacket(std::uint16_t code, const std::string& message);

// "octet" and "binary" give tmOctet, "netascii" tmNetAscii, letter case
// aside; anything else raises EIdTFTPIllegalOperation.
TTransferMode ParseTransferMode(const std::string& mode);

struct TTftpRequest {
    std::uint16_t Opcode = 0;
    std::string FileName;
    TTransferMode Mode = tmOctet;
    TTftpOptions Options;
};

// Takes a request datagram apart; raises at the first fault, in the order:
// "Stream read error" (shorter than 2 bytes), unexpected opcode (from the
// sender), unsupported mode, and under the described policy a block size
// that is no 32-bit integer. The full policy refuses no option.
TTftpRequest ParseRequest(std::span<const std::uint8_t> datagram, const std::string& peerIP,
                          int peerPort, TOptionPolicy policy = opDescribed);

// "Unexpected operation from %s:%d"
std::string UnexpectedOperationMessage(const std::string& peerIP, int peerPort);

int TftpErrorCode(const std::exception& failure);

void SendErrorPacket(TIdUDPBase& endpoint, const std::string& peerIP, int peerPort,
                     std::uint16_t code, const std::string& message);
void SendErrorPacket(TIdUDPBase& endpoint, const std::string& peerIP, int peerPort,
                     const std::exception& failure);
void SendErrorPacket(TIdUDPClient& channel, std::uint16_t code, const std::string& message);
void SendErrorPacket(TIdUDPClient& channel, const std::exception& failure);
