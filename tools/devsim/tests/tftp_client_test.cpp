/*
 * Runs TftpFetch over loopback against a small in-process TFTP server, and against a bare UDP
 * socket where no answer is wanted. Files builds the server's settings and To the matching client
 * options, so a test states only what differs. The size table covers how a transfer ends and which
 * block size it uses; the single tests cover the request's bytes, resending and the ways a fetch
 * fails. Failures arrive as ETftpFetchFailed, whose code and text are checked.
 */
#include "tools/devsim/TftpClient.h"
#include "tools/devsim/tests/TinyTftpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orb::devsim {
namespace {

using test::TinyTftpServer;

// A linear congruential generator: the same size and seed give the same bytes. Bits 16 to 23 are
// used because the lowest bits of such a generator repeat after a few steps. Seed 1 becomes
// 0x41C67EA6, so the first byte is 0xC6.
std::string Bytes(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

TinyTftpServer::Settings Files(std::map<std::string, std::string> files, bool honour = true,
                               int loseBlockOnce = -1)
{
    TinyTftpServer::Settings s;
    s.files = std::move(files);
    s.honourBlockSize = honour;
    s.loseBlockOnce = loseBlockOnce;
    return s;
}

TftpFetchOptions To(const TinyTftpServer& server, const std::string& name, int blockSize)
{
    TftpFetchOptions o;
    o.server = "127.0.0.1";
    o.port = server.Port();
    o.fileName = name;
    o.blockSize = blockSize;
    o.timeoutMs = 1000;
    o.retries = 5;
    return o;
}

struct SizeRow {
    const char* name;
    size_t size;
    // 0 sends no block size option at all.
    int blockSize;         // asked for
    bool serverHonours;
    int expectedBlockSize; // the transfer ran with
};

class FetchSizes : public ::testing::TestWithParam<SizeRow> {};

TEST_P(FetchSizes, fetches_the_file_byte_identical)
{
    const SizeRow& row = GetParam();
    std::string content = Bytes(row.size, unsigned(row.size));
    TinyTftpServer server(Files({{"f.bin", content}}, row.serverHonours));
    TftpFetchResult r = TftpFetch(To(server, "f.bin", row.blockSize));
    EXPECT_EQ(r.data, content);
    EXPECT_EQ(r.blockSize, row.expectedBlockSize);
    // An acknowledgement needs both sides: the client must have asked and the server must honour
    // the option.
    EXPECT_EQ(r.optionAcknowledged, row.serverHonours && row.blockSize != 0);
}

// A block shorter than the block size ends a transfer. So 1468 bytes at 1468 take one full and one
// empty block, while 100000 bytes take 68 full blocks and a last one of 176. The last row needs
// 65538 blocks, more than a 16-bit block number can count.
INSTANTIATE_TEST_SUITE_P(
    Rows, FetchSizes,
    ::testing::Values(
        SizeRow{"empty_file", 0, 1468, true, 1468},
        SizeRow{"exactly_one_block_ends_with_an_empty_block", 1468, 1468, true, 1468},
        SizeRow{"exact_multiple_of_the_block_size", 1468 * 5, 1468, true, 1468},
        SizeRow{"partial_last_block", 100000, 1468, true, 1468},
        SizeRow{"server_ignoring_the_option_gives_512", 5000, 1468, false, 512},
        SizeRow{"no_option_asked_gives_512", 1024, 0, true, 512},
        SizeRow{"server_granting_more_than_asked_is_followed", 3000, 100, true, 512},
        SizeRow{"more_than_65536_blocks_wraps_the_block_number", 512 * 65537 + 7, 512, true, 512}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TftpFetch, request_asks_octet_mode_with_the_block_size_as_first_option)
{
    TinyTftpServer server(Files({{"1.dat", "abc"}}));
    TftpFetch(To(server, "1.dat", 1468));
    ASSERT_EQ(server.Requests().size(), 1u);
    // The length is given because the text holds zero bytes: 2 + 6 + 6 + 8 + 5 = 27. The literal
    // is split before "1.dat" and "1468" because the digit 1 would otherwise be read as part of
    // the escape in front of it.
    EXPECT_EQ(server.Requests()[0], std::string("\0\x01" "1.dat\0octet\0blksize\0" "1468\0", 27));
}

TEST(TftpFetch, lost_data_packet_is_recovered_by_resending_the_last_ack)
{
    std::string content = Bytes(4000);
    // The server waits long, so only the client's own resend can recover.
    auto settings = Files({{"f", content}}, true, 2);
    settings.timeoutMs = 5000;
    TinyTftpServer server(settings);
    auto options = To(server, "f", 1024);
    // 300 ms against the server's 5000 makes the client act first. The 4000 bytes take four blocks
    // at 1024, so the lost block 2 falls in mid-transfer.
    options.timeoutMs = 300;
    TftpFetchResult r = TftpFetch(options);
    EXPECT_EQ(r.data, content);
    // At least one, not exactly one: a slow machine may cause further resends.
    EXPECT_GE(r.resends, 1);
}

TEST(TftpFetch, server_error_is_raised_with_its_code_and_message)
{
    TinyTftpServer server(Files({}));
    try {
        TftpFetch(To(server, "missing.dat", 1468));
        FAIL() << "no failure";
    } catch (const ETftpFetchFailed& e) {
        // 1 is the protocol's own code for a missing file, passed on from the server's error
        // packet; a timeout, where no packet came, has -1.
        EXPECT_EQ(e.Code(), 1);
        EXPECT_STREQ(e.what(), "File not found");
    }
}

TEST(TftpFetch, silent_server_times_out_after_the_retries)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reports. The socket is
    // bound but never answers, so requests queue up in it and can be counted afterwards.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    TftpFetchOptions o;
    o.server = "127.0.0.1";
    o.port = ntohs(a.sin_port);
    o.fileName = "1.dat";
    o.timeoutMs = 50;
    o.retries = 2;
    try {
        TftpFetch(o);
        FAIL() << "no failure";
    } catch (const ETftpFetchFailed& e) {
        EXPECT_STREQ(e.what(), "Timeout");
        EXPECT_EQ(e.Code(), -1);
    }
    // The first request and its two resends reached the silent port.
    char buf[600];
    int requests = 0;
    // MSG_DONTWAIT ends the loop once the queue is empty, instead of blocking for a fourth
    // request.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++requests;
    EXPECT_EQ(requests, 3);
    ::close(fd);
}

TEST(TftpFetch, address_that_is_not_ipv4_fails_before_sending)
{
    TftpFetchOptions o;
    o.server = "orbeline.local";
    o.fileName = "1.dat";
    EXPECT_THROW(TftpFetch(o), ETftpFetchFailed);
}

}  // namespace
}  // namespace orb::devsim
