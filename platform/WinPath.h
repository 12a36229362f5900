// Windows path rules that hold whatever system the program runs on, so
// they are tested everywhere; only the Windows file stream uses them.
#pragma once

#include <string_view>

namespace orb {

// True when Windows opens `component` (one path component) as a device
// rather than a file: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 (also
// with the superscript digits 1, 2, 3), CONIN$ and CONOUT$, in any case,
// with or without an extension and with trailing blanks or dots before it
// ("nul.dat", "Com1 .txt", "aux.").
bool IsWindowsDeviceName(std::string_view component);

}  // namespace orb
