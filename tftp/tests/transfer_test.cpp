// The lock-step transfer, driven packet by packet by a hand-made peer.
#include "TftpFixture.h"

#include <atomic>
#include <cstring>

using namespace tftptest;
using namespace std::chrono;

namespace {

// Drives a running TFTP server over UDP one datagram at a time and checks which packets come back,
// when they come and what the server reports at the end. A test sets timings or a stream callback
// where it needs them, sends a read or write request to the server's port, then talks to the port
// the first answer came from, because the transfer runs on a port of its own. Outcomes are checked
// both in the packets the peer receives and in the fixture's completions, which WaitForCompletions
// waits for. The parameterised suites run one exchange over a table of rows, and LimitedStream
// imitates a full disk or a failing read.
long Ms(Clock::duration d) { return long(duration_cast<milliseconds>(d).count()); }

// A stream that stores `capacity` bytes and then no more, like a full disk.
// Reads give endless full blocks, or fail after the first with failReads.
class LimitedStream : public orb::TMemoryStream {
public:
    // The capacity is looked at by Write alone, so tests that only read pass 0 and still get full
    // blocks.
    explicit LimitedStream(std::size_t capacity, bool failReads = false)
        : capacity_(capacity), failReads_(failReads)
    {
    }
    ~LimitedStream() override { released = true; }
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        // The room left shrinks as the position advances. With a capacity of 700, one block of 512
        // leaves 188, so the next write of 512 passes on only 188 bytes and reports a short count
        // instead of throwing. The position must not pass the capacity, or this unsigned
        // subtraction would wrap to a huge room.
        const std::size_t room = capacity_ - std::size_t(Position());
        return orb::TMemoryStream::Write(buffer, std::min(room, count));
    }
    std::size_t Read(void* buffer, std::size_t count) override
    {
        // The count is tested before it is raised, so the first read succeeds and the second one
        // throws.
        if (failReads_ && reads_ > 0)
            throw orb::Exception("Read error on \"image\": Input/output error");
        ++reads_;
        // The full count is returned each time and no end is ever reached, so a transfer from this
        // stream has no short last block. It ends only when the peer stops it or a read throws.
        std::memset(buffer, 'z', count);
        return count;
    }
    // Static, because the stream object is already gone when a test asks whether it was destroyed,
    // and atomic, because the destructor may run on the transfer's thread. Nothing clears it
    // again, so a test that watches it must first set it to false.
    static inline std::atomic<bool> released{false};

private:
    std::size_t capacity_;
    bool failReads_;
    int reads_ = 0;
};

// Short waits, so that a peer that stays silent is given up on quickly.
constexpr TTftpTimings kQuick{.FirstResendMs = 300,
                              .MaxResendMs = 1200,
                              .GiveUpMs = 3000,
                              .DallyMs = 300,
                              .RepeatFloorMs = 20};

TEST(TransferTimings, keep_the_first_resend_at_1500_ms_and_outlast_the_clients_25_s)
{
    const TTftpTimings defaults;
    EXPECT_EQ(defaults.FirstResendMs, 1500);
    EXPECT_GE(defaults.GiveUpMs, 25000);
    // tftp-hpa and atftp repeat their last DATA after 5 s.
    EXPECT_GT(defaults.DallyMs, 5000);
}

TEST_F(TftpServerTest, the_first_packet_goes_out_again_after_1500_ms_in_service)
{
    // Puts the default timings in place explicitly, so that the 1500 ms are measured whatever the
    // server was set to before.
    server->TransferTimings = TTftpTimings{};
    WriteFile("f.dat", Pattern(2000));
    Peer peer;
    peer.Send(port, Rrq("f.dat"));
    Datagram first = peer.Expect();
    Datagram again = peer.Expect(6000);
    EXPECT_EQ(again.bytes, first.bytes);
    // The exact schedule is the protocol's, on a fake clock; here the
    // thread must keep to it. A busy machine only delays what is seen,
    // except that a late first receive shortens the gap a little.
    EXPECT_GE(Ms(again.at - first.at), 1300);
    EXPECT_LE(Ms(again.at - first.at), 6000);
    // An error from the peer ends the transfer at once. Without it the test would have to sit out
    // the default give-up time of at least 25 s before a completion came.
    peer.Send(first.port, Packet(TFTP_ERROR, "\0\0stop\0"s));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
}

