// The console pane's word breaking and append, in an edit control made as
// the window makes its pane.
#include "app/win32/ConsolePane.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One call of ConsolePaneWordBreak and the answer it must give. `at` is a character index into
// `text`; `expected` is an index too for WB_LEFT and WB_RIGHT, but 1 or 0 for WB_ISDELIMITER.
// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct BreakRow {
    const char* name;
    const wchar_t* text;
    int code;
    int at;
    int expected;
};

class PaneWordBreak : public ::testing::TestWithParam<BreakRow> {};

TEST_P(PaneWordBreak, finds_the_words_of_a_line)
{
    const BreakRow& row = GetParam();
    // The copy gives the call a writable buffer and the length to pass with it.
    std::wstring text = row.text;
    EXPECT_EQ(ConsolePaneWordBreak(text.data(), row.at, int(text.size()), row.code), row.expected);
}

// Indexes count from 0: in "abc  def" the d is at 5, so WB_RIGHT from 1 or from the space at 3
// gives 5, past both spaces. With no later word it gives the length, 7 for "abc def"; WB_LEFT with
// no space before it gives 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, PaneWordBreak,
    ::testing::Values(BreakRow{"left_from_the_end", L"abc def", WB_LEFT, 7, 4},
                      BreakRow{"left_inside_a_word", L"abc def", WB_LEFT, 6, 4},
                      // From a word's start the control wants an earlier
                      // break, else it would ask for the same one forever.
                      BreakRow{"left_from_a_word_start", L"abc def", WB_LEFT, 4, 0},
                      BreakRow{"left_over_many_spaces", L"abc   def", WB_LEFT, 6, 0},
                      BreakRow{"left_without_a_space", L"..........", WB_LEFT, 10, 0},
                      BreakRow{"left_at_the_start", L"abc", WB_LEFT, 0, 0},
                      BreakRow{"left_past_the_end", L"ab cd", WB_LEFT, 9, 3},
                      BreakRow{"right_to_the_next_word", L"abc  def", WB_RIGHT, 1, 5},
                      BreakRow{"right_from_a_space", L"abc  def", WB_RIGHT, 3, 5},
                      BreakRow{"right_in_the_last_word", L"abc def", WB_RIGHT, 5, 7},
                      BreakRow{"space_is_a_delimiter", L"abc def", WB_ISDELIMITER, 3, 1},
                      BreakRow{"letter_is_not", L"abc def", WB_ISDELIMITER, 2, 0},
                      BreakRow{"tab_is_not", L"abc\tdef", WB_ISDELIMITER, 3, 0},
                      BreakRow{"end_is_not", L"abc ", WB_ISDELIMITER, 4, 0}),
    [](const ::testing::TestParamInfo<BreakRow>& row) { return std::string(row.param.name); });

// A pane of the window's class, styles and width, hidden as the window's
// is at start.
class Pane : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSW type{};
        type.lpfnWndProc = DefWindowProcW;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"PaneTestFrame";
        // The result goes unchecked: when several tests share a process the class is already
        // registered, and CreateWindowExW finds it by name.
        RegisterClassW(&type);
        frame_ = CreateWindowExW(0, type.lpszClassName, L"", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr,
                                 type.hInstance, nullptr);
        ASSERT_NE(frame_, nullptr) << GetLastError();
        // Without ES_AUTOHSCROLL the control wraps long lines, which the wrapping test needs.
        // Without WS_VISIBLE it starts hidden.
        pane_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                WS_CHILD | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL,
                                0, 0, 361, 249, frame_, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(pane_, nullptr) << GetLastError();
        PrepareConsolePane(pane_);
    }
    // Destroying the frame destroys its child pane too.
    void TearDown() override { DestroyWindow(frame_); }

    std::wstring Text() const
    {
        // One character more than the length, for the terminating null GetWindowTextW writes; the
        // count it returns leaves the null out, so the resize drops it.
        std::wstring text(std::size_t(GetWindowTextLengthW(pane_)) + 1, L'\0');
        text.resize(std::size_t(GetWindowTextW(pane_, text.data(), int(text.size()))));
        return text;
    }
    // Lines here are rows as wrapped, not lines as sent.
    int LineStart(int line) const { return int(SendMessageW(pane_, EM_LINEINDEX, WPARAM(line), 0)); }
    int Lines() const { return int(SendMessageW(pane_, EM_GETLINECOUNT, 0, 0)); }

    HWND frame_ = nullptr;
    HWND pane_ = nullptr;
};

