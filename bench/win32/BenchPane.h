// The Windows window's console pane for the benchmarks: an edit control
// made as the window makes it, fed the window's way (TPaneBacklog, the
// window's AppendToConsolePane), and the UI thread's processor time.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

constexpr UINT kWakeMessage = WM_APP + 1;

// The pane's scroll bar: the window's own beside it, the edit control's
// own, or none (the last two for comparison only).
enum class TBenchBar { own, edit, none };
// The scroll bar named by BENCH_BAR (own, edit, none), own when unset.
TBenchBar BenchBarFromEnvironment();
// A shown frame holding the pane; its window procedure runs the UI thread's
// queued calls on kWakeMessage and the pane's held text on its timer.
// Returns false without an X server.
bool MakeBenchPane(TBenchBar bar = TBenchBar::own);
HWND BenchFrame();
HWND BenchPaneWindow();
// Line n of a flood (line break '\n'): the Qt pane benchmark's kernel-style
// log lines with a running clock, some of them wider than the pane.
std::string BenchLogLine(unsigned n, double seconds);
// Text for the pane, the window's way: held and appended in one piece.
void HeldToPane(std::string_view text);
// Each text appended at once.
void AtOnceToPane(std::string_view text);
// The pane's text (line breaks '\n') followed by what still waits.
std::string PaneAndWaiting();
double UiThreadCpuMs();
