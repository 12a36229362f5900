/*
 * Checks the packet functions alone, with no server, socket or clock: bytes go in, and fields,
 * bytes or an exception come out. Requests are put together byte by byte and given to ParseRequest
 * without a policy argument, so its default rules apply; one table lists what is accepted and
 * another what is refused, with the exact message and error code. The remaining tests compare
 * built ACK, OACK and ERROR packets with their expected bytes and map each kind of exception to
 * the code a peer would see.
 */
#include "tftp/TftpPackets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts the opcode in front of rest and adds nothing else, not even a closing zero byte, so a row
// can leave one out and describe a malformed request exactly.
TIdBytes Request(std::uint16_t opcode, const std::string& rest)
{
    TIdBytes packet = EncodeWord16(opcode);
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

using namespace std::string_literals;

struct ParseRow {
    const char* name;
    std::string body;  // after the opcode (RRQ)
    std::string fileName;
    TTransferMode mode;
    // 0 when no block size was taken from the request.
    std::int32_t blockSize;
};

class ParseRequestAccepts : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseRequestAccepts, the_request_fields)
{
    const ParseRow& row = GetParam();
    // The address and port matter only for error messages; none is expected here.
    const TTftpRequest r = ParseRequest(Request(TFTP_RRQ, row.body), "10.0.0.2", 1234);
    EXPECT_EQ(r.Opcode, TFTP_RRQ);
    EXPECT_EQ(r.FileName, row.fileName);
    EXPECT_EQ(r.Mode, row.mode);
    EXPECT_EQ(r.Options.BlockSize, row.blockSize);
}

