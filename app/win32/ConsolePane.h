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

// Once, after making the multi-line edit `pane`: no limit on its text, and
// lines wrapped at spaces by a word-break function of the program's own.
void PrepareConsolePane(HWND pane);

// Appends the device's 8-bit text (line breaks '\n') at the end of `pane`
// and scrolls to it.
void AppendToConsolePane(HWND pane, std::string_view text);
// The same for text already wide with the pane's CR LF line breaks.
void AppendWideToConsolePane(HWND pane, const std::wstring& text);

// The pane's word-break function (EDITWORDBREAKPROCW): words end at
// spaces; a row without one breaks where it is full.
int CALLBACK ConsolePaneWordBreak(LPWSTR text, int at, int length, int code);
