// The lock-step transfer, driven packet by packet by a hand-made peer.
#include "TftpFixture.h"

#include <atomic>
#include <cstring>

using namespace tftptest;
using namespace std::chrono;

namespace {

long Ms(Clock::duration d) { return long(duration_cast<milliseconds>(d).count()); }

// A stream that stores `capacity` bytes and then no more, like a full disk.
// Reads give endless full blocks, or fail after the first with failReads.
class LimitedStream : public orb::TMemoryStream {
public:
    explicit LimitedStream(std::size_t capacity, bool failReads = false)
        : capacity_(capacity), failReads_(failReads)
    {
    }
    ~LimitedStream() override { released = true; }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        const std::size_t room = capacity_ - std::size_t(Position());
        return orb::TMemoryStream::Write(buffer, std::min(room, count));
    }
    std::size_t Read(void* buffer, std::size_t count) override
    {
        if (failReads_ && reads_ > 0)
            throw orb::Exception("Read error on \"image\": Input/output error");
        ++reads_;
        std::memset(buffer, 'z', count);
        return count;
    }
    static inline std::atomic<bool> released{false};

private:
    std::size_t capacity_;
    bool failReads_;
    int reads_ = 0;
};

struct SilentRow {
    const char* name;
    bool write;
    std::string options;
    std::size_t fileSize;
    std::uint16_t firstOpcode;
};

class SilentPeer : public TftpServerTest, public ::testing::WithParamInterface<SilentRow> {};