TEST_F(Pane, wraps_words_whole_and_a_line_without_spaces_anywhere)
{
    std::string words;
    for (int i = 0; i < 60; ++i)
        words += "word" + std::to_string(i) + ' ';
    const std::string dots(400, '.');
    AppendToConsolePane(pane_, words + "\n" + dots + "\nend\n");

    const std::wstring text = Text();
    const std::wstring wideWords(words.begin(), words.end());
    const std::wstring wideDots(dots.begin(), dots.end());
    // Fatal on a mismatch, since all the offsets below are worked out from this exact text.
    ASSERT_EQ(text, wideWords + L"\r\n" + wideDots + L"\r\nend\r\n");

    // Every row of the first line begins a word: none starts with a space or
    // inside a word.
    const int dotsStart = int(wideWords.size()) + 2;
    int rows = 0;
    // The words take 10 * 6 + 50 * 7 = 410 characters, so the dots start at 412 and the CR stands
    // at 410. Row 0 is left out because no character comes before it.
    for (int line = 1; LineStart(line) < dotsStart - 2; ++line, ++rows) {
        const int start = LineStart(line);
        EXPECT_EQ(text[std::size_t(start) - 1], L' ') << "row " << line;
        EXPECT_NE(text[std::size_t(start)], L' ') << "row " << line;
    }
    EXPECT_GE(rows, 3);  // 400-odd characters in a pane 361 pixels wide
    // The dots fill rows of the same width up to their last one.
    const int dotsLine = int(SendMessageW(pane_, EM_LINEFROMCHAR, WPARAM(dotsStart), 0));
    // "end" and its CR LF are the last 5 characters, so this is the row of the e.
    const int endLine = int(SendMessageW(pane_, EM_LINEFROMCHAR, WPARAM(text.size() - 5), 0));
    // Four rows or more also make the first two rows of dots full ones, which the next comparison
    // relies on.
    EXPECT_GE(endLine - dotsLine, 4);
    EXPECT_EQ(LineStart(dotsLine + 1) - LineStart(dotsLine), LineStart(dotsLine + 2) - LineStart(dotsLine + 1));
}

