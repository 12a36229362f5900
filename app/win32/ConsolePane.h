// The console pane's set-up and append, apart from the window so that the
// pane's benchmark drives the same calls.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

// Once, after making the multi-line edit `pane` without a scroll bar of its
// own (no WS_VSCROLL): no limit on its text, lines wrapped at spaces by a
// word-break function of the program's own, and its scroll bar made beside
// it (a SCROLLBAR control of the same parent, shown and hidden with the
// pane, kept in step with it).
void PrepareConsolePane(HWND pane);
// Places the pane and its scroll bar, at its right, in the given rectangle
// of the parent's client area.
void PlaceConsolePane(HWND pane, int left, int top, int width, int height);
// For the parent's WM_VSCROLL: true when it came from the pane's scroll bar,
// the pane then scrolled as asked.
bool ConsolePaneScrolled(HWND pane, WPARAM wParam, LPARAM lParam);
// The pane's scroll bar (for tests).
HWND ConsolePaneBar(HWND pane);

// Appends the device's 8-bit text (line breaks '\n') at the end of `pane`
// and scrolls to it.
void AppendToConsolePane(HWND pane, std::string_view text);
// The same for text already wide with the pane's CR LF line breaks.
void AppendWideToConsolePane(HWND pane, const std::wstring& text);

// The pane's word-break function (EDITWORDBREAKPROCW): words end at
// spaces; a row without one breaks where it is full.
int CALLBACK ConsolePaneWordBreak(LPWSTR text, int at, int length, int code);