TEST_P(SilentPeer, gets_the_first_packet_three_times_1500_ms_apart_then_timeout)
{
    const SilentRow& row = GetParam();
    WriteFile("f.dat", Pattern(row.fileSize));
    Peer peer;
    const auto sent = Clock::now();
    peer.Send(port, (row.write ? Wrq : Rrq)("f.dat", "octet\0"s + row.options));
    std::vector<Datagram> got;
    for (int i = 0; i < 3; ++i)
        got.push_back(peer.Expect(6000));
    ASSERT_EQ(got.size(), 3u);
    for (const Datagram& d : got) {
        EXPECT_EQ(d.Opcode(), row.firstOpcode);
        EXPECT_EQ(d.bytes, got[0].bytes);
    }
    EXPECT_LT(Ms(got[0].at - sent), 1000);
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(Ms(got[i].at - got[i - 1].at), 1400);
        EXPECT_LE(Ms(got[i].at - got[i - 1].at), 4000);
    }
    Datagram error = peer.Expect(6000);
    EXPECT_GE(Ms(error.at - got[2].at), 1400);
    EXPECT_EQ(error.Opcode(), TFTP_ERROR);
    EXPECT_EQ(error.Word(2), 4);
    EXPECT_EQ(error.Text(4), "Timeout");
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].writeOperation, row.write);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SilentPeer,
    ::testing::Values(SilentRow{"write_request", true, "", 0, TFTP_ACK},
                      SilentRow{"read_request_with_oack", false, "blksize\0" "1024\0"s, 100, TFTP_OACK},
                      SilentRow{"read_request_of_a_full_block", false, "", 2000, TFTP_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TftpServerTest, a_silent_peer_of_a_short_file_ends_a_successful_transfer_after_one_wait)
{
    WriteFile("short.dat", Pattern(100));
    Peer peer;
    peer.Send(port, Rrq("short.dat"));
    Datagram d = peer.Expect();
    EXPECT_EQ(d.bytes.size(), 104u);
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_GE(Ms(Clock::now() - d.at), 1400);
    EXPECT_TRUE(completions[0].success);
    EXPECT_FALSE(peer.Receive(200)) << "the last DATA packet is not sent again";
}

TEST_F(TftpServerTest, a_repeated_ack_makes_the_current_data_packet_go_out_again_at_once)
{
    WriteFile("f.dat", Pattern(2000));
    Peer peer;
    peer.Send(port, Rrq("f.dat"));
    Datagram d1 = peer.Expect();
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2 = peer.Expect();
    ASSERT_EQ(d2.Word(2), 2);
    const auto again = Clock::now();
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2again = peer.Expect();
    EXPECT_EQ(d2again.bytes, d2.bytes);
    EXPECT_LT(Ms(d2again.at - again), 1000);  // not the 1500 ms retry
    peer.Send(d1.port, Packet(TFTP_ERROR, "\0\0stop\0"s));
    EXPECT_EQ(peer.Expect().Text(4), "Operation aborted");
}

TEST_F(TftpServerTest, data_out_of_sequence_is_not_written_and_the_last_packet_goes_out_again)
{
    Peer peer;
    peer.Send(port, Wrq("up.dat"));
    Datagram ack0 = peer.Expect();
    ASSERT_EQ(ack0.bytes, BuildAckPacket(0));
    const auto sent = Clock::now();
    peer.Send(ack0.port, Data(2, Pattern(512, 2)));
    Datagram again = peer.Expect();
    EXPECT_EQ(again.bytes, BuildAckPacket(0));
    EXPECT_LT(Ms(again.at - sent), 1000);
    EXPECT_EQ(std::filesystem::file_size("up.dat"), 0u);
    const TIdBytes one = Pattern(512, 1);
    peer.Send(ack0.port, Data(1, one));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    peer.Send(ack0.port, Data(2, Bytes("tail")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    TIdBytes expected = one;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(ReadFile("up.dat"), expected);
    EXPECT_TRUE(completions[0].success);
}

TEST_F(TftpServerTest, a_repeated_last_data_packet_gets_the_same_ack_again)
{
    Peer peer;
    peer.Send(port, Wrq("up.dat"));
    Datagram ack0 = peer.Expect();
    peer.Send(ack0.port, Data(1, Bytes("abc")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    peer.Send(ack0.port, Data(1, Bytes("abc")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
    EXPECT_EQ(ReadFile("up.dat"), Bytes("abc"));
}

TEST_F(TftpServerTest, a_foreign_port_gets_error_5_and_the_transfer_goes_on)
{
    const TIdBytes content = Pattern(600);
    WriteFile("f.dat", content);
    Peer peer;
    Peer stranger;
    peer.Send(port, Rrq("f.dat"));
    Datagram d1 = peer.Expect();
    stranger.Send(d1.port, BuildAckPacket(1));
    Datagram told = stranger.Expect();
    EXPECT_EQ(told.port, d1.port);
    EXPECT_EQ(told.Word(2), 5);
    EXPECT_EQ(told.Text(4), "Unknown transfer ID 127.0.0.1:" + std::to_string(stranger.Port()));
    stranger.Send(d1.port, TIdBytes{});  // even an empty one only concerns the stranger
    EXPECT_EQ(stranger.Expect().Word(2), 5);
    EXPECT_FALSE(peer.Receive(100)) << "the peer sees nothing of it";
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2 = peer.Expect();
    EXPECT_EQ(d2.Word(2), 2);
    EXPECT_EQ(d2.bytes.size(), 4u + 88u);
    peer.Send(d1.port, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
}

struct AbortRow {
    const char* name;
    bool write;
    TIdBytes sent;  // by the peer after the first packet
    int code;
    std::string message;  // "@" stands for the peer's address:port
};

class PeerMisbehaves : public TftpServerTest, public ::testing::WithParamInterface<AbortRow> {};

TEST_P(PeerMisbehaves, and_gets_one_error_that_ends_the_transfer)
{
    const AbortRow& row = GetParam();
    WriteFile("f.dat", Pattern(2000));
    Peer peer;
    peer.Send(port, (row.write ? Wrq : Rrq)("f.dat", "octet\0"s));
    Datagram first = peer.Expect();
    peer.Send(first.port, row.sent);
    Datagram error = peer.Expect();
    ASSERT_EQ(error.Opcode(), TFTP_ERROR);
    EXPECT_EQ(error.Word(2), row.code);
    std::string message = row.message;
    if (auto at = message.find('@'); at != std::string::npos)
        message.replace(at, 1, "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_EQ(error.Text(4), message);
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
    EXPECT_FALSE(peer.Receive(100));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerMisbehaves,
    ::testing::Values(
        AbortRow{"error_during_a_read", false, Packet(TFTP_ERROR, "\0\x03x\0"s), 0,
                 "Operation aborted"},
        AbortRow{"error_during_a_write", true, Packet(TFTP_ERROR, ""), 0, "Operation aborted"},
        AbortRow{"data_to_a_read", false, Data(1, Bytes("x")), 4, "Unexpected operation from @"},
        AbortRow{"ack_to_a_write", true, BuildAckPacket(0), 4, "Unexpected operation from @"},
        AbortRow{"one_byte", false, TIdBytes{4}, 4, "Unexpected operation from @"},
        AbortRow{"oack_to_a_read", false, Packet(TFTP_OACK, ""), 4, "Unexpected operation from @"},
        AbortRow{"short_ack", false, TIdBytes{0, 4, 0}, 0,
                 "ACK packet of 3 bytes from @ has no block number"},
        AbortRow{"short_data", true, TIdBytes{0, 3, 0}, 0,
                 "DATA packet of 3 bytes from @ has no block number"},
        AbortRow{"empty_datagram", false, TIdBytes{}, 0, "UDP Receive Error = 0."},
        AbortRow{"datagram_longer_than_the_buffer", true, Data(1, Pattern(513)), 0,
                 "UDP datagram of 517 bytes is longer than the receive buffer of 516 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockSizeRow {
    const char* name;
    std::string value;
    int served;  // 0: no OACK, 512-byte blocks
};

class BlockSize : public TftpServerTest, public ::testing::WithParamInterface<BlockSizeRow> {};

TEST_P(BlockSize, is_acknowledged_and_used_for_reads_and_writes)
{
    const BlockSizeRow& row = GetParam();
    const std::size_t b = row.served ? std::size_t(row.served) : 512;
    const TIdBytes content = Pattern(b + 7);
    WriteFile("f.dat", content);
    const std::string option = "octet\0blksize\0"s + row.value + '\0';

    Peer reader;
    reader.Send(port, Rrq("f.dat", option));
    Datagram first = reader.Expect();
    if (row.served) {
        EXPECT_EQ(first.bytes, BuildOackPacket(row.served));
        reader.Send(first.port, BuildAckPacket(0));
        first = reader.Expect();
    }
    ASSERT_EQ(first.Opcode(), TFTP_DATA);
    EXPECT_EQ(first.Word(2), 1);
    EXPECT_EQ(first.bytes.size(), b + 4);
    reader.Send(first.port, BuildAckPacket(1));
    Datagram second = reader.Expect();
    EXPECT_EQ(second.bytes.size(), 4u + 7u);
    reader.Send(first.port, BuildAckPacket(2));

    Peer writer;
    writer.Send(port, Wrq("up.dat", option));
    Datagram answer = writer.Expect();
    EXPECT_EQ(answer.bytes, row.served ? BuildOackPacket(row.served) : BuildAckPacket(0));
    writer.Send(answer.port, Data(1, TIdBytes(content.begin(), content.begin() + std::ptrdiff_t(b))));
    EXPECT_EQ(writer.Expect().bytes, BuildAckPacket(1));
    writer.Send(answer.port, Data(2, TIdBytes(content.begin() + std::ptrdiff_t(b), content.end())));
    EXPECT_EQ(writer.Expect().bytes, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_EQ(ReadFile("up.dat"), content);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockSize,
                         ::testing::Values(BlockSizeRow{"8_is_served_with_512", "8", 512},
                                           BlockSizeRow{"1024", "1024", 1024},
                                           BlockSizeRow{"1468", "1468", 1468},
                                           BlockSizeRow{"65464", "65464", 65464},
                                           BlockSizeRow{"100000_is_served_with_65464", "100000",
                                                        65464},
                                           BlockSizeRow{"0_means_none", "0", 0},
                                           BlockSizeRow{"minus_1_means_none", "-1", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TftpServerTest, block_numbers_wrap_from_65535_to_0_in_both_directions)
{
    constexpr std::size_t kBlocks = 65536 + 2;  // the last is short
    const TIdBytes block = Pattern(512);
    TIdBytes content;
    content.reserve(kBlocks * 512);
    for (std::size_t i = 0; i + 1 < kBlocks; ++i)
        content.insert(content.end(), block.begin(), block.end());
    content.push_back(7);
    WriteFile("big.dat", content);

    Peer reader;
    reader.Send(port, Rrq("big.dat"));
    std::vector<std::uint16_t> numbers;
    int from = 0;
    for (std::size_t i = 1; i <= kBlocks; ++i) {
        Datagram d = reader.Expect();
        ASSERT_EQ(d.Opcode(), TFTP_DATA) << i;
        from = d.port;
        numbers.push_back(d.Word(2));
        reader.Send(from, BuildAckPacket(d.Word(2)));
    }
    EXPECT_EQ(numbers[65533], 65534);
    EXPECT_EQ(numbers[65534], 65535);
    EXPECT_EQ(numbers[65535], 0);
    EXPECT_EQ(numbers[65536], 1);
    EXPECT_EQ(numbers.size(), kBlocks);

    Peer writer;
    writer.Send(port, Wrq("copy.dat"));
    Datagram ack = writer.Expect();
    const int to = ack.port;
    for (std::size_t i = 1; i <= kBlocks; ++i) {
        const std::uint16_t n = std::uint16_t(i);
        const bool last = i == kBlocks;
        writer.Send(to, last ? Data(n, TIdBytes{7}) : Data(n, block));
        ack = writer.Expect();
        ASSERT_EQ(ack.bytes, BuildAckPacket(n)) << i;
    }
    ASSERT_TRUE(WaitForCompletions(2, 20000));
    EXPECT_TRUE(completions[0].success);
    EXPECT_TRUE(completions[1].success);
    EXPECT_EQ(ReadFile("copy.dat"), content);
}

TEST_F(TftpServerTest, a_full_medium_ends_a_write_with_code_3_and_the_bytes_stored)
{
    server->OnWriteFile = [](TIdTrivialFTPServer*, std::string&, const TPeerInfo&, bool&,
                             orb::TStream*& stream, bool&) { stream = new LimitedStream(700); };
    Peer peer;
    peer.Send(port, Wrq("up.dat"));
    Datagram ack0 = peer.Expect();
    peer.Send(ack0.port, Data(1, Pattern(512)));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    peer.Send(ack0.port, Data(2, Pattern(512)));
    Datagram error = peer.Expect();
    EXPECT_EQ(error.Word(2), 3);
    EXPECT_EQ(error.Text(4), "Unable to complete write request, progress halted at 700 bytes");
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
}

TEST_F(TftpServerTest, a_failing_read_ends_the_transfer_with_code_0_and_its_message)
{
    server->OnReadFile = [](TIdTrivialFTPServer*, std::string&, const TPeerInfo&, bool&,
                            orb::TStream*& stream, bool&) { stream = new LimitedStream(0, true); };
    Peer peer;
    peer.Send(port, Rrq("image"));
    Datagram d1 = peer.Expect();
    EXPECT_EQ(d1.bytes.size(), 516u);
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram error = peer.Expect();
    EXPECT_EQ(error.Word(2), 0);
    EXPECT_EQ(error.Text(4), "Read error on \"image\": Input/output error");
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
}

TEST_F(TftpServerTest, a_transfer_outliving_its_server_goes_on_and_reports_to_nobody)
{
    LimitedStream::released = false;
    server->OnReadFile = [](TIdTrivialFTPServer*, std::string&, const TPeerInfo&, bool&,
                            orb::TStream*& stream, bool&) { stream = new LimitedStream(0); };
    Peer peer;
    peer.Send(port, Rrq("image"));
    Datagram d1 = peer.Expect();
    delete server;
    server = nullptr;
    peer.Send(d1.port, BuildAckPacket(1));
    EXPECT_EQ(peer.Expect().Word(2), 2);
    peer.Send(d1.port, Packet(TFTP_ERROR, ""));
    EXPECT_EQ(peer.Expect().Text(4), "Operation aborted");
    const auto deadline = Clock::now() + seconds(10);
    while (!LimitedStream::released && Clock::now() < deadline)
        orb::ui::ProcessPending();
    EXPECT_TRUE(LimitedStream::released);
    for (int i = 0; i < 50; ++i) {
        orb::ui::ProcessPending();
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_TRUE(completions.empty());
}

}  // namespace