TEST_F(Pane, appends_at_the_end_whatever_the_caret_and_shows_it)
{
    AppendToConsolePane(pane_, "first\n");
    std::string sent = "first\n";
    for (int i = 0; i < 200; ++i) {
        // The user clicked near the top between two arrivals.
        SendMessageW(pane_, EM_SETSEL, 2, 4);
        // The bytes above 0x7F test the conversion from the ANSI code page. The t is no hex digit,
        // so it ends the escape before it.
        const std::string line = "line " + std::to_string(i) + " \xE9t\xE9\n";
        AppendToConsolePane(pane_, line);
        sent += line;
    }
    std::wstring expected;
    for (const char c : sent) {
        // Each LF sent must stand in the pane as CR LF.
        if (c == '\n')
            expected += L'\r';
        wchar_t wide = 0;
        MultiByteToWideChar(CP_ACP, 0, &c, 1, &wide, 1);
        expected += wide;
    }
    EXPECT_EQ(Text(), expected);

    DWORD from = 0, to = 0;
    SendMessageW(pane_, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    // Both ends at the text's length mean an empty selection with the caret at the end, not the 2
    // to 4 set before each append.
    EXPECT_EQ(from, expected.size());
    EXPECT_EQ(to, expected.size());
    // The last rows are in view.
    const int first = int(SendMessageW(pane_, EM_GETFIRSTVISIBLELINE, 0, 0));
    // 201 lines and the empty row after them make 202 rows; a view left at the caret's old place
    // would begin near row 0.
    EXPECT_GT(first, 150);
}

TEST_F(Pane, keeps_its_scroll_bar_beside_it_in_step_and_scrolls_by_it)
{
    const HWND bar = ConsolePaneBar(pane_);
    ASSERT_NE(bar, nullptr);
    RECT paneRect{}, barRect{};
    GetWindowRect(pane_, &paneRect);
    GetWindowRect(bar, &barRect);
    // The pane's place whole, the bar at its right.
    EXPECT_EQ(barRect.left, paneRect.right);
    // The pane was made 361 wide, so the bar's width is taken out of the pane's.
    EXPECT_EQ(barRect.right - paneRect.left, 361);
    EXPECT_EQ(barRect.top, paneRect.top);
    EXPECT_EQ(barRect.bottom, paneRect.bottom);
    // Reads the style bit because IsWindowVisible also asks the parents, and the frame is never
    // shown.
    const auto visible = [](HWND window) { return (GetWindowLongPtrW(window, GWL_STYLE) & WS_VISIBLE) != 0; };
    EXPECT_FALSE(visible(bar));
    ShowWindow(pane_, SW_SHOW);
    EXPECT_TRUE(visible(bar));

    std::string lines;
    for (int i = 0; i < 300; ++i)
        lines += "line " + std::to_string(i) + "\n";
    AppendToConsolePane(pane_, lines);
    const auto first = [&] { return int(SendMessageW(pane_, EM_GETFIRSTVISIBLELINE, 0, 0)); };
    const auto bars = [&] {
        SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
        GetScrollInfo(bar, SB_CTL, &info);
        return info;
    };
    SCROLLINFO info = bars();
    EXPECT_EQ(info.nMin, 0);
    // 300 lines and the empty last row make 301 rows, numbered 0 to 300.
    EXPECT_EQ(info.nMax, Lines() - 1);
    EXPECT_EQ(info.nPos, first());
    EXPECT_GT(int(info.nPage), 5);
    EXPECT_GE(info.nPos + int(info.nPage), Lines() - 1) << "the end is not in view";

    // Passes what a WM_VSCROLL message carries: the scroll code, and the bar's handle as the
    // LPARAM.
    const auto scroll = [&](int code) { return ConsolePaneScrolled(pane_, code, reinterpret_cast<LPARAM>(bar)); };
    ASSERT_TRUE(scroll(SB_TOP));
    EXPECT_EQ(first(), 0);
    EXPECT_EQ(bars().nPos, 0);
    scroll(SB_LINEDOWN);
    EXPECT_EQ(first(), 1);
    scroll(SB_PAGEDOWN);
    EXPECT_GT(first(), 5);
    EXPECT_EQ(bars().nPos, first());
    const int paged = first();
    // A positive delta turns the wheel back, towards the top. The message goes straight to the
    // pane, so the bar must follow without ConsolePaneScrolled.
    SendMessageW(pane_, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    EXPECT_LT(first(), paged) << "the wheel did not scroll back";
    EXPECT_EQ(bars().nPos, first());
    scroll(SB_BOTTOM);
    EXPECT_GE(bars().nPos + int(bars().nPage), Lines() - 1);
    // Another control's scroll bar moves nothing.
    EXPECT_FALSE(ConsolePaneScrolled(pane_, SB_TOP, reinterpret_cast<LPARAM>(frame_)));
    // The view was at the bottom, so row 0 here would mean that the refused SB_TOP had still
    // scrolled it.
    EXPECT_GT(first(), 0);

    ShowWindow(pane_, SW_HIDE);
    EXPECT_FALSE(visible(bar));
}

}  // namespace
