/*
 * Builds a frame with a console edit control in it and feeds that control text, either at once or
 * through a backlog emptied by a frame timer. HeldToPane stores text and starts the timer when the
 * backlog asks for it; FrameProc then appends one slice per tick until nothing waits. The frame,
 * pane and backlog are shared without a lock, so the feeding calls belong on the thread that ran
 * MakeBenchPane, which also dispatches the frame's messages.
 */
#include "bench/win32/BenchPane.h"

#include "app/WindowDescription.h"
#include "app/win32/ConsolePane.h"
#include "platform/Thread.h"
#include "platform/WinText.h"

#include <commctrl.h>
#include "station/ConsoleIntake.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr UINT_PTR kPaneTimer = 1;
HWND frame = nullptr;
HWND pane = nullptr;
orb::station::TPaneBacklog backlog;

void TakeHeld()
{
    const std::string_view slice = backlog.NextSlice();
    if (!slice.empty())
        AppendToConsolePane(pane, slice);
    // The rest goes through a new timer message rather than a loop, so the message loop runs
    // between slices.
    if (backlog.Waiting())
        SetTimer(frame, kPaneTimer, 0, nullptr);
}

LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kWakeMessage) {
        orb::ui::ProcessPending();
        return 0;
    }
    if (message == WM_VSCROLL && ConsolePaneScrolled(pane, wParam, lParam))
        return 0;
    if (message == WM_TIMER && wParam == kPaneTimer) {
        // A window timer repeats until killed. It has to stop before TakeHeld, which may set the
        // same id again for the next slice; killing it afterwards would strand that text.
        KillTimer(window, kPaneTimer);
        TakeHeld();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

TBenchBar BenchBarFromEnvironment()
{
    const char* name = std::getenv("BENCH_BAR");
    const std::string bar = name ? name : "own";
    // Any value other than "edit" or "none", a misspelt one included, gives the window's own bar.
    return bar == "edit" ? TBenchBar::edit : bar == "none" ? TBenchBar::none : TBenchBar::own;
}

bool MakeBenchPane(TBenchBar bar)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSW type{};
    type.lpfnWndProc = FrameProc;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"ConsolePaneBench";
    RegisterClassW(&type);
    frame = CreateWindowExW(0, type.lpszClassName, L"console pane bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                            480, 400, nullptr, nullptr, type.hInstance, nullptr);
    // The window's pane at 96 dots per inch: its class, styles, size, font
    // and set-up, so that its lines wrap where the window's do.
    const orb::window::TControlDescription* memo = nullptr;
    for (const orb::window::TControlDescription& control : orb::window::kControls)
        if (control.kind == orb::window::TControlKind::ckMemo)
            memo = &control;
    pane = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                           WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL |
                               (bar == TBenchBar::edit ? WS_VSCROLL : 0),
                           8, 8, memo->width, memo->height, frame, nullptr, type.hInstance, nullptr);
    if (!frame || !pane)
        return false;
    const orb::window::TFontDescription& font = orb::window::Font(memo->font);
    LOGFONTW log{};
    // A negative height asks for the character height; a positive one would be taken as the cell
    // height, with internal leading.
    log.lfHeight = -font.pixelHeight;
    log.lfWeight = FW_NORMAL;
    log.lfCharSet = font.ansiCharset ? ANSI_CHARSET : DEFAULT_CHARSET;
    log.lfQuality = CLEARTYPE_QUALITY;
    const std::string family = font.family;
    // Stops one short of LF_FACESIZE, so the zeroed structure keeps its terminator even when the
    // name is cut.
    for (std::size_t i = 0; i < family.size() && i + 1 < LF_FACESIZE; ++i)
        log.lfFaceName[i] = wchar_t(family[i]);
    SendMessageW(pane, WM_SETFONT, WPARAM(CreateFontIndirectW(&log)), FALSE);
    PrepareConsolePane(pane);
    if (bar != TBenchBar::own) {
        // Kept in step still, never shown: what it costs unseen is little.
        ShowWindow(ConsolePaneBar(pane), SW_HIDE);
        if (bar == TBenchBar::edit)
            SetWindowPos(pane, nullptr, 0, 0, memo->width, memo->height, SWP_NOMOVE | SWP_NOZORDER);
    }
    orb::ui::BindToCurrentThread();
    // Posting returns at once and works from any thread; FrameProc runs the queued calls when the
    // message arrives.
    orb::ui::SetWakeHandler([] { PostMessageW(frame, kWakeMessage, 0, 0); });
    return true;
}

HWND BenchFrame() { return frame; }

HWND BenchPaneWindow() { return pane; }

std::string BenchLogLine(unsigned n, double seconds)
{
    char line[160];
    const long long us = (long long)(seconds * 1e6);
    // Splits whole seconds from microseconds: 1.5 s is 1500000 us, printed as 1 and 500000.
    const long long s = us / 1000000, f = us % 1000000;
    switch (n % 4) {
    case 0:
        std::snprintf(line, sizeof line, "[%6lld.%06lld] eth0: rx queue 0: 1514 bytes from 00:1c:2b:4e:0a:%02x, frame %u\n",
                      s, f, n & 0xff, n);
        break;
    case 1:
        // The block address cycles through 64 steps: n = 5 gives 0x80040000 + 5 * 0x20000 =
        // 0x800e0000.
        std::snprintf(line, sizeof line, "[%6lld.%06lld] flash: wrote block 0x%08x (0x20000 bytes), 100%% ok\n", s, f,
                      0x80040000u + (n & 0x3f) * 0x20000u);
        break;
    case 2:
        std::snprintf(line, sizeof line, "[%6lld.%06lld] tftp: block %u received, ack sent\n", s, f, n);
        break;
    default:
        std::snprintf(line, sizeof line, "[%6lld.%06lld] watchdog: kick %u, load 0.%02u 0.%02u 0.%02u\n", s, f, n,
                      n % 97, n % 89, n % 83);
        break;
    }
    return line;
}

void HeldToPane(std::string_view text)
{
    // The timer is set only when Arrived returns true, since setting a running timer again would
    // restart its wait.
    if (backlog.Arrived(text, true))
        SetTimer(frame, kPaneTimer, UINT(backlog.HoldMs()), nullptr);
}

void AtOnceToPane(std::string_view text) { AppendToConsolePane(pane, text); }

std::string PaneAndWaiting()
{
    const int length = GetWindowTextLengthW(pane);
    // One extra character for the terminator GetWindowTextW writes; the resize below drops it by
    // keeping just the count copied.
    std::wstring wide(std::size_t(length) + 1, L'\0');
    wide.resize(std::size_t(GetWindowTextW(pane, wide.data(), length + 1)));
    std::string text;
    for (const char c : orb::win::NarrowAnsi(wide))
        if (c != '\r')
            text += c;
    return text + std::string(backlog.Pending());
}

// Covers the calling thread alone, so call it on the UI thread and subtract two readings.
double UiThreadCpuMs()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    // FILETIME counts 100 ns units, so 25,000 of them make 2.5 ms.
    const auto ms = [](FILETIME t) { return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
    return ms(kernel) + ms(user);
}
