// The full option policy (RFC 2347/2348/2349/7440) beside the described
// one: how a request's options are taken, what the OACK says, and a window
// of blocks in flight, on the test's own clock; then both policies through
// the server with a boot loader's request.
#include "TftpFixture.h"

#include "tftp/TftpTransfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tftptest;
using std::chrono::milliseconds;

// Parses a read request for the file "f" in octet mode with the given options behind the mode, and
// returns just what the full policy took from them. It is a read request even for rows that test a
// write; the direction is given to TTftpTransfer on its own. The s suffix keeps the zero bytes
// inside the literal, where a plain C string would end at the first one.
TTftpOptions Full(const std::string& options)
{
    return ParseRequest(Packet(TFTP_RRQ, "f\0octet\0"s + options), "127.0.0.1", 1, opFull).Options;
}

// --- taking the options apart ----------------------------------------------

struct OptionsRow {
    const char* name;
    std::string options;  // after the mode
    std::int32_t blockSize;
    bool transferSize;
    // Stays 0 both without a tsize and for a tsize of 0, so transferSize is what tells the two
    // apart.
    std::int64_t announced;
    // 0 means no window was taken; the transfer later turns that into a window of 1.
    int windowSize;
    // In the order of the request, since the OACK is written in that order.
    std::vector<TTftpOption> accepted;
};

class FullPolicyTakes : public ::testing::TestWithParam<OptionsRow> {};

TEST_P(FullPolicyTakes, the_options_in_any_order_and_case_and_ignores_what_it_cannot_use)
{
    const OptionsRow& row = GetParam();
    const TTftpOptions options = Full(row.options);
    EXPECT_EQ(options.Policy, opFull);
    EXPECT_EQ(options.BlockSize, row.blockSize);
    EXPECT_EQ(options.TransferSize, row.transferSize);
    EXPECT_EQ(options.AnnouncedSize, row.announced);
    EXPECT_EQ(options.WindowSize, row.windowSize);
    // Compares the order too: windowsize before BLKSIZE must give toWindowSize first.
    EXPECT_EQ(options.Accepted, row.accepted);
}

