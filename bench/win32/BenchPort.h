// The window's port, kept apart from <windows.h>, whose macros the serial
// component's own names would collide with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct Counts {
    long wakeUps = 0;
    long empty = 0;
    long long bytes = 0;
};

// Opens the port as the window does, counting into `counts` on the UI thread.
// With `toPane`, what comes goes through the window's console intake to it.
// Returns false, with the reason printed, when it does not open.
bool OpenWindowPort(const std::string& name, Counts& counts,
                    std::function<void(std::string_view)> toPane = nullptr);
// The mask the monitor narrowed to (0: never narrowed).
std::uint32_t CloseWindowPort();