// One silent exchange: the request to send, the options that follow "octet" in it, and the opcode
// of the packet that the server must keep repeating.
struct SilentRow {
    const char* name;
    bool write;
    std::string options;
    std::size_t fileSize;
    std::uint16_t firstOpcode;
};

class SilentPeer : public TftpServerTest, public ::testing::WithParamInterface<SilentRow> {};

TEST_P(SilentPeer, gets_the_packet_again_with_doubling_waits_then_timeout_at_the_give_up_time)
{
    const SilentRow& row = GetParam();
    server->TransferTimings = kQuick;
    WriteFile("f.dat", Pattern(row.fileSize));
    Peer peer;
    const auto sent = Clock::now();
    // The s suffix keeps the zero bytes inside the literal. As a plain C string it would end at
    // the first of them and the options would run into the mode.
    peer.Send(port, (row.write ? Wrq : Rrq)("f.dat", "octet\0"s + row.options));
    // Sent at 0, 300, 900 and 2100 ms; given up at 3000. Each wait is
    // counted from the send before it, so a late one moves the rest, and
    // one late enough meets the give-up first: the schedule itself is the
    // protocol's, proved on a fake clock (Schedule). Here the thread must
    // resend the same packet, wait no less than the schedule, and give up.
    std::vector<Datagram> got;
    Datagram error;
    for (;;) {
        error = peer.Expect(5000);
        // Any other opcode leaves the loop, not just an error, and the checks further down then
        // decide whether it was the expected Timeout. A wrong packet therefore fails the test
        // instead of being collected.
        if (error.Opcode() != row.firstOpcode)
            break;
        got.push_back(error);
        // Four is the most that fits: after the sends at 0, 300, 900 and 2100 ms a fifth would be
        // due at 3300 ms, past the give-up at 3000. The limit also keeps the index into the three
        // waits below in range.
        ASSERT_LE(got.size(), 4u) << "more resends than the give-up time has room for";
    }
    ASSERT_GE(got.size(), 2u) << "no resend before the give-up";
    for (const Datagram& d : got)
        EXPECT_EQ(d.bytes, got[0].bytes);
    EXPECT_LT(Ms(got[0].at - sent), 3000);
    const long waits[] = {300, 600, 1200};
    for (std::size_t i = 1; i < got.size(); ++i) {
        // A late receive of the earlier packet makes the measured gap shorter than the real one,
        // hence the 100 ms of slack below. The 3000 ms above allow for a busy machine. For i = 2
        // the gap may lie between 500 and 3600 ms.
        EXPECT_GE(Ms(got[i].at - got[i - 1].at), waits[i - 1] - 100) << i;
        EXPECT_LE(Ms(got[i].at - got[i - 1].at), waits[i - 1] + 3000) << i;
    }
    EXPECT_GE(Ms(error.at - got[0].at), 2900);
    EXPECT_EQ(error.Opcode(), TFTP_ERROR);
    EXPECT_EQ(error.Word(2), TFTP_ERR_ILLEGAL_OPERATION);
    EXPECT_EQ(error.Text(4), "Timeout");
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].writeOperation, row.write);
    // The peer is told only "Timeout", while the report names the time waited, here the 3000 ms of
    // GiveUpMs as 3 s.
    EXPECT_EQ(completions[0].error, "no answer for 3 s");
    // The reason can be read while the completion is being reported. Afterwards the server's own
    // text is empty again.
    EXPECT_EQ(server->TransferError(), "");
}

