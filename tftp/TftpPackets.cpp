/*
 * Takes request datagrams apart and builds the OACK, ACK and ERROR packets sent back. ParseRequest
 * consumes the datagram front to back through TakeField, which shrinks the caller's span, so the
 * order of the calls is the order of the fields on the wire. The policy then decides between the
 * rule table behind ParseOptions and a single check for a leading block size. Faults leave as
 * exceptions; the SendErrorPacket overloads turn an exception into a packet, with TftpErrorCode
 * choosing the code.
 */
#include "tftp/TftpPackets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <typeinfo>

namespace {

// Removes the text up to the first zero byte (and that byte) from `rest`;
// all of `rest` when it holds no zero byte.
std::string TakeField(std::span<const std::uint8_t>& rest)
{
    const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t(0));
    std::string field(rest.begin(), zero);
    // The min covers a field without a zero byte, where size + 1 would step past the end.
    // Afterwards an empty `rest` can mean either that the terminator was the last byte or that
    // there was none.
    rest = rest.subspan(std::min(rest.size(), field.size() + 1));
    return field;
}

// Accepts an optional sign and decimal digits within the 32-bit range; an empty text, a lone sign,
// blanks or trailing characters raise. Leading zeros are harmless, since the limit is on the value
// and not on the length.
std::int32_t StrToInt(const std::string& text)
{
    const auto invalid = [&] {
        return orb::Exception("'" + text + "' is not a valid integer value");
    };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw invalid();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            throw invalid();
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // The limit is one above INT32_MAX to let 2147483648 through for "-2147483648"; without a
        // minus sign the check after the loop rejects it.
        if (value > std::int64_t(INT32_MAX) + 1)
            throw invalid();
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        throw invalid();
    return std::int32_t(value);
}

