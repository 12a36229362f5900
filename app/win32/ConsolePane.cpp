#include "app/win32/ConsolePane.h"

#include "platform/WinText.h"

#include <string>

void AppendToConsolePane(HWND pane, std::string_view text)
{
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    // At the end, whatever the caret: the cost follows the chunk, not the
    // transcript.
    const int end = GetWindowTextLengthW(pane);
    SendMessageW(pane, EM_SETSEL, WPARAM(end), LPARAM(end));
    SendMessageW(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(orb::win::WidenAnsi(lines).c_str()));
    SendMessageW(pane, EM_SCROLLCARET, 0, 0);
}
