// What the live line, the time left and the summary say.
#include "tools/flash/View.h"

#include <gtest/gtest.h>

namespace orb::flash {
namespace {

using std::chrono::milliseconds;

// Compares the times and texts made from a device's state with exact values. The present time, the
// time scale and the widths are handed in, so nothing has to wait and the expected figures can be
// worked out from the script's step durations.
TEST(TimeLeft, follows_the_fixed_waits_of_the_script)
{
    EXPECT_EQ(ScriptDuration(1), milliseconds(439300)) << "80.3 s to the success test, 359 s after it";
    // The 300 ms by which this falls short of the whole script belong to the steps before step 5.
    EXPECT_EQ(TimeLeft(5, milliseconds(0), 1), milliseconds(80000 + 359000));
    EXPECT_EQ(TimeLeft(5, milliseconds(30000), 1), milliseconds(50000 + 359000));
    EXPECT_EQ(TimeLeft(13, milliseconds(60000), 1), milliseconds(100000));
    EXPECT_EQ(TimeLeft(13, milliseconds(200000), 1), milliseconds(0)) << "never below nothing";
    EXPECT_EQ(ScriptDuration(100), milliseconds(1 + 1 + 1 + 800 + 15 + 10 + 10 + 5 + 30 + 1800 + 120 + 1600));
}

TEST(DeviceLine, shows_step_purpose_percent_and_times_within_the_width)
{
    TDeviceState d;
    d.port = "/dev/ttyUSB0";
    d.started = true;
    d.step = 11;
    const auto now = TClock::now();
    d.startTime = now - milliseconds(100000);
    d.stepTime = now - milliseconds(10000);
    // Step 11 lasts 180 s and 10 s of it are gone; with 12 s for step 12 and 160 s for step 13,
    // 170 + 12 + 160 = 342 s are left, shown as 5:42.
    const std::string line = DeviceLine(d, now, 1, 14, 200);
    EXPECT_EQ(line, "/dev/ttyUSB0    step 11 of 13   22%  1:40 elapsed  5:42 left  boot loader: write the image");
    EXPECT_EQ(DeviceLine(d, now, 1, 14, 30).size(), 30u);
    d.ended = true;
    d.outcome = TDeviceOutcome::doFailed;
    d.reason = "the device hung up";
    EXPECT_EQ(DeviceLine(d, now, 1, 12, 200), "/dev/ttyUSB0  failed: the device hung up");
}

TEST(SummaryTable, one_aligned_row_per_device)
{
    TDeviceState a, b;
    a.port = "/dev/ttyUSB0";
    a.outcome = TDeviceOutcome::doSucceeded;
    a.logFile = "logs/a.log";
    b.port = "/dev/ttyUSB10";
    b.outcome = TDeviceOutcome::doFailed;
    b.reason = "Cannot open /dev/ttyUSB10: No such file or directory.";
    // Columns are as wide as their longest entry plus two spaces: the 13 characters of
    // /dev/ttyUSB10 put OUTCOME at column 15. An empty reason shows as a dash, an empty log as
    // (none).
    EXPECT_EQ(SummaryTable({a, b}),
              "PORT           OUTCOME    REASON                                                 LOG\n"
              "/dev/ttyUSB0   succeeded  -                                                      logs/a.log\n"
              "/dev/ttyUSB10  failed     Cannot open /dev/ttyUSB10: No such file or directory.  (none)\n");
}

}  // namespace
}  // namespace orb::flash