// A decimal number of digits only (at most 18, so it cannot overflow);
// nullopt for anything else.
std::optional<std::int64_t> Unsigned(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string Lower(std::string text)
{
    // The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up
    // would give where char is signed.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The full policy's options: a table of name and handler. A handler takes
// the value text and returns whether the option is acknowledged.
struct TOptionRule {
    const char* name;
    TTftpOption option;
    // Writes to `options` only once the value has passed, so a false return leaves them as they
    // were.
    bool (*take)(const std::string& value, TTftpOptions& options);
};

const TOptionRule kOptionRules[] = {
    {"blksize", toBlockSize,
     [](const std::string& value, TTftpOptions& options) {
         // Above 65464 is lowered to it (RFC 2348 lets the server answer
         // less); below 8 or no number is left unacknowledged, not refused.
         const auto size = Unsigned(value);
         if (!size || *size < kTftpMinBlockSize)
             return false;
         // Lowered while still 64 bits wide: narrowing first would turn 4294967808 into 512. A
         // request for 70000 becomes 65464.
         options.BlockSize = std::int32_t(std::min<std::int64_t>(*size, kTftpMaxBlockSize));
         return true;
     }},
    {"tsize", toTransferSize,
     [](const std::string& value, TTftpOptions& options) {
         const auto size = Unsigned(value);
         if (!size)
             return false;
         // Zero is a valid value here: a read request sends it to ask for the size, and the
         // transfer then answers from its stream instead of AnnouncedSize.
         options.TransferSize = true;
         options.AnnouncedSize = *size;
         return true;
     }},
    {"windowsize", toWindowSize,
     [](const std::string& value, TTftpOptions& options) {
         const auto size = Unsigned(value);
         if (!size || *size < 1)
             return false;
         // A request for 100 blocks becomes 64; zero was turned down above, since a window must
         // hold at least one block.
         options.WindowSize = int(std::min<std::int64_t>(*size, kTftpMaxWindowSize));
         return true;
     }},
    // "timeout" (RFC 2349) is never acknowledged: the transfer keeps its own
    // resend schedule, which starts at 1.5 s, doubles, and answers a peer's
    // repeat at once. A peer's fixed interval (U-Boot asks for 5 s) would
    // only slow the recovery from a loss.
};

void ParseOptions(std::span<const std::uint8_t> rest, TTftpOptions& options)
{
    // Each round takes a name and its value, so the loop ends on any input. A last value without
    // its zero byte is still used, and names not in the table are skipped together with their
    // values.
    while (!rest.empty()) {
        const std::string name = Lower(TakeField(rest));
        if (rest.empty())
            break;  // a name without a value
        const std::string value = TakeField(rest);
        for (const TOptionRule& rule : kOptionRules) {
            if (name != rule.name)
                continue;
            // A repeated option counts once, as first given.
            const bool seen = std::find(options.Accepted.begin(), options.Accepted.end(),
                                        rule.option) != options.Accepted.end();
            // Only accepted values count as seen: blksize 4 followed by blksize 1024 gives 1024,
            // while 1024 followed by 2048 stays at 1024.
            if (!seen && rule.take(value, options))
                options.Accepted.push_back(rule.option);
        }
    }
}

}  // namespace

TIdBytes EncodeWord16(std::uint16_t value)
{
    return {std::uint8_t(value >> 8), std::uint8_t(value & 0xFF)};
}

std::uint16_t DecodeWord16(std::span<const std::uint8_t> bytes)
{
    // The length is not checked, so callers test the size first, as ParseRequest does.
    return std::uint16_t((bytes[0] << 8) | bytes[1]);
}

TIdBytes BuildAckPacket(std::uint16_t blockNumber)
{
    return {0, TFTP_ACK, std::uint8_t(blockNumber >> 8), std::uint8_t(blockNumber & 0xFF)};
}

TIdBytes BuildOackPacket(int blockSize)
{
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, at which a plain C string would end. "blksize" has to
    // stay a literal of its own, because its b is a hex digit and would be read into the \x06
    // escape. Block size 1024 gives 16 bytes: 2 + 8 + 4 + 2.
    const std::string packet = "\0\x06"s + "blksize\0"s + std::to_string(blockSize) + "\0\0"s;
    return TIdBytes(packet.begin(), packet.end());
}

TIdBytes BuildOackPacket(const std::vector<std::pair<std::string, std::string>>& options)
{
    TIdBytes packet{0, TFTP_OACK};
    for (const auto& [name, value] : options) {
        packet.insert(packet.end(), name.begin(), name.end());
        packet.push_back(0);
        packet.insert(packet.end(), value.begin(), value.end());
        packet.push_back(0);
    }
    return packet;
}

TIdBytes BuildErrorPacket(std::uint16_t code, const std::string& message)
{
    // Filling with zeros supplies both the opcode's high byte and the terminator after the text;
    // "abc" makes 8 bytes.
    TIdBytes packet(4 + message.size() + 1, 0);
    packet[1] = TFTP_ERROR;
    packet[2] = std::uint8_t(code >> 8);
    packet[3] = std::uint8_t(code & 0xFF);
    std::copy(message.begin(), message.end(), packet.begin() + 4);
    return packet;
}

TTransferMode ParseTransferMode(const std::string& mode)
{
    const std::string lower = Lower(mode);
    if (lower == "octet" || lower == "binary")
        return tmOctet;
    if (lower == "netascii")
        return tmNetAscii;
    // A request with no mode field also ends here, with an empty text. The message quotes the mode
    // as the peer spelled it.
    throw EIdTFTPIllegalOperation("Unsupported transfer mode: \"" + mode + "\"");
}

std::string UnexpectedOperationMessage(const std::string& peerIP, int peerPort)
{
    return "Unexpected operation from " + peerIP + ":" + std::to_string(peerPort);
}

TTftpRequest ParseRequest(std::span<const std::uint8_t> datagram, const std::string& peerIP,
                          int peerPort, TOptionPolicy policy)
{
    if (datagram.size() < 2)
        throw orb::Exception("Stream read error");
    TTftpRequest request;
    request.Opcode = DecodeWord16(datagram);
    // Checked before any text is read, so a stray DATA or ACK packet is reported as an unexpected
    // operation and not as a bad mode.
    if (request.Opcode != TFTP_RRQ && request.Opcode != TFTP_WRQ)
        throw EIdTFTPIllegalOperation(UnexpectedOperationMessage(peerIP, peerPort));
    std::span<const std::uint8_t> rest = datagram.subspan(2);
    request.FileName = TakeField(rest);
    request.Mode = ParseTransferMode(TakeField(rest));
    request.Options.Policy = policy;
    if (policy == opFull) {
        ParseOptions(rest, request.Options);
        return request;
    }
    // Only a block-size option in first place and in lower case counts.
    static const std::uint8_t kBlksize[8] = {'b', 'l', 'k', 's', 'i', 'z', 'e', 0};
    // Matches a datagram that ends right after the name, without a zero byte. The value is then
    // empty, so StrToInt raises, just as for "blksize" with its zero byte and nothing behind it.
    const bool exactName = rest.size() == 7 && std::memcmp(rest.data(), kBlksize, 7) == 0;
    // Comparing the zero byte too keeps longer names such as "blksize2" from matching.
    if (exactName || (rest.size() >= 8 && std::memcmp(rest.data(), kBlksize, 8) == 0)) {
        TakeField(rest);
        // The number is kept as sent, sign included. TTftpTransfer judges it: 100 is raised to
        // 512, while 0 or -5 gets no OACK and the default size.
        request.Options.BlockSize = StrToInt(TakeField(rest));
    }
    return request;
}

int TftpErrorCode(const std::exception& failure)
{
    // Table of kinds in code order; the kinds are siblings, so one matches at most.
    const struct {
        // Filled by pointer casts, which yield null for another type instead of throwing; a class
        // derived from one of the kinds matches as well.
        bool matches;
        std::uint16_t code;
    } kinds[] = {
        {dynamic_cast<const EIdTFTPFileNotFound*>(&failure) != nullptr, TFTP_ERR_FILE_NOT_FOUND},
        {dynamic_cast<const EIdTFTPAccessViolation*>(&failure) != nullptr,
         TFTP_ERR_ACCESS_VIOLATION},
        {dynamic_cast<const EIdTFTPAllocationExceeded*>(&failure) != nullptr,
         TFTP_ERR_ALLOCATION_EXCEEDED},
        {dynamic_cast<const EIdTFTPIllegalOperation*>(&failure) != nullptr,
         TFTP_ERR_ILLEGAL_OPERATION},
        {dynamic_cast<const EIdTFTPUnknownTransferID*>(&failure) != nullptr,
         TFTP_ERR_UNKNOWN_TRANSFER_ID},
        {dynamic_cast<const EIdTFTPFileAlreadyExists*>(&failure) != nullptr,
         TFTP_ERR_FILE_ALREADY_EXISTS},
        {dynamic_cast<const EIdTFTPNoSuchUser*>(&failure) != nullptr, TFTP_ERR_NO_SUCH_USER},
        {dynamic_cast<const EIdTFTPOptionNegotiationFailed*>(&failure) != nullptr,
         TFTP_ERR_OPTION_NEGOTIATION_FAILED},
    };
    // Stays in force when no kind matches, which covers general exceptions and a plain
    // EIdTFTPException.
    int code = TFTP_ERR_UNDEFINED;
    for (const auto& kind : kinds)
        if (kind.matches)
            code = kind.code;
    return code;
}

void SendErrorPacket(TIdUDPBase& endpoint, const std::string& peerIP, int peerPort,
                     std::uint16_t code, const std::string& message)
{
    endpoint.SendBuffer(peerIP, peerPort, BuildErrorPacket(code, message));
}

void SendErrorPacket(TIdUDPBase& endpoint, const std::string& peerIP, int peerPort,
                     const std::exception& failure)
{
    // The exception's what() text goes to the peer word for word, so wording chosen where a
    // failure is raised ends up on the wire.
    SendErrorPacket(endpoint, peerIP, peerPort, std::uint16_t(TftpErrorCode(failure)),
                    failure.what());
}

void SendErrorPacket(TIdUDPClient& channel, std::uint16_t code, const std::string& message)
{
    // No address is passed, unlike the endpoint overloads: the channel itself determines the peer.
    channel.SendBuffer(BuildErrorPacket(code, message));
}

void SendErrorPacket(TIdUDPClient& channel, const std::exception& failure)
{
    SendErrorPacket(channel, std::uint16_t(TftpErrorCode(failure)), failure.what());
}
