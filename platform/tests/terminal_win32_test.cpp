// The program's console as the live view uses it. Wine carries out escape
// sequences whatever the console's mode; a Windows console only once the
// program has asked, which is what can be seen here.
#include "platform/Terminal.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(Terminal, a_console_written_to_is_asked_to_carry_out_escape_sequences)
{
    // The console itself as standard output (ctest gives this program's
    // output to a pipe and its input to a terminal).
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE)
        << "no console: run this program with its input on a terminal (scripts/wine-run-console.sh)";
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(console, &mode));
    ASSERT_TRUE(SetConsoleMode(console, mode & ~DWORD(0x0004)));  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    EXPECT_TRUE(orb::IsTerminal(orb::TStdStream::ssOutput));
    const bool written = orb::WriteWhole(orb::TStdStream::ssOutput, "\r");
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    EXPECT_TRUE(written);
    ASSERT_TRUE(GetConsoleMode(console, &mode));
    EXPECT_NE(mode & 0x0004, 0u);
    CloseHandle(console);
}

}  // namespace
