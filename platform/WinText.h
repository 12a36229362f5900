// Text between the program (UTF-8) and Windows (UTF-16), and the system's
// own texts for its error codes. Windows only; the declarations hold no
// system type, so callers need no <windows.h>.
#pragma once

#include <string>

namespace orb::win {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// FormatMessageW's text for a GetLastError or WSAGetLastError code, without
// the trailing line break; "error N" when the system has none.
std::string SystemMessage(unsigned long code);

// The same without its closing full stop, for callers that add their own.
std::string SystemReason(unsigned long code);

}  // namespace orb::win
