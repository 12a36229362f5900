// The simulated device's console on a clock of the test's own: no terminal,
// no thread, no sleeping. Times are exact, so the timed switches are checked
// to the millisecond.
#include "tools/devsim/Console.h"
#include "update/tests/ExpectedScript.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orb::devsim {
namespace {

using Clock = Console::Clock;
using namespace std::chrono_literals;

// Searched for with its exact case, which is what lets the wrong_case row tell the two spellings
// apart.
const std::string kSuccess = "Flash update succeeded.";

std::string Line(const std::string& text)
{
    return text + '\r';
}

std::string FirstHalf()
{
    return orb::update::test::ExpectedFirstHalf("10.0.0.1");
}

std::string SecondHalf()
{
    return orb::update::test::ExpectedSecondHalf("10.0.0.1");
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Stands in for the device around the console and only records what is asked of it. No fetch ever
// runs here, so a test has to deliver the result itself through Fetched() or the load stays open.
class FakeHost : public ConsoleHost {
public:
    void Print(const std::string& text) override { printed += text; }
    void StartFetch(const std::string& address, const std::string& file) override
    {
        // Address and file go into one string, so a single comparison covers both, and the vector
        // also shows order and number.
        fetches.push_back(address + " " + file);
    }
    // Counted rather than flagged, so a test can demand exactly one cancel.
    void CancelFetch() override { ++cancels; }
    void HangUp() override { hungUp = true; }

    std::string printed;
    std::vector<std::string> fetches;
    int cancels = 0;
    bool hungUp = false;
};

// Holds the console, its host and its clock. A test changes options_ first, then calls Make(),
// feeds Input() and moves now_ with Advance() or AdvanceUntil(). Time stands still between those
// calls, so everything passed to Input() in one test step arrives at the same instant.
class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest() { options_.timing = DeviceTiming::Fast(); }

    Console& Make()
    {
        // The clock is a lambda over this fixture, so the console sees each change of now_ at
        // once. A second call replaces the console, which makes references from an earlier call
        // invalid.
        console_ = std::make_unique<Console>(options_, host_, [this] { return now_; });
        console_->Begin();
        return *console_;
    }

    // Moves the clock to `t` from now, running everything that comes due on
    // the way at its own time.
    void Advance(Clock::duration d)
    {
        auto end = now_ + d;
        // The due time is asked for again after each Tick, because running one step can schedule
        // the next. With steps due at 10 and 30 ms, Advance(20ms) stops at 10, runs that step, and
        // then sets the clock to 20.
        for (auto due = console_->NextDue(); due <= end; due = console_->NextDue()) {
            // A due time may already lie in the past; the clock must not go backwards.
            now_ = std::max(now_, due);
            console_->Tick();
        }
        now_ = end;
        console_->Tick();
    }

    // Advances until `part` has been printed, at most `limit`; the time it took.
    std::optional<Clock::duration> AdvanceUntil(const std::string& part, Clock::duration limit = 60s)
    {
        auto start = now_;
        // The whole transcript is searched, so text printed earlier is found without moving the
        // clock and gives a time of zero. Callers test the optional itself, which makes zero a
        // success.
        while (!Contains(host_.printed, part)) {
            auto due = console_->NextDue();
            // A due time of max() means nothing is scheduled, so waiting longer could not print
            // the text. On failure the clock stays at the last step that ran, not at the limit.
            if (due == Clock::time_point::max() || due > start + limit)
                return std::nullopt;
            now_ = std::max(now_, due);
            console_->Tick();
        }
        return now_ - start;
    }

    // A fetch result as a successful transfer would deliver it. The failing case is built by hand
    // in the test that needs it.
    static FetchedImage Image(const std::string& name, std::string data)
    {
        FetchedImage image;
        image.name = name;
        image.address = "10.0.0.1";
        image.data = std::move(data);
        image.ok = true;
        return image;
    }

    // Logs in, sends the first half and delivers "1.dat".
    void FirstHalfDelivered(Console& console)
    {
        console.Input(FirstHalf());
        // One entry is expected although the script asks for the load twice. A failed ASSERT
        // leaves only this helper; the calling test continues.
        ASSERT_EQ(host_.fetches, std::vector<std::string>{"10.0.0.1 1.dat"}) << host_.printed;
        console.Fetched(Image("1.dat", "image one"));
    }

    DeviceOptions options_;
    FakeHost host_;
    Clock::time_point now_{};
    // Declared last, so it is destroyed before the host and the clock it refers to.
    std::unique_ptr<Console> console_;
};

TEST_F(ConsoleTest, login_echoes_the_user_name_but_not_the_password)
{
    Console& console = Make();
    console.Input(Line("tovel") + Line("tovel"));
    // The whole transcript is compared, because user name and password are the same word here: a
    // search for "tovel" could not show that the second one was left unechoed.
    EXPECT_EQ(host_.printed,
              "\r\nOrbeline login: tovel\r\nPassword: \r\n\r\nWelcome to the Orbeline console.\r\n\r\n"
              "Orbeline> ");
}

TEST_F(ConsoleTest, wrong_password_takes_the_next_line_as_a_user_name)
{
    Console& console = Make();
    // The third line would start a fetch if it were read as an order, so the empty fetch list
    // shows that the login really failed.
    console.Input(Line("tovel") + Line("secret") + Line("firmware load 10.0.0.1 1.dat"));
    EXPECT_TRUE(Contains(host_.printed, "Login incorrect\r\n\r\nOrbeline login: firmware load 10.0.0.1 "
                                        "1.dat\r\nPassword: "))
        << host_.printed;
    EXPECT_TRUE(host_.fetches.empty());
}

TEST_F(ConsoleTest, back_to_back_load_lines_fetch_once_and_success_follows_the_flashing_time)
{
    options_.timing.flashMs = 3000;
    Console& console = Make();
    FirstHalfDelivered(console);
    // The second load line arrives while the first fetch is still open, since its result is
    // delivered only after the input.
    EXPECT_TRUE(Contains(host_.printed, "Busy: a firmware load is in progress")) << host_.printed;
    // 9 is the length of "image one".
    EXPECT_TRUE(Contains(host_.printed, "Received 9 bytes of 1.dat")) << host_.printed;
    // Flashing starts at the unmoved clock when the image is delivered. At 2999 ms it must still
    // be writing, and one more millisecond reaches the 3000 set above.
    Advance(2999ms);
    EXPECT_TRUE(Contains(host_.printed, "Writing flash: 100%"));
    EXPECT_FALSE(Contains(host_.printed, "Verifying flash"));
    Advance(1ms);
    EXPECT_TRUE(Contains(host_.printed, "Verifying flash ... done\r\n" + kSuccess + "\r\nOrbeline> "))
        << host_.printed;
}

TEST_F(ConsoleTest, fetch_progress_prints_one_line_per_256_KiB_mark)
{
    Console& console = Make();
    console.Input(Line("tovel") + Line("tovel") + Line("firmware load 10.0.0.1 1.dat"));
    // 100 KiB reaches no mark. The next report jumps to 600 KiB, past the marks at 256 and 512, so
    // one call has to print both lines; 768 is not reached. The final count, 614400, is 600 *
    // 1024.
    console.FetchProgress(100 * 1024);
    console.FetchProgress(600 * 1024);
    console.Fetched(Image("1.dat", std::string(600 * 1024, 'x')));
    EXPECT_TRUE(Contains(host_.printed, "  256 KiB received\r\n  512 KiB received\r\n\r\nReceived 614400"))
        << host_.printed;
}

TEST_F(ConsoleTest, second_half_reaches_the_boot_loader_and_fetches_the_second_image)
{
    Console& console = Make();
    FirstHalfDelivered(console);
    ASSERT_TRUE(AdvanceUntil(kSuccess));
    // The whole second half at once: the device reads it as it gets to it.
    console.Input(SecondHalf());
    ASSERT_TRUE(AdvanceUntil("first start, no login required")) << host_.printed;
    // Lets the step due right after that text run before the fetches are compared.
    Advance(1ms);
    EXPECT_EQ(host_.fetches, (std::vector<std::string>{"10.0.0.1 1.dat", "10.0.0.1 2.dat"}));
    const std::string& t = host_.printed;
    EXPECT_TRUE(Contains(t, "enter ^C to abort\r\n^C\r\nOBL> ")) << t;
    EXPECT_TRUE(Contains(t, "continue (y/n)? y\r\n*** Initialize FLASH Image System")) << t;
    EXPECT_TRUE(Contains(t, "... Resetting.")) << t;
    // Either text would mean that a line of the script was refused at the prompt where it was
    // read.
    EXPECT_FALSE(Contains(t, "Illegal command")) << t;
    EXPECT_FALSE(Contains(t, "Unknown command")) << t;
}

TEST_F(ConsoleTest, skip_second_image_takes_the_order_and_fetches_nothing)
{
    options_.skipSecondImage = true;
    Console& console = Make();
    FirstHalfDelivered(console);
    ASSERT_TRUE(AdvanceUntil(kSuccess));
    console.Input(SecondHalf());
    // The order is echoed and the prompt returns straight after it; the further minute shows that
    // no fetch starts later either.
    ASSERT_TRUE(AdvanceUntil("firmware load 10.0.0.1 2.dat\r\nOrbeline> ")) << host_.printed;
    Advance(60s);
    EXPECT_EQ(host_.fetches, std::vector<std::string>{"10.0.0.1 1.dat"});
    EXPECT_FALSE(Contains(host_.printed, "Loading 2.dat"));
}

TEST_F(ConsoleTest, ctrl_c_during_the_boot_messages_stops_the_boot_when_the_countdown_starts)
{
    Console& console = Make();
    // The ^C comes in the same input as the reboot, before any countdown has been printed. Its
    // echo is then expected after the countdown text, which shows it was kept until that point.
    console.Input(Line("tovel") + Line("tovel") + Line("system reboot") + "\x03");
    ASSERT_TRUE(AdvanceUntil("OBL> ")) << host_.printed;
    EXPECT_TRUE(Contains(host_.printed, "enter ^C to abort\r\n^C\r\nOBL> ")) << host_.printed;
    // Long enough for a boot that had only been delayed to show its first messages.
    Advance(10s);
    EXPECT_FALSE(Contains(host_.printed, "Linux version")) << host_.printed;
}

TEST_F(ConsoleTest, without_ctrl_c_the_countdown_runs_out_and_the_system_boots_to_its_login)
{
    options_.timing.countdownMs = 2000;
    Console& console = Make();
    console.Input(Line("tovel") + Line("tovel") + Line("system reboot"));
    // Puts the clock at the instant the countdown begins, so the next call measures the countdown
    // alone.
    ASSERT_TRUE(AdvanceUntil("enter ^C to abort"));
    auto took = AdvanceUntil("== Executing boot script\r\n");
    ASSERT_TRUE(took);
    EXPECT_EQ(*took, 2000ms);
    ASSERT_TRUE(AdvanceUntil("Starting the Orbeline services ... done\r\n\r\nOrbeline login: "))
        << host_.printed;
    // Other input during the countdown is left for the system's login.
    console.Input(Line("tovel"));
    EXPECT_TRUE(Contains(host_.printed, "Orbeline login: tovel\r\nPassword: "));
}

TEST_F(ConsoleTest, a_reboot_during_a_fetch_cancels_it_and_its_late_result_is_ignored)
{
    Console& console = Make();
    console.Input(Line("tovel") + Line("tovel") + Line("firmware load 10.0.0.1 1.dat") +
                  Line("system reboot"));
    // The reboot line follows the load line in the same input, so the fetch is still open when the
    // reboot cancels it.
    EXPECT_EQ(host_.cancels, 1);
    EXPECT_FALSE(console.Fetching());
    // Delivers a good result after the cancel; were it accepted, a "Received" line would appear.
    console.Fetched(Image("1.dat", "late"));
    EXPECT_FALSE(Contains(host_.printed, "Received")) << host_.printed;
}

TEST_F(ConsoleTest, input_during_a_timed_job_waits_until_the_job_ends)
{
    options_.timing.fisCreateMs = 3000;
    Console& console = Make();
    console.Input(Line("tovel") + Line("tovel") + Line("system reboot") + "\x03");
    ASSERT_TRUE(AdvanceUntil("OBL> "));
    // Both lines arrive at once, and the clock does not move before the measurement. The reset
    // therefore appears exactly 3000 ms later, when the create job ends.
    console.Input(Line("fis create managed") + Line("reset"));
    EXPECT_FALSE(Contains(host_.printed, "Resetting"));
    auto took = AdvanceUntil("... Resetting.");
    ASSERT_TRUE(took);
    EXPECT_EQ(*took, 3000ms);
}

TEST_F(ConsoleTest, hangup_after_login_hangs_up_after_the_welcome_and_prints_nothing_more)
{
    options_.hangupAfterLogin = true;
    Console& console = Make();
    console.Input(Line("tovel") + Line("tovel") + Line("help"));
    EXPECT_TRUE(host_.hungUp);
    EXPECT_TRUE(console.HungUp());
    // The transcript must end at the prompt, so neither the echo nor the answer of "help" may
    // follow it.
    EXPECT_TRUE(host_.printed.ends_with("Orbeline> ")) << host_.printed;
}

TEST_F(ConsoleTest, hangup_after_ms_counts_from_the_first_byte_received)
{
    options_.hangupAfterMs = 300;
    Console& console = Make();
    // Five seconds without input are far beyond the 300 ms, so a count from the start would
    // already have hung up.
    Advance(5s);
    EXPECT_FALSE(host_.hungUp);
    console.Input(Line("tovel"));
    Advance(299ms);
    EXPECT_FALSE(host_.hungUp);
    Advance(1ms);
    EXPECT_TRUE(host_.hungUp);
}

// Switches that change how flashing ends, each with what it prints and after
// how long from the end of flashing.
struct SuccessRow {
    // Becomes part of the test's name, so it holds only letters, digits and underscores.
    const char* name;
    std::function<void(DeviceOptions&)> set;
    const char* printed;     // appears in full...
    std::chrono::milliseconds after;  // ...this long after "Verifying flash"
    const char* never;       // never printed
};

// Joins the console fixture with the rows, so each test has both Make() and GetParam().
class SuccessSwitches : public ConsoleTest, public ::testing::WithParamInterface<SuccessRow> {};

TEST_P(SuccessSwitches, print_what_they_say_when_they_say)
{
    GetParam().set(options_);
    Console& console = Make();
    FirstHalfDelivered(console);
    // Stops the clock at the instant flashing ends, the zero point for the row's time. Text
    // printed in that same step then gives 0 ms.
    ASSERT_TRUE(AdvanceUntil("Verifying flash"));
    auto took = AdvanceUntil(GetParam().printed);
    ASSERT_TRUE(took) << host_.printed;
    EXPECT_EQ(*took, GetParam().after);
    // Another minute, so that a forbidden text printed late is caught as well.
    Advance(60s);
    EXPECT_FALSE(Contains(host_.printed, GetParam().never)) << host_.printed;
}

// Each row starts from the fast timings and changes only its own switch. The "never" text guards
// the opposite outcome, such as "succeeded" when failing is switched on.
INSTANTIATE_TEST_SUITE_P(
    Rows, SuccessSwitches,
    ::testing::Values(
        SuccessRow{"plain", [](DeviceOptions&) {}, "done\r\nFlash update succeeded.\r\nOrbeline> ", 0ms,
                   "failed"},
        SuccessRow{"fail", [](DeviceOptions& o) { o.fail = true; },
                   "error at 0x00340000\r\nFlash update failed.\r\nOrbeline> ", 0ms, "succeeded"},
        SuccessRow{"wrong_case", [](DeviceOptions& o) { o.wrongCase = true; },
                   "flash update succeeded.\r\n", 0ms, "Flash update succeeded."},
        SuccessRow{"split",
                   [](DeviceOptions& o) {
                       // The full text is complete only when its second part arrives, so the
                       // measured time is the pause of 1500 ms.
                       o.split = true;
                       o.timing.splitPauseMs = 1500;
                   },
                   "Flash update succeeded.\r\nOrbeline> ", 1500ms, "Flash update succeeded.\r\n\r\n"},
        SuccessRow{"success_delay", [](DeviceOptions& o) { o.successDelayMs = 1500; },
                   "Flash update succeeded.", 1500ms, "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, split_success_text_comes_in_two_parts)
{
    options_.split = true;
    Console& console = Make();
    FirstHalfDelivered(console);
    ASSERT_TRUE(AdvanceUntil("Flash update "));
    // The clock stopped at the step that printed the first part, so the second must still be
    // missing.
    EXPECT_FALSE(Contains(host_.printed, kSuccess));
    ASSERT_TRUE(AdvanceUntil(kSuccess));
}

TEST_F(ConsoleTest, flood_prints_at_the_given_rate_only_while_somebody_listens)
{
    options_.floodBytesPerSec = 20000;
    Console& console = Make();
    console.Input(Line("tovel"));
    Advance(1s);
    auto size = host_.printed.size();
    // One second at 20000 bytes per second, give or take 1000 for whole lines and the login text.
    EXPECT_GT(size, 19000u);
    EXPECT_LT(size, 21000u);
    console.SetAttached(false);
    Advance(1s);
    // Exactly equal: with nobody attached not a single byte may be added.
    EXPECT_EQ(host_.printed.size(), size);
    console.SetAttached(true);
    Advance(500ms);
    // Half a second gives about 10000 bytes. Making up for the detached second would add some
    // 20000 more and break the upper bound.
    EXPECT_GT(host_.printed.size(), size + 9000);
    EXPECT_LT(host_.printed.size(), size + 11000);
}

TEST_F(ConsoleTest, failed_or_foreign_images_end_in_flash_update_failed)
{
    options_.expected = {{"1.dat", "image one"}};
    struct Row {
        const char* name;
        FetchedImage image;
        const char* says;
    };
    FetchedImage error;
    // The file name has to match the load order below, even for a fetch that brought no data.
    error.name = "1.dat";
    error.error = "File not found";
    // The empty image is named 3.dat, which has no expected content, so it fails for being empty
    // and not for differing from 1.dat.
    const Row rows[] = {
        {"tftp_error", error, "TFTP error: File not found\r\nFlash update failed.\r\nOrbeline> "},
        {"other_than_expected", Image("1.dat", "image two"), "is not the expected image\r\nFlash update failed."},
        {"empty", Image("3.dat", ""), "3.dat is empty\r\nFlash update failed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Assigned in place, so the host object stays where it is and each row starts with an
        // empty transcript. The clock simply runs on from row to row.
        host_ = FakeHost{};
        Console& console = Make();
        console.Input(Line("tovel") + Line("tovel") + Line("firmware load 10.0.0.1 " + row.image.name));
        console.Fetched(row.image);
        EXPECT_TRUE(Contains(host_.printed, row.says)) << host_.printed;
        Advance(60s);
        EXPECT_FALSE(Contains(host_.printed, "succeeded")) << host_.printed;
    }
}

}  // namespace
}  // namespace orb::devsim