// Just the option directly behind the mode counts, and its name must be "blksize" in small
// letters, while the mode may be in any case. The number is passed on without limits: 8, -1 and
// 2147483647 come out as written, so a caller must check the range itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseRequestAccepts,
    ::testing::Values(
        ParseRow{"octet_without_options", "1.dat\0octet\0"s, "1.dat", tmOctet, 0},
        ParseRow{"capital_OCTET", "1.dat\0OCTET\0"s, "1.dat", tmOctet, 0},
        ParseRow{"Binary_is_octet", "a\0Binary\0"s, "a", tmOctet, 0},
        ParseRow{"NetAscii", "a\0NetAscii\0"s, "a", tmNetAscii, 0},
        ParseRow{"blksize_1024", "a\0octet\0blksize\0" "1024\0"s, "a", tmOctet, 1024},
        ParseRow{"blksize_8_is_passed_on_as_asked", "a\0octet\0blksize\0" "8\0"s, "a", tmOctet, 8},
        ParseRow{"blksize_minus_one", "a\0octet\0blksize\0-1\0"s, "a", tmOctet, -1},
        ParseRow{"blksize_with_plus_sign", "a\0octet\0blksize\0+600\0"s, "a", tmOctet, 600},
        ParseRow{"blksize_largest_integer", "a\0octet\0blksize\0" "2147483647\0"s, "a", tmOctet,
                 2147483647},
        ParseRow{"blksize_value_without_its_zero_byte", "a\0octet\0blksize\0" "1468"s, "a",
                 tmOctet, 1468},
        ParseRow{"what_follows_the_value_is_ignored",
                 "a\0octet\0blksize\0" "1024\0tsize\0" "0\0"s, "a", tmOctet, 1024},
        ParseRow{"capital_BLKSIZE_is_ignored", "a\0octet\0BLKSIZE\0" "1024\0"s, "a", tmOctet, 0},
        ParseRow{"blksize_in_second_place_is_ignored",
                 "a\0octet\0tsize\0" "0\0blksize\0" "1024\0"s, "a", tmOctet, 0},
        ParseRow{"blksizex_is_another_option", "a\0octet\0blksizex\0" "1024\0"s, "a", tmOctet, 0},
        ParseRow{"empty_file_name", "\0octet\0"s, "", tmOctet, 0},
        ParseRow{"mode_without_its_zero_byte", "a\0octet"s, "a", tmOctet, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRequest, a_bare_blksize_name_at_the_end_fails_for_its_empty_value)
{
    // FAIL returns from the test and throws nothing, so the handlers below see only what
    // ParseRequest throws.
    try {
        ParseRequest(Request(TFTP_RRQ, "a\0octet\0blksize"s), "h", 1);
        FAIL() << "no failure";
    } catch (const EIdTFTPException&) {
        FAIL() << "a general failure was expected";
    } catch (const orb::Exception& e) {
        EXPECT_EQ(e.Message(), "'' is not a valid integer value");
        // Code 0 is what a failure outside the TFTP exceptions gets; its text alone tells the peer
        // the reason.
        EXPECT_EQ(TftpErrorCode(e), 0);
    }
}

struct RefusedRow {
    const char* name;
    TIdBytes datagram;
    // 0 for general failures, such as a datagram too short or a bad number; 4 for an illegal
    // operation.
    int code;
    std::string message;
};

class ParseRequestRefuses : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(ParseRequestRefuses, with_the_code_and_message)
{
    const RefusedRow& row = GetParam();
    try {
        // This address and port must come back in the "Unexpected operation" messages.
        ParseRequest(row.datagram, "192.168.1.7", 3456);
        FAIL() << "no failure";
    } catch (const orb::Exception& e) {
        EXPECT_EQ(e.Message(), row.message);
        EXPECT_EQ(TftpErrorCode(e), row.code);
    }
}

// A datagram of fewer than two bytes fails while its opcode is read. "name.bin" without the s
// suffix has no zero byte, so all of it is the file name and the mode is empty. 2147483648 is one
// above the largest 32-bit integer, which the accepting table takes. A bad mode is reported ahead
// of a bad block size when a request has both.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseRequestRefuses,
    ::testing::Values(
        RefusedRow{"empty_datagram", {}, 0, "Stream read error"},
        RefusedRow{"one_byte", {1}, 0, "Stream read error"},
        RefusedRow{"opcode_0", Request(0, "a\0octet\0"s), 4,
                   "Unexpected operation from 192.168.1.7:3456"},
        RefusedRow{"opcode_DATA", Request(TFTP_DATA, "a\0octet\0"s), 4,
                   "Unexpected operation from 192.168.1.7:3456"},
        RefusedRow{"opcode_ACK", Request(TFTP_ACK, ""), 4,
                   "Unexpected operation from 192.168.1.7:3456"},
        RefusedRow{"opcode_ERROR", Request(TFTP_ERROR, ""), 4,
                   "Unexpected operation from 192.168.1.7:3456"},
        RefusedRow{"opcode_OACK", Request(TFTP_OACK, ""), 4,
                   "Unexpected operation from 192.168.1.7:3456"},
        RefusedRow{"opcode_7", Request(7, "a\0octet\0"s), 4,
                   "Unexpected operation from 192.168.1.7:3456"},
        RefusedRow{"mode_mail", Request(TFTP_WRQ, "a\0mail\0"s), 4,
                   "Unsupported transfer mode: \"mail\""},
        RefusedRow{"empty_mode", Request(TFTP_RRQ, "a\0\0"s), 4,
                   "Unsupported transfer mode: \"\""},
        RefusedRow{"no_zero_byte_at_all", Request(TFTP_RRQ, "name.bin"), 4,
                   "Unsupported transfer mode: \"\""},
        RefusedRow{"mode_is_checked_before_the_option",
                   Request(TFTP_RRQ, "a\0mail\0blksize\0abc\0"s), 4,
                   "Unsupported transfer mode: \"mail\""},
        RefusedRow{"blksize_abc", Request(TFTP_RRQ, "a\0octet\0blksize\0abc\0"s), 0,
                   "'abc' is not a valid integer value"},
        RefusedRow{"blksize_empty", Request(TFTP_RRQ, "a\0octet\0blksize\0\0"s), 0,
                   "'' is not a valid integer value"},
        RefusedRow{"blksize_beyond_32_bits", Request(TFTP_RRQ, "a\0octet\0blksize\0" "2147483648\0"s),
                   0, "'2147483648' is not a valid integer value"},
        RefusedRow{"blksize_with_space", Request(TFTP_RRQ, "a\0octet\0blksize\0 512\0"s), 0,
                   "' 512' is not a valid integer value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Packets, words_travel_most_significant_byte_first)
{
    EXPECT_EQ(EncodeWord16(0x1234), (TIdBytes{0x12, 0x34}));
    // Only the first two bytes are read; the third is left alone.
    EXPECT_EQ(DecodeWord16(TIdBytes{0xFF, 0xFE, 0x00}), 0xFFFE);
    // 258 is 0x0102, so a swapped byte order would show as 2, 1.
    EXPECT_EQ(BuildAckPacket(258), (TIdBytes{0, 4, 1, 2}));
    // The block after 65535 is 0.
    EXPECT_EQ(std::uint16_t(std::uint16_t(65535) + 1), 0);
}

TEST(Packets, the_oack_for_512_is_15_bytes_ending_in_two_zero_bytes)
{
    EXPECT_EQ(BuildOackPacket(512), Request(TFTP_OACK, "blksize\0" "512\0\0"s));
    // 2 bytes of opcode, 8 for "blksize" and its zero, 3 digits and 2 zero bytes make 15.
    EXPECT_EQ(BuildOackPacket(512).size(), 15u);
    // Two digits more than 512, hence 17.
    EXPECT_EQ(BuildOackPacket(65464).size(), 17u);
}

TEST(Packets, an_error_for_a_missing_file_begins_with_00_05_00_01)
{
    const TIdBytes packet = BuildErrorPacket(TftpErrorCode(EIdTFTPFileNotFound("Cannot open file x")),
                                             "Cannot open file x");
    // The code's bytes stand in a literal of their own because "\x01C" would be read as one
    // hexadecimal escape: the C of "Cannot" is a hexadecimal digit.
    EXPECT_EQ(packet, Request(TFTP_ERROR, "\0\x01"s "Cannot open file x\0"s));
}

TEST(Packets, each_error_kind_has_its_code)
{
    struct Row {
        // Holds exceptions of unrelated types in one array and keeps the real type of each.
        std::exception_ptr failure;
        int code;
    } rows[] = {
        {std::make_exception_ptr(EIdTFTPException("x")), 0},
        {std::make_exception_ptr(EIdTFTPFileNotFound("x")), 1},
        {std::make_exception_ptr(EIdTFTPAccessViolation("x")), 2},
        {std::make_exception_ptr(EIdTFTPAllocationExceeded("x")), 3},
        {std::make_exception_ptr(EIdTFTPIllegalOperation("x")), 4},
        {std::make_exception_ptr(EIdTFTPUnknownTransferID("x")), 5},
        {std::make_exception_ptr(EIdTFTPFileAlreadyExists("x")), 6},
        {std::make_exception_ptr(EIdTFTPNoSuchUser("x")), 7},
        {std::make_exception_ptr(EIdTFTPOptionNegotiationFailed("x")), 8},
        {std::make_exception_ptr(EIdException("x")), 0},
        {std::make_exception_ptr(orb::Exception("Stream read error")), 0},
        {std::make_exception_ptr(std::runtime_error("x")), 0},
    };
    // Each failure is thrown again and caught as std::exception, so TftpErrorCode has to find the
    // code from the real type behind the reference. The last three rows lie outside the TFTP
    // exceptions and give 0, like the plain EIdTFTPException.
    for (const Row& row : rows) {
        try {
            std::rethrow_exception(row.failure);
        } catch (const std::exception& e) {
            // The type's name in the message tells which row failed.
            EXPECT_EQ(TftpErrorCode(e), row.code) << typeid(e).name();
        }
    }
}

}  // namespace