// The blksize literal is split in two because a zero escape followed directly by 1024 would be
// read as the octal escape \010 and swallow the first two digits. In the short-file row the first
// DATA packet is also the last, so even a block that ends the file is repeated until the give-up
// time.
INSTANTIATE_TEST_SUITE_P(
    Rows, SilentPeer,
    ::testing::Values(SilentRow{"write_request", true, "", 0, TFTP_ACK},
                      SilentRow{"read_request_with_oack", false, "blksize\0" "1024\0"s, 100, TFTP_OACK},
                      SilentRow{"read_request_of_a_full_block", false, "", 2000, TFTP_DATA},
                      // The last block counts only when acknowledged.
                      SilentRow{"read_request_of_a_short_file", false, "", 100, TFTP_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TftpServerTest, the_last_data_packet_goes_out_again_until_acknowledged_and_only_then_succeeds)
{
    server->TransferTimings = kQuick;
    WriteFile("f.dat", Pattern(600));
    Peer peer;
    peer.Send(port, Rrq("f.dat"));
    Datagram d1 = peer.Expect();
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram last = peer.Expect();
    // In a DATA packet Word(2) is the block number, and the constant has the value 2, so this asks
    // for block 2. The 600 bytes split into 512 and 88, which makes this the last block, and its
    // size below is the 4-byte header plus 88.
    ASSERT_EQ(last.Word(2), TFTP_ERR_ACCESS_VIOLATION);
    EXPECT_EQ(last.bytes.size(), 4u + 88u);
    // The peer did not get it: it hears it again after the first wait.
    Datagram again = peer.Expect(2000);
    EXPECT_EQ(again.bytes, last.bytes);
    EXPECT_GE(Ms(again.at - last.at), 250);
    EXPECT_TRUE(completions.empty());
    // Only this acknowledgement of block 2 completes the read. The ACK of block 1 and the repeated
    // DATA left it open.
    peer.Send(d1.port, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
}

struct RepeatRow {
    const char* name;
    bool write;
};

class RepeatingPeer : public TftpServerTest, public ::testing::WithParamInterface<RepeatRow> {};

// A network that duplicates every packet of the peer: each block still goes
// out about once (the "Sorcerer's Apprentice" would send each twice).
TEST_P(RepeatingPeer, whose_every_packet_arrives_twice_gets_each_block_about_once)
{
    const RepeatRow& row = GetParam();
    constexpr std::size_t kBlocks = 300;
    // 300 full blocks and 10 bytes more make 153610 bytes in 301 blocks. The short last block is
    // what ends the transfer in either direction.
    const TIdBytes content = Pattern(kBlocks * 512 + 10);
    Peer peer;
    std::size_t answers = 0;
    int to = 0;
    if (row.write) {
        peer.Send(port, Wrq("up.dat"));
        Datagram ack = peer.Expect();
        to = ack.port;
        std::uint16_t acked = 0;
        for (std::uint16_t n = 1; n <= kBlocks + 1;) {
            // Block n starts at byte (n - 1) * 512. Block 301 starts at 153600, and the min below
            // cuts it off at 153610 instead of reading past the end.
            const std::size_t from = (n - 1) * 512;
            const TIdBytes payload(content.begin() + std::ptrdiff_t(from),
                                   content.begin() + std::ptrdiff_t(std::min(from + 512, content.size())));
            peer.Send(to, Data(n, payload));
            peer.Send(to, Data(n, payload));
            // Every ACK that comes before the next DATA is counted.
            do {
                ack = peer.Expect();
                ASSERT_EQ(ack.Opcode(), TFTP_ACK);
                ++answers;
                // The second copy of the previous DATA may have drawn one more ACK, which is then
                // still queued. It is counted and passed over until the number matches, so a stale
                // ACK never releases the next block.
                acked = ack.Word(2);
            } while (acked != n);
            ++n;
        }
        ASSERT_TRUE(WaitForCompletions(1));
        EXPECT_EQ(ReadFile("up.dat"), content);
    } else {
        WriteFile("f.dat", content);
        peer.Send(port, Rrq("f.dat"));
        for (;;) {
            Datagram d = peer.Expect();
            ASSERT_EQ(d.Opcode(), TFTP_DATA);
            ++answers;
            to = d.port;
            // Both ACKs go out for whatever DATA arrives, repeats included. A server that answered
            // each ACK with a block would therefore keep on doubling its traffic, and the count of
            // answers would show it.
            peer.Send(to, BuildAckPacket(d.Word(2)));
            peer.Send(to, BuildAckPacket(d.Word(2)));
            // A full packet has 512 bytes of data and a header of 4, so anything below 516 is the
            // last block. It has been acknowledged by now, so the server can finish.
            if (d.bytes.size() < 516)
                break;
        }
        ASSERT_TRUE(WaitForCompletions(1));
    }
    EXPECT_TRUE(completions[0].success);
    // Anything left over arrives now, after the transfer has ended.
    while (peer.Receive(50))
        ++answers;
    // With 301 blocks the limit of 1.1 allows 331 answers. A few repeats on a slow machine pass,
    // while a server that answers every duplicate comes near 2.0 and fails.
    const double perBlock = double(answers) / double(kBlocks + 1);
    RecordProperty("answers_per_block", std::to_string(perBlock));
    EXPECT_LE(perBlock, 1.1) << answers << " answers for " << kBlocks + 1 << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Rows, RepeatingPeer,
                         ::testing::Values(RepeatRow{"reading", false}, RepeatRow{"writing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TftpServerTest, a_peer_repeating_its_ack_after_a_short_timer_of_its_own_gets_the_data_again_at_once)
{
    // The server's own resend far off, so that "at once" may take as long
    // as a busy machine needs and still not be the resend.
    TTftpTimings slowResend;
    slowResend.FirstResendMs = 30000;
    slowResend.MaxResendMs = 30000;
    slowResend.GiveUpMs = 90000;
    server->TransferTimings = slowResend;
    WriteFile("f.dat", Pattern(2000));
    Peer peer;
    peer.Send(port, Rrq("f.dat"));
    Datagram d1 = peer.Expect();
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2 = peer.Expect();
    ASSERT_EQ(d2.Word(2), TFTP_ERR_ACCESS_VIOLATION);
    // busybox repeats its ACK after about 100 ms without an answer.
    std::this_thread::sleep_for(milliseconds(100));
    const auto again = Clock::now();
    peer.Send(d1.port, BuildAckPacket(1));
    // Half of the 30000 ms before the server's own resend, so a packet that arrives within this
    // wait can only be the answer to the repeated ACK.
    Datagram d2again = peer.Expect(15000);
    EXPECT_EQ(d2again.bytes, d2.bytes);
    EXPECT_LT(Ms(d2again.at - again), 15000);  // not the resend
    // Ends the transfer now, since the timings above would otherwise keep it waiting for up to 90
    // s.
    peer.Send(d1.port, Packet(TFTP_ERROR, "\0\0stop\0"s));
    ASSERT_TRUE(WaitForCompletions(1));
}

TEST_F(TftpServerTest, data_out_of_sequence_is_not_written_and_the_last_packet_goes_out_again)
{
    Peer peer;
    peer.Send(port, Wrq("up.dat"));
    Datagram ack0 = peer.Expect();
    ASSERT_EQ(ack0.bytes, BuildAckPacket(0));
    // The pause sets the next packet apart from a duplicate that follows at once. RepeatingPeer
    // shows that duplicates of that kind draw hardly any extra answers, and here an answer is
    // wanted.
    std::this_thread::sleep_for(milliseconds(100));
    const auto sent = Clock::now();
    // Block 1 is due, so block 2 comes too early. The server answers with its last packet again,
    // ACK 0, which tells the peer where to go on.
    peer.Send(ack0.port, Data(2, Pattern(512, 2)));
    Datagram again = peer.Expect();
    EXPECT_EQ(again.bytes, BuildAckPacket(0));
    EXPECT_LT(Ms(again.at - sent), 1000);
    // The request has already created the file, so its size can be read, and 0 shows that the
    // early block left nothing in it.
    EXPECT_EQ(std::filesystem::file_size("up.dat"), 0u);
    const TIdBytes one = Pattern(512, 1);
    peer.Send(ack0.port, Data(1, one));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    // Block 2 comes a second time with other content, and the file must end in this one. That
    // shows the early copy was dropped and not kept for later. Being shorter than 512 bytes, it
    // also ends the write.
    peer.Send(ack0.port, Data(2, Bytes("tail")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    TIdBytes expected = one;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(ReadFile("up.dat"), expected);
    EXPECT_TRUE(completions[0].success);
}

TEST_F(TftpServerTest, a_short_data_packet_out_of_sequence_does_not_end_a_write)
{
    server->TransferTimings = kQuick;
    Peer peer;
    peer.Send(port, Wrq("up.dat"));
    Datagram ack0 = peer.Expect();
    // Five bytes are fewer than a full block and would end the write if the size were looked at
    // before the block number.
    peer.Send(ack0.port, Data(5, Bytes("stray")));
    const TIdBytes one = Pattern(512, 1);
    peer.Send(ack0.port, Data(1, one));
    Datagram d = peer.Expect();
    // The stray block may draw ACK 0 again or may not, depending on how soon it follows the last
    // packet. Any number of such repeats is skipped, and only the first different answer counts.
    while (d.bytes == BuildAckPacket(0))
        d = peer.Expect();
    EXPECT_EQ(d.bytes, BuildAckPacket(1));
    peer.Send(ack0.port, Data(2, Bytes("end")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
    TIdBytes expected = one;
    expected.insert(expected.end(), {'e', 'n', 'd'});
    EXPECT_EQ(ReadFile("up.dat"), expected);
}

TEST_F(TftpServerTest, a_repeated_last_data_packet_gets_the_same_ack_again)
{
    Peer peer;
    peer.Send(port, Wrq("up.dat"));
    Datagram ack0 = peer.Expect();
    peer.Send(ack0.port, Data(1, Bytes("abc")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    // The peer missed that ACK and repeats its DATA after a timer of its own.
    std::this_thread::sleep_for(milliseconds(100));
    // Three bytes in block 1 already make the file complete, yet the transfer's port must still be
    // there to answer a repeat. DallyMs is the time for this. The content check below shows that
    // the repeat is acknowledged without being written a second time.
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
    // From the peer this very packet would release block 2. It comes from the same address but
    // another port, so it must neither move the transfer on nor go unanswered.
    stranger.Send(d1.port, BuildAckPacket(1));
    Datagram told = stranger.Expect();
    EXPECT_EQ(told.port, d1.port);
    EXPECT_EQ(told.Word(2), TFTP_ERR_UNKNOWN_TRANSFER_ID);
    EXPECT_EQ(told.Text(4), "Unknown transfer ID 127.0.0.1:" + std::to_string(stranger.Port()));
    // From the peer itself an empty datagram ends the transfer, as the empty_datagram row of
    // PeerMisbehaves shows, so the sender has to be compared before the content is judged.
    stranger.Send(d1.port, TIdBytes{});  // even an empty one only concerns the stranger
    EXPECT_EQ(stranger.Expect().Word(2), TFTP_ERR_UNKNOWN_TRANSFER_ID);
    EXPECT_FALSE(peer.Receive(100)) << "the peer sees nothing of it";
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2 = peer.Expect();
    EXPECT_EQ(d2.Word(2), TFTP_ERR_ACCESS_VIOLATION);
    EXPECT_EQ(d2.bytes.size(), 4u + 88u);
    peer.Send(d1.port, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
}

TEST_F(TftpServerTest, a_foreign_error_packet_gets_no_answer_and_changes_nothing)
{
    WriteFile("f.dat", Pattern(600));
    Peer peer;
    Peer stranger;
    peer.Send(port, Rrq("f.dat"));
    Datagram d1 = peer.Expect();
    // The error goes out ahead of the ACK on purpose. If it were answered too, the stranger would
    // have two packets waiting, and the last check of the test would find the second one.
    stranger.Send(d1.port, Packet(TFTP_ERROR, "\0\x05forged\0"s));
    stranger.Send(d1.port, BuildAckPacket(1));
    // The first answer the stranger gets is the one to its ACK.
    Datagram told = stranger.Expect();
    EXPECT_EQ(told.Word(2), TFTP_ERR_UNKNOWN_TRANSFER_ID);
    peer.Send(d1.port, BuildAckPacket(1));
    EXPECT_EQ(peer.Expect().Word(2), TFTP_ERR_ACCESS_VIOLATION);
    peer.Send(d1.port, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
    EXPECT_FALSE(stranger.Receive(0)) << "nothing more for the stranger";
}

TEST_F(TftpServerTest, a_foreign_sender_does_not_keep_an_abandoned_transfer_alive)
{
    server->TransferTimings = kQuick;
    WriteFile("f.dat", Pattern(2000));
    Peer peer;
    Peer stranger;
    peer.Send(port, Rrq("f.dat"));
    Datagram d1 = peer.Expect();
    // The peer goes silent; a stranger writes to the transfer's port four
    // times a second (bounded: the give-up time is 3 s). A stranger that
    // kept the transfer alive would keep it so to the end of the loop.
    int told = 0;
    const auto deadline = Clock::now() + seconds(30);
    while (completions.empty() && Clock::now() < deadline) {
        stranger.Send(d1.port, BuildAckPacket(1));
        if (auto answer = stranger.Receive(250)) {
            EXPECT_EQ(answer->Word(2), TFTP_ERR_UNKNOWN_TRANSFER_ID);
            ++told;
        }
        // The completion reaches this thread through its queue of pending work. This loop does not
        // use WaitForCompletions, so it has to run the queue itself or it would never see the
        // transfer end.
        orb::ui::ProcessPending();
    }
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].success);
    // The limit of 13 s after the first DATA lies well below the 30 s of the loop, so a transfer
    // that was kept alive by the stranger fails here.
    EXPECT_LT(Ms(Clock::now() - d1.at), kQuick.GiveUpMs + 10000);
    EXPECT_GE(told, 5);
    // Meanwhile the peer got its resends on time and the Timeout.
    std::vector<Datagram> toPeer;
    while (auto d = peer.Receive(0))
        toPeer.push_back(*d);
    // The first DATA was taken as d1 before the loop, so what is left are the resends due at 300,
    // 900 and 2100 ms and then the Timeout.
    ASSERT_EQ(toPeer.size(), 4u);
    EXPECT_EQ(toPeer.back().Text(4), "Timeout");
}

struct ErrorRow {
    const char* name;
    bool write;
    TIdBytes error;
    std::string reason;  // the server's TransferError() in the report
};

class PeerSendsError : public TftpServerTest, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(PeerSendsError, which_ends_the_transfer_without_an_answer)
{
    const ErrorRow& row = GetParam();
    WriteFile("f.dat", Pattern(2000));
    Peer peer;
    peer.Send(port, (row.write ? Wrq : Rrq)("f.dat", "octet\0"s));
    Datagram first = peer.Expect();
    peer.Send(first.port, row.error);
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].error, row.reason);
    // Any answer would have left before the completion report.
    EXPECT_FALSE(peer.Receive(0));
}

// Unprintable bytes are replaced one for one: CR, LF, ESC and the byte E9 each become a question
// mark, and the text stops at its zero byte, so "ignored" is not reported. The long row has 300
// characters and needs kMaxPeerErrorText to be smaller than that, or no dots would be added.
INSTANTIATE_TEST_SUITE_P(
    Rows, PeerSendsError,
    ::testing::Values(
        ErrorRow{"during_a_read", false, Packet(TFTP_ERROR, "\0\x03x\0"s), "the peer sent TFTP error 3 \"x\""},
        ErrorRow{"during_a_write", true, Packet(TFTP_ERROR, ""), "the peer sent a TFTP error without a code"},
        ErrorRow{"unknown_transfer_id", false, Packet(TFTP_ERROR, "\0\x05x\0"s), "the peer sent TFTP error 5 \"x\""},
        ErrorRow{"code_without_text", false, Packet(TFTP_ERROR, "\0\x01"s),
                 "the peer sent TFTP error 1 without a message"},
        ErrorRow{"text_without_its_zero_byte", false, Packet(TFTP_ERROR, "\0\x00no room"s),
                 "the peer sent TFTP error 0 \"no room\""},
        // A line break or a terminal's escape from the network must not
        // reach a box or a log line as such; nor an endless text.
        ErrorRow{"text_with_control_bytes", true, Packet(TFTP_ERROR, "\0\x02" "a\r\nb\x1b[2J\xe9\0ignored"s),
                 "the peer sent TFTP error 2 \"a??b?[2J?\""},
        ErrorRow{"text_longer_than_kept", false, Packet(TFTP_ERROR, "\0\x00"s + std::string(300, 'z') + '\0'),
                 "the peer sent TFTP error 0 \"" + std::string(kMaxPeerErrorText, 'z') + "...\""}),
    [](const auto& info) { return std::string(info.param.name); });

// One packet that does not fit the transfer, and the error it must draw. The peer's port is known
// only at run time, so the message carries a mark for it that the test fills in.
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
    // The same text goes to the peer and into the report, unlike after a timeout, where the two
    // differ.
    EXPECT_EQ(completions[0].error, message);
    EXPECT_FALSE(peer.Receive(100));
}

// Code 4 is for packets of the wrong kind and code 0 for packets that cannot be read in full. A
// single byte is not even a complete opcode, while three bytes hold an opcode but only half a
// block number. The overlong DATA has 513 bytes and a header of 4, so its 517 are one more than
// the buffer for 512-byte blocks takes.
INSTANTIATE_TEST_SUITE_P(
    Rows, PeerMisbehaves,
    ::testing::Values(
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
    // Seven bytes more than one block, so each direction needs exactly one full block and one
    // short one, whatever size was agreed.
    const TIdBytes content = Pattern(b + 7);
    WriteFile("f.dat", content);
    // The value ends with a zero byte of its own, which must be appended because the string in the
    // row does not contain it.
    const std::string option = "octet\0blksize\0"s + row.value + '\0';

    Peer reader;
    reader.Send(port, Rrq("f.dat", option));
    Datagram first = reader.Expect();
    if (row.served) {
        EXPECT_EQ(first.bytes, BuildOackPacket(row.served));
        // A read with options starts only when the OACK has been acknowledged as block 0. Without
        // an OACK the first answer is already DATA 1, and this step is left out.
        reader.Send(first.port, BuildAckPacket(0));
        first = reader.Expect();
    }
    ASSERT_EQ(first.Opcode(), TFTP_DATA);
    EXPECT_EQ(first.Word(2), TFTP_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(first.bytes.size(), b + 4);
    reader.Send(first.port, BuildAckPacket(1));
    Datagram second = reader.Expect();
    EXPECT_EQ(second.bytes.size(), 4u + 7u);
    reader.Send(first.port, BuildAckPacket(2));

    Peer writer;
    writer.Send(port, Wrq("up.dat", option));
    Datagram answer = writer.Expect();
    // In a write the OACK takes the place of ACK 0, so the peer goes straight on to DATA 1 and
    // does not acknowledge it.
    EXPECT_EQ(answer.bytes, row.served ? BuildOackPacket(row.served) : BuildAckPacket(0));
    writer.Send(answer.port, Data(1, TIdBytes(content.begin(), content.begin() + std::ptrdiff_t(b))));
    EXPECT_EQ(writer.Expect().bytes, BuildAckPacket(1));
    writer.Send(answer.port, Data(2, TIdBytes(content.begin() + std::ptrdiff_t(b), content.end())));
    EXPECT_EQ(writer.Expect().bytes, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_EQ(ReadFile("up.dat"), content);
}

// Positive values are brought into the range 512 to 65464: 8 is raised, 100000 is lowered, and the
// OACK names the size really used. Zero and negative values are treated as if the option had not
// been sent, so there is no OACK at all.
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
    // The counter has 16 bits, so of these 65538 blocks number 65536 is sent as 0, 65537 as 1 and
    // 65538 as 2. The content is 65537 full blocks and a single byte.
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
    // Block i is stored at index i - 1, so index 65535 holds block 65536, the first one after the
    // wrap.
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
        // Decided by the full count and not by the block number, because n is 2 both for the
        // second block and for the last.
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
    // The first block left room for 188 bytes, so this one is stored in part. The error counts
    // those bytes as well: 512 + 188 = 700.
    peer.Send(ack0.port, Data(2, Pattern(512)));
    Datagram error = peer.Expect();
    EXPECT_EQ(error.Word(2), TFTP_ERR_ALLOCATION_EXCEEDED);
    EXPECT_EQ(error.Text(4), "Unable to complete write request, progress halted at 700 bytes");
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].error, "Unable to complete write request, progress halted at 700 bytes");
}

TEST_F(TftpServerTest, a_failing_read_ends_the_transfer_with_code_0_and_its_message)
{
    server->OnReadFile = [](TIdTrivialFTPServer*, std::string&, const TPeerInfo&, bool&,
                            orb::TStream*& stream, bool&) { stream = new LimitedStream(0, true); };
    Peer peer;
    peer.Send(port, Rrq("image"));
    Datagram d1 = peer.Expect();
    EXPECT_EQ(d1.bytes.size(), 516u);
    // The first block was read without trouble. The second read throws, and the text of that
    // exception is sent to the peer and reported unchanged.
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram error = peer.Expect();
    EXPECT_EQ(error.Word(2), TFTP_ERR_UNDEFINED);
    EXPECT_EQ(error.Text(4), "Read error on \"image\": Input/output error");
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_FALSE(completions[0].success);
    EXPECT_EQ(completions[0].error, "Read error on \"image\": Input/output error");
}

TEST_F(TftpServerTest, a_transfer_outliving_its_server_goes_on_and_reports_to_nobody)
{
    // Streams of earlier tests set the flag when they were destroyed, so it has to be cleared
    // before this one is created.
    LimitedStream::released = false;
    server->OnReadFile = [](TIdTrivialFTPServer*, std::string&, const TPeerInfo&, bool&,
                            orb::TStream*& stream, bool&) { stream = new LimitedStream(0); };
    Peer peer;
    peer.Send(port, Rrq("image"));
    Datagram d1 = peer.Expect();
    // The first DATA has arrived by now, so the transfer is certainly running when its server
    // goes. The pointer is cleared afterwards so that the fixture is not left with a deleted
    // server.
    delete server;
    server = nullptr;
    peer.Send(d1.port, BuildAckPacket(1));
    EXPECT_EQ(peer.Expect().Word(2), TFTP_ERR_ACCESS_VIOLATION);
    // The stream never ends by itself, so the peer has to stop the transfer.
    peer.Send(d1.port, Packet(TFTP_ERROR, ""));
    const auto deadline = Clock::now() + seconds(10);
    while (!LimitedStream::released && Clock::now() < deadline)
        orb::ui::ProcessPending();
    // The test never deletes the stream, so the flag shows that the transfer ran to its end and
    // released it without the server.
    EXPECT_TRUE(LimitedStream::released);
    // Goes on running the pending work for about 100 ms, so that a late report of the orphaned
    // transfer would still turn up in completions and fail the check.
    for (int i = 0; i < 50; ++i) {
        orb::ui::ProcessPending();
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_TRUE(completions.empty());
}

}  // namespace
