// A console takes text as UTF-16 (WriteConsoleW), so the program's UTF-8
// shows as written; a file or pipe takes the bytes as they are. The live
// view moves the cursor with escape sequences, which a Windows console
// carries out only once asked to (before that it shows them as text).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/Terminal.h"
#include "platform/WinText.h"

#include <mutex>
#include <string>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace orb {
namespace {

HANDLE Handle(TStdStream stream)
{
    return GetStdHandle(stream == TStdStream::ssOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

void AllowSequences(TStdStream stream, HANDLE h)
{
    static std::once_flag once[2];
    std::call_once(once[stream == TStdStream::ssOutput ? 0 : 1], [h] {
        DWORD mode = 0;
        if (GetConsoleMode(h, &mode))
            SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    });
}

}  // namespace

bool WriteWhole(TStdStream stream, std::string_view text)
{
    HANDLE h = Handle(stream);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return false;
    if (IsTerminal(stream)) {
        AllowSequences(stream, h);
        const std::wstring wide = win::Widen(std::string(text));
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD n = 0;
            if (!WriteConsoleW(h, wide.data() + done, DWORD(wide.size() - done), &n, nullptr) ||
                n == 0)
                return false;
            done += n;
        }
        return true;
    }
    while (!text.empty()) {
        DWORD n = 0;
        if (!WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr) || n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

bool IsTerminal(TStdStream stream)
{
    DWORD mode = 0;
    return GetConsoleMode(Handle(stream), &mode) != 0;
}

int TerminalWidth(TStdStream stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(Handle(stream), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace orb