// The literals are split after a zero byte wherever a digit follows, because "\05" would be read
// as one octal escape and not as a zero byte and a 5. Before a letter or a sign, as in "\0+600",
// no split is needed. The limits are tried from both sides: blksize 8 is taken and 7 dropped,
// 99999999 becomes 65464, and windowsize 65535 becomes 64. A value that cannot be used drops that
// option alone, so "abc" for blksize still leaves the windowsize of 4 behind it.
INSTANTIATE_TEST_SUITE_P(
    Rows, FullPolicyTakes,
    ::testing::Values(
        OptionsRow{"u_boot_timeout_first_then_blksize_and_tsize",
                   "timeout\0" "5\0blksize\0" "1468\0tsize\0" "0\0"s, 1468, true, 0, 0,
                   {toBlockSize, toTransferSize}},
        OptionsRow{"names_in_capitals_and_mixed_case", "WindowSize\0" "8\0BLKSIZE\0" "1024\0"s,
                   1024, false, 0, 8, {toWindowSize, toBlockSize}},
        OptionsRow{"unknown_options_are_skipped", "multicast\0\0blksize\0" "512\0"s, 512, false, 0,
                   0, {toBlockSize}},
        OptionsRow{"blksize_8_the_least", "blksize\0" "8\0"s, 8, false, 0, 0, {toBlockSize}},
        OptionsRow{"blksize_7_is_not_acknowledged", "blksize\0" "7\0"s, 0, false, 0, 0, {}},
        OptionsRow{"blksize_above_65464_is_lowered", "blksize\0" "99999999\0"s, 65464, false, 0,
                   0, {toBlockSize}},
        OptionsRow{"blksize_not_a_number_is_not_refused", "blksize\0" "abc\0windowsize\0" "4\0"s,
                   0, false, 0, 4, {toWindowSize}},
        OptionsRow{"signed_or_empty_values_are_not_numbers", "blksize\0+600\0windowsize\0\0"s, 0,
                   false, 0, 0, {}},
        OptionsRow{"windowsize_0_is_not_acknowledged", "windowsize\0" "0\0"s, 0, false, 0, 0, {}},
        OptionsRow{"windowsize_above_64_is_lowered", "windowsize\0" "65535\0"s, 0, false, 0, 64,
                   {toWindowSize}},
        OptionsRow{"tsize_of_a_write", "tsize\0" "1048576\0"s, 0, true, 1048576, 0,
                   {toTransferSize}},
        OptionsRow{"a_repeated_option_counts_as_first_given", "blksize\0" "1024\0blksize\0" "2048\0"s,
                   1024, false, 0, 0, {toBlockSize}},
        OptionsRow{"a_name_without_value_at_the_end", "blksize\0" "1024\0tsize\0"s, 1024, false, 0,
                   0, {toBlockSize}},
        OptionsRow{"a_value_without_its_zero_byte", "blksize\0" "1024"s, 1024, false, 0, 0,
                   {toBlockSize}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescribedPolicy, still_ignores_a_block_size_behind_another_option_or_in_capitals)
{
    // Leaves out the policy argument, so these requests are parsed under the default, described
    // policy.
    const auto take = [](const std::string& options) {
        return ParseRequest(Packet(TFTP_RRQ, "f\0octet\0"s + options), "127.0.0.1", 1).Options;
    };
    EXPECT_EQ(take("timeout\0" "5\0blksize\0" "1468\0"s).BlockSize, 0);
    EXPECT_EQ(take("BLKSIZE\0" "1024\0"s).BlockSize, 0);
    EXPECT_EQ(take("blksize\0" "1468\0tsize\0" "0\0"s).BlockSize, 1468);
    // The block size is honoured here, yet Accepted stays empty: that list belongs to the full
    // policy.
    EXPECT_TRUE(take("blksize\0" "1468\0windowsize\0" "8\0"s).Accepted.empty());
    // The full policy skips the same value without failing.
    EXPECT_THROW(take("blksize\0" "abc\0"s), orb::Exception);
}

// --- what a transfer acknowledges ------------------------------------------

struct OackRow {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must be unique among the rows.
    const char* name;
    // True for a write request, where the server's side receives the file.
    bool receiving;
    std::string options;
    // The largest block that fits the path, 0 for no such limit. It lowers a block size and never
    // raises it: 65464 becomes 1468 under a limit of 1468, while 512 stays.
    int pathBlockSize;
    std::string oack;  // empty: no OACK, the first packet is DATA 1 or ACK 0
    // 512 when no blksize was accepted.
    int blockSize;
    int window;
    // Last in the struct so that rows can leave it out. For a write it only fills the stream; the
    // size in the OACK is then the announced one.
    std::size_t fileSize = 3000;
};

class Oack : public ::testing::TestWithParam<OackRow> {};

TEST_P(Oack, names_the_accepted_options_in_the_request_order_in_the_standard_form)
{
    const OackRow& row = GetParam();
    orb::TMemoryStream stream(TIdBytes(row.fileSize, 'f'));
    TTftpOptions options = Full(row.options);
    // Set by hand after parsing, before the constructor works out the block size and the OACK from
    // it.
    options.PathBlockSize = row.pathBlockSize;
    const TTftpTransfer transfer(row.receiving, stream, options, "127.0.0.1", 1, TTftpTimings{},
                                 Clock::time_point{});
    // The first packet is ready as soon as the transfer is constructed, before any call of Sent or
    // any event.
    const auto first = transfer.InFlight();
    const TIdBytes sent(first.begin(), first.end());
    // The opcode is a 16-bit word, most significant byte first, so for these small opcodes byte 1
    // tells them apart.
    if (row.oack.empty())
        EXPECT_EQ(sent[1], row.receiving ? TFTP_ACK : TFTP_DATA);
    else
        EXPECT_EQ(sent, Packet(TFTP_OACK, row.oack));
    EXPECT_EQ(transfer.BlockSize(), row.blockSize);
    EXPECT_EQ(transfer.WindowSize(), row.window);
    // Four bytes of header come on top of the block. A read keeps room for at least 512 bytes of
    // data: a block of 8 still gives max(8, 512) + 4 = 516, and a block of 1468 gives 1472.
    EXPECT_EQ(transfer.BufferSize(), std::size_t(row.receiving ? row.blockSize + 4 : std::max(row.blockSize, 512) + 4));
}

// The OACK carries the values in use, not those asked for: a read's "tsize 0" is answered with the
// stream's 3000 bytes, and a block cut to the path shows as 1468. An empty file to be read drops
// its tsize from the OACK, and if that was the only option no OACK is sent at all. An empty upload
// does repeat its 0. A blksize of 1 is below the least of 8, so that write starts with a plain ACK
// 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, Oack,
    ::testing::Values(
        OackRow{"u_boot_read_gets_its_block_size_and_the_file_size",
                false, "timeout\0" "5\0blksize\0" "1468\0tsize\0" "0\0"s, 0,
                "blksize\0" "1468\0tsize\0" "3000\0"s, 1468, 1},
        OackRow{"window_first_as_asked", false, "windowsize\0" "8\0blksize\0" "1024\0"s, 0,
                "windowsize\0" "8\0blksize\0" "1024\0"s, 1024, 8},
        OackRow{"a_block_above_the_path_is_lowered_to_fit", false, "blksize\0" "65464\0"s, 1468,
                "blksize\0" "1468\0"s, 1468, 1},
        OackRow{"a_block_below_the_path_stays", false, "blksize\0" "512\0"s, 1468,
                "blksize\0" "512\0"s, 512, 1},
        OackRow{"a_small_block_is_served_as_asked", false, "blksize\0" "8\0"s, 0,
                "blksize\0" "8\0"s, 8, 1},
        OackRow{"a_write_repeats_the_announced_size", true, "tsize\0" "1048576\0windowsize\0" "4\0"s,
                0, "tsize\0" "1048576\0windowsize\0" "4\0"s, 512, 4},
        OackRow{"an_empty_file_goes_without_its_size", false, "tsize\0" "0\0blksize\0" "1024\0"s, 0,
                "blksize\0" "1024\0"s, 1024, 1, 0},
        OackRow{"an_empty_file_asked_its_size_alone_no_oack", false, "tsize\0" "0\0"s, 0, "", 512, 1, 0},
        OackRow{"an_empty_upload_repeats_its_zero", true, "tsize\0" "0\0"s, 0, "tsize\0" "0\0"s, 512, 1},
        OackRow{"nothing_accepted_no_oack_for_a_read", false, "timeout\0" "5\0"s, 0, "", 512, 1},
        OackRow{"nothing_accepted_no_oack_for_a_write", true, "blksize\0" "1\0"s, 0, "", 512, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescribedPolicy, keeps_its_oack_with_the_extra_zero_byte)
{
    orb::TMemoryStream stream(TIdBytes(3000, 'f'));
    // This constructor takes the bare block size in place of the parsed options and gives the
    // described form of the OACK, with a second zero byte after the value.
    const TTftpTransfer transfer(false, stream, 1468, "127.0.0.1", 1, TTftpTimings{}, Clock::time_point{});
    const auto first = transfer.InFlight();
    EXPECT_EQ(TIdBytes(first.begin(), first.end()), Packet(TFTP_OACK, "blksize\0" "1468\0\0"s));
}

// --- a window of blocks on the test's clock --------------------------------

// Sends what the transfer has to send now: the DATA block numbers of the
// burst, or the ACK's number as a negative (-1 - n) for a write.
// Spaced blocks go when their time comes.
std::vector<int> Burst(TTftpTransfer& transfer, Clock::time_point& now)
{
    std::vector<int> sent;
    // The limit only keeps a transfer that never stops sending from hanging the test; a burst in
    // these tests is far shorter.
    for (int i = 0; i < 200; ++i) {
        const auto packet = transfer.InFlight();
        // DATA and ACK both carry their block number in bytes 2 and 3.
        const int number = DecodeWord16(packet.subspan(2));
        // Acknowledging block 2 is written as -3. The extra -1 keeps ACK 0 apart from DATA block
        // 0.
        sent.push_back(packet[1] == TFTP_DATA ? number : -1 - number);
        // Sent reports the packet as gone; tsSend means the next one is in flight already and may
        // follow at once.
        if (transfer.Sent(now) == TTftpTransfer::tsSend)
            continue;
        // Nothing more to send and no spacing running: the burst is over and the transfer waits
        // for the peer.
        if (!transfer.Spacing())
            return sent;
        // A spaced block is released by its own deadline. now is the caller's clock, so the time
        // spent on the spacing also counts for the steps that follow.
        now = transfer.Deadline();
        EXPECT_EQ(transfer.OnTimeout(now), TTftpTransfer::tsSend);
    }
    ADD_FAILURE() << "the burst does not end";
    return sent;
}

// One event from the peer and what the transfer sends on it.
struct Step {
    const char* event;  // "ack", "data" (a full block), "last" (a short one), "timeout"
    // Not used for a time-out, where the rows give 0.
    int number;
    int afterMs;  // since the step before; a time-out comes at the deadline
    std::vector<int> sent;  // empty: nothing; {kDone}: the transfer is over
};
// Above every 16-bit block number, and the ACKs are negative, so it cannot be mistaken for a
// packet.
constexpr int kDone = 1000000;

struct WindowRow {
    const char* name;
    bool receiving;
    int window;
    std::size_t fileSize;  // of a read; 512-byte blocks
    std::vector<Step> steps;
};

class Window : public ::testing::TestWithParam<WindowRow> {};

TEST_P(Window, sends_and_acknowledges_as_the_peer_leads)
{
    const WindowRow& row = GetParam();
    // A write starts from an empty stream, which the transfer fills.
    orb::TMemoryStream stream(TIdBytes(row.receiving ? 0 : row.fileSize, 'f'));
    Clock::time_point now{};
    TTftpTransfer transfer(row.receiving, stream,
                           Full("windowsize\0"s + std::to_string(row.window) + '\0'), "127.0.0.1",
                           1, TTftpTimings{}, now);
    // The accepted windowsize makes the OACK the first packet in both directions. It has to be
    // reported as sent before the steps begin.
    ASSERT_EQ(transfer.InFlight()[1], TFTP_OACK);
    transfer.Sent(now);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.event + " " + std::to_string(step.number));
        TTftpTransfer::TStep result;
        // A time-out moves the clock exactly to the transfer's own deadline and ignores afterMs,
        // so the rows need not know the time-out lengths.
        if (std::string(step.event) == "timeout") {
            now = transfer.Deadline();
            result = transfer.OnTimeout(now);
        } else {
            now += milliseconds(step.afterMs);
            const std::string event = step.event;
            // 512 bytes make a full block for these transfers, which ask for no blksize; 100 bytes
            // are fewer and so mark the end of the file.
            const TIdBytes packet = event == "ack" ? BuildAckPacket(std::uint16_t(step.number))
                                                   : Data(std::uint16_t(step.number),
                                                          TIdBytes(event == "last" ? 100 : 512, 'd'));
            result = transfer.OnPeerDatagram(packet, now);
        }
        // Burst is called only when there is something to send, because it takes the packet in
        // flight and may move the clock.
        if (result == TTftpTransfer::tsDone)
            EXPECT_EQ(step.sent, std::vector<int>{kDone});
        else if (result == TTftpTransfer::tsWait)
            EXPECT_EQ(step.sent, std::vector<int>{});
        else
            EXPECT_EQ(Burst(transfer, now), step.sent);
    }
}

// ACK n written as -1 - n in `sent`.
constexpr int Ack(int n) { return -1 - n; }

// A read of 10 * 512 + 100 bytes has 11 blocks, the last of 100 bytes. Time decides what an ACK
// inside the window means: after 1 to 4 were sent, ACK 1 a millisecond later brings only block 5,
// as 2 to 4 are still under way, while ACK 2 after 50 ms sends 3 and 4 again before 5 and 6. In a
// write with a window of 4, a gap after block 1 is acknowledged once with ACK 1, and the count
// restarts there, so the next ACK is due at 5. After its last ACK a write waits one more deadline
// before it is done.
INSTANTIATE_TEST_SUITE_P(
    Rows, Window,
    ::testing::Values(
        WindowRow{"read_a_window_per_ack", false, 4, 10 * 512 + 100,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 4, 1, {5, 6, 7, 8}},
                   {"ack", 8, 1, {9, 10, 11}},
                   {"ack", 11, 1, {kDone}}}},
        WindowRow{"read_an_ack_inside_the_window_sends_on_from_the_block_after_it", false, 4,
                  10 * 512 + 100,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 2, 50, {3, 4, 5, 6}},
                   {"ack", 6, 1, {7, 8, 9, 10}},
                   {"ack", 10, 1, {11}},
                   {"ack", 11, 1, {kDone}}}},
        WindowRow{"read_an_ack_soon_after_the_window_slides_it_on_without_sending_it_again", false,
                  4, 10 * 512 + 100,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 1, 1, {5}},
                   {"ack", 2, 1, {6}},
                   {"ack", 6, 1, {7, 8, 9, 10}},
                   {"ack", 8, 50, {9, 10, 11}},
                   {"ack", 11, 1, {kDone}}}},
        WindowRow{"read_a_time_out_sends_the_window_again_from_its_first_block", false, 4,
                  10 * 512 + 100,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 4, 1, {5, 6, 7, 8}},
                   {"timeout", 0, 0, {5, 6, 7, 8}},
                   {"ack", 8, 1, {9, 10, 11}}}},
        WindowRow{"read_a_duplicated_ack_soon_after_is_not_answered_a_later_repeat_is", false, 4,
                  10 * 512 + 100,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 4, 1, {5, 6, 7, 8}},
                   {"ack", 4, 1, {}},
                   {"ack", 3, 1, {}},
                   {"ack", 4, 100, {5, 6, 7, 8}}}},
        WindowRow{"read_an_ack_for_a_block_never_sent_moves_nothing", false, 4, 10 * 512 + 100,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 9, 1, {}},
                   {"ack", 4, 1, {5, 6, 7, 8}}}},
        WindowRow{"read_a_window_wider_than_the_file", false, 16, 3 * 512 + 1,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 3, 1, {}},
                   {"ack", 4, 1, {kDone}}}},
        WindowRow{"read_a_whole_number_of_blocks_ends_with_an_empty_one", false, 4, 8 * 512,
                  {{"ack", 0, 1, {1, 2, 3, 4}},
                   {"ack", 4, 1, {5, 6, 7, 8}},
                   {"ack", 8, 1, {9}},
                   {"ack", 9, 1, {kDone}}}},
        WindowRow{"read_the_last_block_goes_again_until_acknowledged", false, 4, 2 * 512 + 1,
                  {{"ack", 0, 1, {1, 2, 3}},
                   {"timeout", 0, 0, {1, 2, 3}},
                   {"ack", 2, 1, {}},
                   {"timeout", 0, 0, {3}},
                   {"ack", 3, 1, {kDone}}}},
        WindowRow{"write_acknowledges_each_window_and_the_last_block", true, 4, 0,
                  {{"data", 1, 1, {}},
                   {"data", 2, 1, {}},
                   {"data", 3, 1, {}},
                   {"data", 4, 1, {Ack(4)}},
                   {"data", 5, 1, {}},
                   {"last", 6, 1, {Ack(6)}},
                   {"timeout", 0, 0, {kDone}}}},
        WindowRow{"write_acknowledges_a_gap_once_and_counts_the_window_from_there", true, 4, 0,
                  {{"data", 1, 1, {}},
                   {"data", 3, 30, {Ack(1)}},
                   {"data", 4, 1, {}},
                   {"data", 2, 1, {}},
                   {"data", 3, 1, {}},
                   {"data", 4, 1, {}},
                   {"data", 5, 1, {Ack(5)}}}},
        WindowRow{"write_a_window_cut_short_is_acknowledged_after_the_first_resend_time", true, 4, 0,
                  {{"data", 1, 1, {}},
                   {"data", 2, 1, {}},
                   {"timeout", 0, 0, {Ack(2)}},
                   {"data", 3, 1, {}}}},
        WindowRow{"write_a_block_stored_before_is_answered_only_when_the_ack_is_due", true, 2, 0,
                  {{"data", 1, 1, {}},
                   {"data", 2, 1, {Ack(2)}},
                   {"data", 2, 1, {}},
                   {"data", 1, 100, {Ack(2)}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Window, spaces_its_blocks_after_a_window_lost_closes_up_to_that_then_sinks_slowly)
{
    // 400 full blocks, far more than the last ACK of 102 reaches, so every window here is a whole
    // one.
    orb::TMemoryStream stream(TIdBytes(400 * 512, 'f'));
    Clock::time_point now{};
    TTftpTransfer transfer(false, stream, Full("windowsize\0" "4\0"s), "127.0.0.1", 1,
                           TTftpTimings{}, now);
    transfer.Sent(now);
    // Sends the rest of the window; the spacing before each block, in us.
    const auto rest = [&] {
        std::vector<long> spacing;
        for (int i = 0; i < 10; ++i) {
            if (transfer.Sent(now) == TTftpTransfer::tsSend)
                continue;
            // No spacing is running, so the window is out and the transfer waits for an ACK.
            if (!transfer.Spacing())
                break;
            // The division drops the fraction, so an expected 43 stands for 43.75 us.
            spacing.push_back(long((transfer.Deadline() - now) / std::chrono::microseconds(1)));
            now = transfer.Deadline();
            EXPECT_EQ(transfer.OnTimeout(now), TTftpTransfer::tsSend);
        }
        return spacing;
    };
    const auto ack = [&](int number) {
        // Each ACK comes exactly 1 ms after the last block, which keeps the round trip known.
        now += milliseconds(1);
        EXPECT_EQ(transfer.OnPeerDatagram(BuildAckPacket(std::uint16_t(number)), now),
                  TTftpTransfer::tsSend);
        return rest();
    };
    EXPECT_EQ(ack(0), (std::vector<long>{}));
    EXPECT_EQ(ack(2), (std::vector<long>{}));  // a short ACK alone is no loss
    // No ACK: the window goes again after the round trip (1 ms) and four
    // times its spread (0.375 ms), and its blocks 50 us apart.
    const Clock::time_point sent = now;
    // The first round trip of 1 ms sets the spread to 0.5 ms, and the second, equal one brings it
    // to 0.375 ms: 1000 + 4 * 375 = 2500 us.
    now = transfer.Deadline();
    EXPECT_EQ(now - sent, std::chrono::microseconds(2500));
    ASSERT_EQ(transfer.OnTimeout(now), TTftpTransfer::tsSend);
    // Four blocks give three gaps, because the first block goes with the time-out itself.
    EXPECT_EQ(rest(), (std::vector<long>{50, 50, 50}));
    // The first step down: 50 * 7/8 = 43.75 us.
    EXPECT_EQ(ack(6), (std::vector<long>{43, 43, 43}));
    // Closes up by an eighth a window to the 25 us that lost, a floor that
    // sinks by a thirty-second a window: 25 * (31/32)^7 after seven whole
    // windows, 25 * (31/32)^25 after twenty-five.
    std::vector<long> last;
    // ACKs 10 to 30 are six windows, seven with the ACK of 6 above. Closing up alone would give 50
    // * (7/8)^7 = 19.6 us by now, so the floor of 20.02 us is what shows.
    for (int number = 10; number <= 30; number += 4)
        last = ack(number);
    EXPECT_EQ(last, (std::vector<long>{20, 20, 20}));
    // Eighteen more windows make twenty-five; the floor is then 11.3 us.
    for (int number = 34; number <= 102; number += 4)
        last = ack(number);
    EXPECT_EQ(last, (std::vector<long>{11, 11, 11}));
}

TEST(Window, waits_for_an_ack_at_least_the_window_floor)
{
    // A peer that answers at once gives a round trip near zero; the floor
    // keeps a late ACK from sending the window again.
    orb::TMemoryStream stream(TIdBytes(40 * 512, 'f'));
    Clock::time_point now{};
    TTftpTransfer transfer(false, stream, Full("windowsize\0" "4\0"s), "127.0.0.1", 1,
                           TTftpTimings{}, now);
    transfer.Sent(now);
    // The OACK is answered after 10 us, so a time-out worked out from the round trip alone would
    // be far below a millisecond.
    now += std::chrono::microseconds(10);
    ASSERT_EQ(transfer.OnPeerDatagram(BuildAckPacket(0), now), TTftpTransfer::tsSend);
    EXPECT_EQ(Burst(transfer, now), (std::vector<int>{1, 2, 3, 4}));
    // Burst did not move the clock, as nothing is spaced before a loss, so this is the whole wait
    // after the last block. The floor is read from the default timings, so the test follows if it
    // is changed.
    EXPECT_EQ(transfer.Deadline() - now, milliseconds(TTftpTimings{}.WindowFloorMs));
}

TEST(Window, an_ack_for_blocks_sent_before_the_window_went_again_moves_it_on)
{
    orb::TMemoryStream stream(TIdBytes(20 * 512, 'f'));
    Clock::time_point now{};
    TTftpTransfer transfer(false, stream, Full("windowsize\0" "4\0"s), "127.0.0.1", 1,
                           TTftpTimings{}, now);
    transfer.Sent(now);
    now += milliseconds(1);
    ASSERT_EQ(transfer.OnPeerDatagram(BuildAckPacket(0), now), TTftpTransfer::tsSend);
    EXPECT_EQ(Burst(transfer, now), (std::vector<int>{1, 2, 3, 4}));
    // The ACK of all four is late; the window goes again, spaced, and the
    // ACK comes after its first block.
    now = transfer.Deadline();
    ASSERT_EQ(transfer.OnTimeout(now), TTftpTransfer::tsSend);
    // The window starts again at its first block, 1, as nothing has been acknowledged since ACK 0.
    EXPECT_EQ(DecodeWord16(transfer.InFlight().subspan(2)), 1);
    transfer.Sent(now);
    // Block 2 must still be waiting for its time, or the ACK below would not arrive in the middle
    // of the repeat.
    ASSERT_TRUE(transfer.Spacing());
    // Only block 1 has gone out again, but 2 to 4 were sent the first time, so ACK 4 is valid and
    // must not be taken for an ACK of blocks never sent.
    ASSERT_EQ(transfer.OnPeerDatagram(BuildAckPacket(4), now + std::chrono::microseconds(10)),
              TTftpTransfer::tsSend);
    // Nothing of the old window follows: blocks 2 to 4 are not repeated.
    EXPECT_EQ(Burst(transfer, now), (std::vector<int>{5, 6, 7, 8}));
}

TEST(Window, block_numbers_wrap_from_65535_to_0_and_the_file_arrives_whole)
{
    // 8-byte blocks keep 65540 of them small.
    constexpr std::size_t kBlocks = 65540;
    // The 3 odd bytes make a short last block, number 65541 counted without the wrap.
    const TIdBytes content = Pattern(kBlocks * 8 + 3);
    orb::TMemoryStream source(content);
    orb::TMemoryStream copy;
    Clock::time_point now{};
    // The two transfers are joined directly, without sockets: each one's packet in flight is
    // handed to the other as a datagram.
    TTftpTransfer reader(false, source, Full("blksize\0" "8\0windowsize\0" "8\0"s), "127.0.0.1", 1,
                         TTftpTimings{}, now);
    TTftpTransfer writer(true, copy, Full("blksize\0" "8\0windowsize\0" "8\0"s), "127.0.0.1", 1,
                         TTftpTimings{}, now);
    // Neither OACK is delivered. Both sides got the same options, so it is enough to mark them as
    // sent and start the reader with ACK 0.
    reader.Sent(now);
    writer.Sent(now);
    std::vector<int> numbers;
    // The writer's ACK goes to the reader, the reader's window to the writer.
    TTftpTransfer::TStep step = reader.OnPeerDatagram(BuildAckPacket(0), now);
    // 65541 blocks in windows of 8 take 8193 rounds; the limit only stops a transfer that makes no
    // progress.
    for (int round = 0; round < 20000 && step == TTftpTransfer::tsSend; ++round) {
        TTftpTransfer::TStep written = TTftpTransfer::tsWait;
        for (;;) {
            const auto packet = reader.InFlight();
            numbers.push_back(DecodeWord16(packet.subspan(2)));
            // Only the answer to the window's last block is kept; the writer owes an ACK there and
            // not before.
            written = writer.OnPeerDatagram(packet, now);
            if (reader.Sent(now) == TTftpTransfer::tsWait)
                break;
        }
        ASSERT_EQ(written, TTftpTransfer::tsSend);
        const auto ack = writer.InFlight();
        writer.Sent(now);
        now += milliseconds(1);
        step = reader.OnPeerDatagram(ack, now);
    }
    EXPECT_EQ(step, TTftpTransfer::tsDone);
    EXPECT_TRUE(writer.LastBlockAcknowledged());
    // Exactly one packet for each block: nothing was sent twice.
    ASSERT_EQ(numbers.size(), kBlocks + 1);
    // Block n is at index n - 1, so index 65533 holds 65534 and the wrap to 0 comes two places
    // later.
    EXPECT_EQ(std::vector<int>(numbers.begin() + 65533, numbers.begin() + 65537),
              (std::vector<int>{65534, 65535, 0, 1}));
    EXPECT_EQ(copy.Data(), content);
}

// --- both policies through the server --------------------------------------

// A client that takes a window of `window` blocks (1: lock-step) and
// acknowledges the last of each and the file's last; it sends one stray
// datagram from another port on the way, which must not disturb anything.
TIdBytes Fetch(Peer& peer, int serverPort, const TIdBytes& request, const TIdBytes& expectedOack,
               std::size_t blockSize, int window, int& dataPackets)
{
    peer.Send(serverPort, request);
    TIdBytes content;
    Datagram d = peer.Expect();
    // The server answers from a port of the transfer's own, and every later packet must go there
    // and not to serverPort.
    const int port = d.port;
    // Without an OACK the first datagram is DATA 1 already and goes straight into the loop; with
    // one, ACK 0 asks for it.
    if (!expectedOack.empty()) {
        EXPECT_EQ(d.bytes, expectedOack);
        peer.Send(port, BuildAckPacket(0));
        d = peer.Expect();
    }
    Peer stranger;
    std::uint16_t expected = 1;
    for (int i = 0; i < 10000; ++i) {
        if (d.Opcode() != TFTP_DATA) {
            ADD_FAILURE() << "opcode " << d.Opcode();
            return content;
        }
        ++dataPackets;
        EXPECT_EQ(d.Word(2), expected);
        content.insert(content.end(), d.bytes.begin() + 4, d.bytes.end());
        // A block shorter than blockSize ends the file, an empty one included.
        const bool last = d.bytes.size() < blockSize + 4;
        // With a window of 8 and 21 blocks the ACKs are 8, 16 and 21; with a window of 1 each
        // block gets its own.
        if (last || expected % window == 0)
            peer.Send(port, BuildAckPacket(expected));
        if (last)
            return content;
        // An ACK from a foreign port gets error 5 back, and the transfer goes on as if it had not
        // come.
        if (expected == 3) {
            stranger.Send(port, BuildAckPacket(3));
            EXPECT_EQ(stranger.Expect().Word(2), TFTP_ERR_UNKNOWN_TRANSFER_ID);
        }
        ++expected;
        d = peer.Expect();
    }
    return content;
}

struct PolicyRow {
    const char* name;
    TOptionPolicy policy;
    std::string options;
    std::string oack;  // empty: none
    std::size_t blockSize;
    int window;
};

// TftpServerTest is a fixture already, so the parameter is added through WithParamInterface and
// not TestWithParam, which would bring in a second Test base.
class BootLoaderRequest : public TftpServerTest, public ::testing::WithParamInterface<PolicyRow> {};

TEST_P(BootLoaderRequest, is_served_whole_under_either_policy)
{
    const PolicyRow& row = GetParam();
    server->OptionPolicy = row.policy;
    // 20 * 1468 + 11 = 29371 bytes, the tsize the full policy's rows expect in their OACK.
    const TIdBytes content = Pattern(20 * 1468 + 11);
    WriteFile("u-boot.bin", content);
    Peer peer;
    int dataPackets = 0;
    const TIdBytes oack = row.oack.empty() ? TIdBytes{} : Packet(TFTP_OACK, row.oack);
    EXPECT_EQ(Fetch(peer, port, Rrq("u-boot.bin", "octet\0"s + row.options), oack, row.blockSize,
                    row.window, dataPackets),
              content);
    // 21 packets at 1468 bytes a block and 58 at 512. The + 1 is the short last block, so a higher
    // count would mean repeats.
    EXPECT_EQ(std::size_t(dataPackets), content.size() / row.blockSize + 1);
    // Waits for the server to record the transfer; completions[0] may be read only after that.
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
}

// The timeout stands first on purpose: the described policy looks at the first option only and so
// takes nothing from this request.
const std::string kUBoot = "timeout\0" "5\0blksize\0" "1468\0tsize\0" "0\0"s;

INSTANTIATE_TEST_SUITE_P(
    Rows, BootLoaderRequest,
    ::testing::Values(
        PolicyRow{"described_takes_no_block_size_behind_timeout", opDescribed, kUBoot, "", 512, 1},
        PolicyRow{"full_takes_blksize_and_tsize", opFull, kUBoot,
                  "blksize\0" "1468\0tsize\0" "29371\0"s, 1468, 1},
        PolicyRow{"full_with_a_window_of_8", opFull, kUBoot + "windowsize\0" "8\0"s,
                  "blksize\0" "1468\0tsize\0" "29371\0windowsize\0" "8\0"s, 1468, 8},
        PolicyRow{"described_ignores_the_window", opDescribed, "blksize\0" "1468\0windowsize\0" "8\0"s,
                  "blksize\0" "1468\0\0"s, 1468, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TftpServerTest, a_write_announcing_more_than_the_medium_holds_gets_error_3_before_any_data)
{
    server->OptionPolicy = opFull;
    // An older file of the same name shows that a refused write leaves the stored one as it was.
    WriteFile("kept.dat", Bytes("old"));
    Peer writer;
    writer.Send(port, Wrq("kept.dat", "octet\0tsize\0" "100000000000000000\0"s));
    const Datagram refusal = writer.Expect();
    EXPECT_EQ(refusal.Opcode(), TFTP_ERROR);
    EXPECT_EQ(refusal.Word(2), TFTP_ERR_ALLOCATION_EXCEEDED);
    EXPECT_EQ(refusal.port, port);  // from the server's port: no transfer started
    // rfind with position 0 tests for a prefix; what follows the comma is not compared.
    EXPECT_EQ(refusal.Text(4).rfind("Not enough room for kept.dat: 100000000000000000 bytes announced, ", 0), 0u)
        << refusal.Text(4);
    EXPECT_EQ(ReadFile("kept.dat"), Bytes("old"));

    // A size that fits is acknowledged and the file stored.
    writer.Send(port, Wrq("new.dat", "octet\0tsize\0" "5\0"s));
    const Datagram oack = writer.Expect();
    EXPECT_EQ(oack.bytes, Packet(TFTP_OACK, "tsize\0" "5\0"s));
    // 5 bytes are less than the default block of 512, so this one block is the whole file.
    writer.Send(oack.port, Data(1, Bytes("hello")));
    EXPECT_EQ(writer.Expect().bytes, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(ReadFile("new.dat"), Bytes("hello"));
}

TEST(PortInUseText, names_the_process_holding_the_port)
{
#ifdef _WIN32
    GTEST_SKIP() << "the holder's name comes from /proc; wine's UDP table names no owner";
#endif
    orb::net::UdpSocket holder;
    // Port 0 lets the system choose a free one, which LocalPort then tells.
    holder.Bind("127.0.0.1", 0);
    std::string name;
    // The expected name is read from the same place the system keeps it, so it matches however the
    // test program is called; getline drops the newline at its end.
    std::getline(std::ifstream("/proc/self/comm"), name);
    // The test itself holds the port, so the process named must be this one.
    EXPECT_EQ(PortInUseText(holder.LocalPort()),
              "UDP port " + std::to_string(holder.LocalPort()) + " is in use by " + name + " (pid " +
                  std::to_string(::getpid()) + ").");
}

}  // namespace
