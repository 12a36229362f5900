// The console pane's append, apart from the window so that the pane's
// benchmark drives the same calls.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>

// Appends the device's 8-bit text (line breaks '\n') at the end of the
// multi-line edit `pane` and scrolls to it.
void AppendToConsolePane(HWND pane, std::string_view text);
