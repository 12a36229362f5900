#include "platform/WinText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextRow {
    const char* name;
    std::string utf8;
    std::wstring utf16;
    bool roundTrip;  // an invalid sequence cannot come back as it was
};

class Utf8AndUtf16 : public ::testing::TestWithParam<TextRow> {};

TEST_P(Utf8AndUtf16, convert_both_ways)
{
    const TextRow& row = GetParam();
    EXPECT_EQ(orb::win::Widen(row.utf8), row.utf16);
    if (row.roundTrip)
        EXPECT_EQ(orb::win::Narrow(row.utf16), row.utf8);
    else
        EXPECT_EQ(orb::win::Narrow(row.utf16), orb::win::Narrow(orb::win::Widen(row.utf8)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8AndUtf16,
    ::testing::Values(
        TextRow{"ascii", "Flash update succeeded.", L"Flash update succeeded.", true},
        TextRow{"umlauts", "Gr\xC3\xBC\xC3\x9F" "e \xC3\x84rger", L"Gr\u00FC\u00DFe \u00C4rger", true},
        TextRow{"cjk", "\xE6\x9B\xB4\xE6\x96\xB0", L"\u66F4\u65B0", true},
        // Outside the basic plane: a surrogate pair on the Windows side.
        TextRow{"beyond_the_basic_plane", "\xF0\x9F\x94\xA7", L"\xD83D\xDD27", true},
        TextRow{"invalid_byte", "a\xFF" "b", L"a\uFFFDb", false},
        TextRow{"cut_sequence_at_the_end", "ab\xE6\x9B", L"ab\uFFFD", false},
        TextRow{"embedded_nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
        TextRow{"empty", "", L"", true}),
    [](const ::testing::TestParamInfo<TextRow>& row) { return std::string(row.param.name); });

TEST(Utf16ToUtf8, an_unpaired_surrogate_becomes_the_replacement_character)
{
    EXPECT_EQ(orb::win::Narrow(std::wstring(L"x\xD800y")), "x\xEF\xBF\xBDy");
}

// The device's bytes in the window's controls: one byte a character, each
// byte back as it was for what the code page holds.
TEST(AnsiCodePage, keeps_a_byte_a_character_and_comes_back_unchanged)
{
    std::string printable;
    for (char c = ' '; c <= '~'; ++c)
        printable += c;
    const std::wstring wide = orb::win::WidenAnsi(printable + "\r\n");
    EXPECT_EQ(wide.size(), printable.size() + 2);
    EXPECT_EQ(orb::win::NarrowAnsi(wide), printable + "\r\n");
    EXPECT_EQ(orb::win::WidenAnsi(""), L"");
    EXPECT_EQ(orb::win::NarrowAnsi(L""), "");
}

TEST(AnsiCodePage, a_character_it_lacks_is_not_dropped)
{
    // Two CJK characters are in no single-byte code page: each still
    // stands for something, so the text keeps its length.
    const std::string narrow = orb::win::NarrowAnsi(L"a\u66F4\u65B0b");
    ASSERT_GE(narrow.size(), 4u);
    EXPECT_EQ(narrow.front(), 'a');
    EXPECT_EQ(narrow.back(), 'b');
}

}  // namespace
