#include "app/win32/ConsolePane.h"

#include "platform/WinText.h"

#include <string>

void PrepareConsolePane(HWND pane)
{
    // The pane keeps the whole transcript: no limit of its own.
    SendMessageW(pane, EM_SETLIMITTEXT, 0, 0);
    // Wine's own word breaking analyses the control's whole text again after
    // every change once a line wraps, so that each append cost more as the
    // transcript grew; this one looks at the wrapped line alone.
    SendMessageW(pane, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&ConsolePaneWordBreak));
}

void AppendWideToConsolePane(HWND pane, const std::wstring& text)
{
    // At the end, whatever the caret.
    const int end = GetWindowTextLengthW(pane);
    SendMessageW(pane, EM_SETSEL, WPARAM(end), LPARAM(end));
    SendMessageW(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(pane, EM_SCROLLCARET, 0, 0);
}

void AppendToConsolePane(HWND pane, std::string_view text)
{
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    AppendWideToConsolePane(pane, orb::win::WidenAnsi(lines));
}

int CALLBACK ConsolePaneWordBreak(LPWSTR text, int at, int length, int code)
{
    const auto space = [&](int i) { return text[i] == L' '; };
    at = at < 0 ? 0 : at > length ? length : at;
    switch (code) {
    case WB_ISDELIMITER:
        return at < length && space(at);
    case WB_LEFT:
        // The start of the word before `at`, not `at` itself: the control
        // asks again from there for an earlier break.
        while (at > 0 && space(at - 1))
            --at;
        while (at > 0 && !space(at - 1))
            --at;
        return at;
    case WB_RIGHT:
        while (at < length && !space(at))
            ++at;
        while (at < length && space(at))
            ++at;
        return at;
    default:
        return 0;
    }
}
