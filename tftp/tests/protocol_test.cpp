// One transfer's protocol on a clock of the test's own: the service's
// resend schedule and give-up time, without waiting for them.
#include "tftp/TftpTransfer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using Clock = TTftpTransfer::Clock;
using std::chrono::milliseconds;

long Ms(Clock::duration d) { return long(std::chrono::duration_cast<milliseconds>(d).count()); }

TIdBytes Ack(std::uint16_t n) { return BuildAckPacket(n); }

TIdBytes Data(std::uint16_t n, std::size_t size)
{
    TIdBytes p{0, TFTP_DATA, std::uint8_t(n >> 8), std::uint8_t(n)};
    p.resize(4 + size, 'd');
    return p;
}

struct ScheduleRow {
    const char* name;
    bool receiving;
    std::size_t fileSize;
};

class Schedule : public ::testing::TestWithParam<ScheduleRow> {};

TEST_P(Schedule, of_a_silent_peer_is_1_5_3_and_then_5_s_until_timeout_at_30_s)
{
    const ScheduleRow& row = GetParam();
    orb::TMemoryStream stream(TIdBytes(row.fileSize, 'f'));
    const Clock::time_point start{};
    TTftpTransfer transfer(row.receiving, stream, 0, "127.0.0.1", 1, TTftpTimings{}, start);
    std::vector<long> sends;
    Clock::time_point now = start;
    transfer.Sent(now);
    sends.push_back(0);
    try {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(transfer.OnTimeout(transfer.Deadline() - milliseconds(1)), TTftpTransfer::tsWait);
            now = transfer.Deadline();
            ASSERT_EQ(transfer.OnTimeout(now), TTftpTransfer::tsSend);
            transfer.Sent(now);
            sends.push_back(Ms(now - start));
        }
        FAIL() << "never gave up";
    } catch (const EIdTFTPIllegalOperation& e) {
        EXPECT_STREQ(e.what(), "Timeout");
    }
    EXPECT_EQ(sends, (std::vector<long>{0, 1500, 4500, 9500, 14500, 19500, 24500, 29500}));
    EXPECT_EQ(Ms(now - start), 30000);
    EXPECT_FALSE(transfer.LastBlockAcknowledged());
}

INSTANTIATE_TEST_SUITE_P(Rows, Schedule,
                         ::testing::Values(ScheduleRow{"reading_a_full_block", false, 2000},
                                           ScheduleRow{"reading_the_last_block", false, 100},
                                           ScheduleRow{"writing", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Protocol, progress_starts_the_give_up_time_again_and_repeats_do_not)
{
    orb::TMemoryStream stream(TIdBytes(5000, 'f'));
    Clock::time_point now{};
    TTftpTransfer transfer(false, stream, 0, "127.0.0.1", 1, TTftpTimings{}, now);
    transfer.Sent(now);
    now += milliseconds(20000);
    ASSERT_EQ(transfer.OnPeerDatagram(Ack(1), now), TTftpTransfer::tsSend);
    transfer.Sent(now);
    // The peer repeats ACK 1 now and then: each gets DATA 2 again, but the
    // transfer still gives up 30 s after its last progress.
    const Clock::time_point progress = now;
    try {
        for (int i = 0; i < 100; ++i) {
            now += milliseconds(700);
            if (now >= transfer.Deadline()) {
                now = transfer.Deadline();
                if (transfer.OnTimeout(now) == TTftpTransfer::tsSend)
                    transfer.Sent(now);
            } else if (transfer.OnPeerDatagram(Ack(1), now) == TTftpTransfer::tsSend) {
                transfer.Sent(now);
            }
        }
        FAIL() << "never gave up";
    } catch (const EIdTFTPIllegalOperation& e) {
        EXPECT_STREQ(e.what(), "Timeout");
    }
    EXPECT_EQ(Ms(now - progress), 30000);
}

TEST(Protocol, a_repeat_soon_after_a_send_is_not_answered_and_a_later_one_is)
{
    orb::TMemoryStream stream(TIdBytes(5000, 'f'));
    Clock::time_point now{};
    TTftpTransfer transfer(false, stream, 0, "127.0.0.1", 1, TTftpTimings{}, now);
    transfer.Sent(now);
    now += milliseconds(1);
    ASSERT_EQ(transfer.OnPeerDatagram(Ack(1), now), TTftpTransfer::tsSend);
    transfer.Sent(now);
    EXPECT_EQ(transfer.OnPeerDatagram(Ack(1), now + milliseconds(5)), TTftpTransfer::tsWait);
    EXPECT_EQ(transfer.OnPeerDatagram(Ack(7), now + milliseconds(19)), TTftpTransfer::tsWait);
    EXPECT_EQ(transfer.OnPeerDatagram(Ack(1), now + milliseconds(20)), TTftpTransfer::tsSend);
    EXPECT_EQ(transfer.BlockNumber(), 2);
}

TEST(Protocol, a_write_lingers_after_its_last_block_to_acknowledge_a_repeat)
{
    orb::TMemoryStream stream;
    Clock::time_point now{};
    TTftpTransfer transfer(true, stream, 0, "127.0.0.1", 1, TTftpTimings{}, now);
    transfer.Sent(now);
    now += milliseconds(1);
    ASSERT_EQ(transfer.OnPeerDatagram(Data(1, 10), now), TTftpTransfer::tsSend);
    EXPECT_FALSE(transfer.LastBlockAcknowledged());
    transfer.Sent(now);
    EXPECT_TRUE(transfer.LastBlockAcknowledged());
    EXPECT_EQ(Ms(transfer.Deadline() - now), 6000);
    now += milliseconds(5000);  // the peer missed the ACK and repeats
    ASSERT_EQ(transfer.OnPeerDatagram(Data(1, 10), now), TTftpTransfer::tsSend);
    transfer.Sent(now);
    EXPECT_EQ(transfer.OnTimeout(transfer.Deadline()), TTftpTransfer::tsDone);
    EXPECT_EQ(stream.Data(), TIdBytes(10, 'd'));
}

}  // namespace
