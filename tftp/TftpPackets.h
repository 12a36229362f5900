// TFTP wire format: packets, requests and the error kinds.
//
// RFC 1350 packets with one option of RFC 2347, the block size (RFC 2348).
// Every 16-bit field travels most significant byte first; text fields are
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
// OACK carrying "blksize" with the block size in use; ends with two zero bytes.
TIdBytes BuildOackPacket(int blockSize);
TIdBytes BuildErrorPacket(std::uint16_t code, const std::string& message);

// "octet" and "binary" give tmOctet, "netascii" tmNetAscii, letter case
// aside; anything else raises EIdTFTPIllegalOperation.
TTransferMode ParseTransferMode(const std::string& mode);

struct TTftpRequest {
    std::uint16_t Opcode = 0;
    std::string FileName;
    TTransferMode Mode = tmOctet;
    std::int32_t RequestedBlockSize = 0;  // 0: none asked for
};

// Takes a request datagram apart; raises at the first fault, in the order:
// "Stream read error" (shorter than 2 bytes), unexpected opcode (from the
// sender), unsupported mode, block size that is no 32-bit integer.
TTftpRequest ParseRequest(std::span<const std::uint8_t> datagram, const std::string& peerIP,
                          int peerPort);

// "Unexpected operation from %s:%d"
std::string UnexpectedOperationMessage(const std::string& peerIP, int peerPort);

int TftpErrorCode(const std::exception& failure);

void SendErrorPacket(TIdUDPBase& endpoint, const std::string& peerIP, int peerPort,
                     std::uint16_t code, const std::string& message);
void SendErrorPacket(TIdUDPBase& endpoint, const std::string& peerIP, int peerPort,
                     const std::exception& failure);
void SendErrorPacket(TIdUDPClient& channel, std::uint16_t code, const std::string& message);
void SendErrorPacket(TIdUDPClient& channel, const std::exception& failure);
