// The script's tables and pure functions.
#include "platform/Exception.h"
#include "update/UpdateScript.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace orb::update;

namespace {

TEST(UpdateScript, has_thirteen_steps_whose_waits_add_up_to_the_known_run_lengths)
{
    // The two waits pin 80300 ms for the first half and 439300 ms for both, which leaves 359000 ms
    // for the second. Changing any wait in the tables means changing these totals too.
    EXPECT_EQ(kStepCount, 13);
    const auto sum = [](const auto& lines) {
        // The 64-bit start value sets the type std::accumulate carries; a plain 0 would narrow the
        // running total to int after every line.
        return std::accumulate(lines.begin(), lines.end(), std::uint64_t(0),
                               [](std::uint64_t total, const TScriptLine& line) { return total + line.waitMs; });
    };
    EXPECT_EQ(sum(kFirstHalf), 80300u);
    EXPECT_EQ(sum(kFirstHalf) + sum(kSecondHalf), 439300u);
    for (int step = 1; step <= kStepCount; ++step)
        EXPECT_NE(*ScriptStep(step).purpose, '\0') << step;
    // Addresses are compared, so ScriptStep must return a reference into the tables, not to a
    // copy. Steps count from 1 and run on across both halves: step 6 is index 0 of the second
    // half, and step 13 is index 13 - 6 = 7.
    EXPECT_EQ(&ScriptStep(1), &kFirstHalf[0]);
    EXPECT_EQ(&ScriptStep(6), &kSecondHalf[0]);
    EXPECT_EQ(&ScriptStep(13), &kSecondHalf[7]);
    EXPECT_THROW(ScriptStep(0), orb::Exception);
    EXPECT_THROW(ScriptStep(14), orb::Exception);
}

TEST(UpdateScript, the_progress_points_climb_to_one_hundred_in_the_second_half_only)
{
    std::vector<int> points;
    for (const TScriptLine& line : kFirstHalf)
        EXPECT_EQ(line.progress, -1);
    // A negative progress marks a line without a progress point. Comparing the whole list pins
    // order and count as well as values: six of the eight lines carry a point.
    for (const TScriptLine& line : kSecondHalf)
        if (line.progress >= 0)
            points.push_back(line.progress);
    EXPECT_EQ(points, (std::vector<int>{20, 30, 40, 70, 80, 100}));
}

TEST(UpdateScript, the_address_limit_is_what_fits_the_longest_address_line)
{
    EXPECT_EQ(kMaxAddressLength, 99u);
    EXPECT_EQ(kMaxUserNameLength, 126u);
    EXPECT_EQ(kMaxPasswordLength, 126u);
    for (int step = 1; step <= kStepCount; ++step) {
        const TScriptLine& line = ScriptStep(step);
        if (line.source != TLineSource::lsAddress)
            continue;
        // Only the length of the address matters here, so a run of nines stands in for the longest
        // one allowed.
        const std::string longest = AddressLineText(line, std::string(kMaxAddressLength, '9'));
        EXPECT_LE(longest.size(), kMaxCommandLineText) << step;
        EXPECT_NO_THROW(DeviceCommandLine(longest));
    }
    // Step 5 fills the command line exactly, which makes the address limit tight: lengthening that
    // line's fixed text by one character requires lowering kMaxAddressLength by one.
    EXPECT_EQ(AddressLineText(kFirstHalf[4], std::string(kMaxAddressLength, '9')).size(), kMaxCommandLineText);
}

TEST(UpdateScript, a_command_line_is_its_text_and_one_carriage_return_or_nothing_at_all)
{
    const struct {
        const char* name;
        std::string text;
        std::string bytes;
    } rows[] = {
        {"empty text", "", "\r"},
        {"Ctrl-C", "\x03", "\x03\r"},
        {"percent signs stay", "100% %s", "100% %s\r"},
        {"longest text", std::string(126, 'x'), std::string(126, 'x') + "\r"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DeviceCommandLine(row.text), row.bytes) << row.name;
    // The limit counts the text without its carriage return: 126 characters give 127 bytes, while
    // 127 characters throw instead of being cut short.
    EXPECT_THROW(DeviceCommandLine(std::string(127, 'x')), orb::Exception);
}

TEST(UpdateScript, the_success_test_wants_the_exact_text_anywhere)
{
    const struct {
        const char* transcript;
        bool success;
    } rows[] = {
        {"", false},
        {"Flash update succeeded.", true},
        {"...\r\nxxFlash update succeeded.yy\r\n", true},
        {"flash update succeeded.", false},
        {"Flash update succeeded", false},
        {"Flash update\n succeeded.", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TranscriptHasSuccess(row.transcript), row.success) << row.transcript;
}

// The flasher keeps no transcript: it watches the text as it arrives, and
// must come to the same answer however the device's output is cut.
TEST(UpdateScript, the_success_watch_agrees_with_the_whole_text_however_it_is_cut)
{
    // Longer than the largest piece below, so the noisy rows need several Feed calls at every
    // piece size.
    const std::string noise(5000, '.');
    // The repeated beginnings check that a failed partial match can itself hold the start of the
    // real one. The last row has both ends of the text with noise between, which must not be
    // joined.
    const std::string rows[] = {
        "",
        "Flash update succeeded.",
        noise + "\r\nFlash update succeeded.\r\n" + noise,
        "flash update succeeded.",
        "Flash update succeeded",
        "Flash update\n succeeded.",
        "Flash update Flash update succeeded.",
        "FFFlash update succeeded.",
        noise + "Flash update succeede" + noise + "d.",
    };
    for (const std::string& text : rows) {
        // The success text is 23 characters long, so 22, 23 and 24 try pieces just below, at and
        // just above its length.
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(22), std::size_t(23),
                                  std::size_t(24), std::size_t(4096)}) {
            TSuccessWatch watch;
            for (std::size_t at = 0; at < text.size(); at += piece)
                watch.Feed(std::string_view(text).substr(at, piece));
            EXPECT_EQ(watch.Seen(), TranscriptHasSuccess(text)) << text.substr(0, 60) << ", pieces of " << piece;
        }
        // Cut once, at every place.
        for (std::size_t cut = 0; cut <= text.size() && cut < 64; ++cut) {
            TSuccessWatch watch;
            // A cut at 0 or at the end passes an empty view to one of the calls, which must leave
            // the match state unharmed.
            watch.Feed(std::string_view(text).substr(0, cut));
            watch.Feed(std::string_view(text).substr(cut));
            EXPECT_EQ(watch.Seen(), TranscriptHasSuccess(text)) << text.substr(0, 60) << ", cut at " << cut;
        }
    }
}

TEST(UpdateScript, only_the_password_line_is_masked)
{
    // The mask has eight asterisks for a six-letter password, so its length does not give away the
    // real one.
    EXPECT_EQ(MaskedLineText(kFirstHalf[1], "secret"), "********");
    EXPECT_EQ(MaskedLineText(kFirstHalf[0], "tovel"), "tovel");
    EXPECT_EQ(MaskedLineText(kFirstHalf[3], "firmware load 1.2.3.4 1.dat"), "firmware load 1.2.3.4 1.dat");
}

}  // namespace
