// The console's control notifications on Windows. Ctrl-C is sent for real
// (GenerateConsoleCtrlEvent), which needs a console: wine gives a program
// one only when its input is a terminal, so ctest runs this program through
// scripts/wine-run-console.sh. A close, logoff or shutdown cannot be sent
// by a program; the handler is run with it as the system would.
#include "platform/StopSignals.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = 20s)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Calls {
    std::atomic<int> interrupts{0};
    std::atomic<int> terminations{0};
    std::atomic<bool> onMainThread{false};
};

void ListenTo(orb::TStopSignals& stops, Calls& calls)
{
    const auto main = std::this_thread::get_id();
    stops.Listen(
        [&calls, main] {
            calls.onMainThread = calls.onMainThread || std::this_thread::get_id() == main;
            ++calls.interrupts;
        },
        [&calls, main] {
            calls.onMainThread = calls.onMainThread || std::this_thread::get_id() == main;
            ++calls.terminations;
        });
}

TEST(StopSignals, a_real_ctrl_c_reaches_the_interrupt_call_on_the_listening_thread)
{
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        << "no console: run this program with its input on a terminal (scripts/wine-run-console.sh)";
    orb::TStopSignals stops;
    Calls calls;
    ListenTo(stops, calls);
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_TRUE(WaitUntil([&] { return calls.interrupts > 0; }));
    stops.EndListening();
    EXPECT_EQ(calls.interrupts, 1);
    EXPECT_EQ(calls.terminations, 0);
    EXPECT_FALSE(calls.onMainThread);
    // After the end a Ctrl-C is dropped, and the process lives on: the
    // system's own handling would end it.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.interrupts, 1);
}

// Returning from a close, logoff or shutdown lets the system end the process
// at once: the handler holds it until the program has shut down.
TEST(StopSignals, a_close_logoff_or_shutdown_terminates_and_holds_the_process_until_listening_ends)
{
    for (const DWORD type : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(type);
        orb::TStopSignals stops;
        Calls calls;
        ListenTo(stops, calls);
        std::atomic<bool> returned{false};
        bool handled = false;
        std::thread system([&] {
            handled = orb::ConsoleControlForTests(type);
            returned = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return calls.terminations > 0; }));
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(returned) << "the handler let the system end the process before the program had shut down";
        const auto ended = Clock::now();
        stops.EndListening();
        system.join();
        EXPECT_LT(Clock::now() - ended, 3s) << "the handler did not return once listening ended";
        EXPECT_TRUE(handled);
        EXPECT_EQ(calls.terminations, 1);
        EXPECT_EQ(calls.interrupts, 0);
        EXPECT_FALSE(calls.onMainThread);
    }
}

TEST(StopSignals, ctrl_break_is_an_interrupt)
{
    orb::TStopSignals stops;
    Calls calls;
    ListenTo(stops, calls);
    EXPECT_TRUE(orb::ConsoleControlForTests(CTRL_BREAK_EVENT));
    EXPECT_TRUE(WaitUntil([&] { return calls.interrupts > 0; }));
    stops.EndListening();
    EXPECT_EQ(calls.interrupts, 1);
    EXPECT_EQ(calls.terminations, 0);
}

// Windows ends a process five seconds into a close whatever its handler
// does; a program that never reaches EndListening is let go before that.
TEST(StopSignals, a_close_is_let_go_before_the_systems_five_seconds_when_listening_never_ends)
{
    orb::TStopSignals stops;
    stops.Listen([] {}, [] {});  // a program stuck in its shut-down
    const auto start = Clock::now();
    EXPECT_TRUE(orb::ConsoleControlForTests(CTRL_CLOSE_EVENT));
    const auto held = Clock::now() - start;
    EXPECT_GE(held, 4s);
    EXPECT_LT(held, 5s);
}

TEST(StopSignals, notifications_before_listening_or_after_its_end_are_dropped_and_a_close_still_closes)
{
    orb::TStopSignals stops;
    Calls calls;
    const auto dropped = [&](const char* when) {
        SCOPED_TRACE(when);
        // Handled: the system does not end the process for a Ctrl-C.
        EXPECT_TRUE(orb::ConsoleControlForTests(CTRL_C_EVENT));
        // Not handled, at once: the system's own handling closes it.
        const auto start = Clock::now();
        EXPECT_FALSE(orb::ConsoleControlForTests(CTRL_CLOSE_EVENT));
        EXPECT_LT(Clock::now() - start, 1s);
    };
    dropped("before Listen");
    ListenTo(stops, calls);
    stops.EndListening();
    dropped("after EndListening");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.interrupts, 0);
    EXPECT_EQ(calls.terminations, 0);
}

}  // namespace
