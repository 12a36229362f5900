// Text between the program (UTF-8) and Windows (UTF-16), and the system's
// own texts for its error codes. Windows only; the declarations hold no
// system type, so callers need no <windows.h>.
#pragma once

#include <string>

namespace orb::win {

// An invalid UTF-8 sequence becomes U+FFFD, as does an unpaired surrogate
// on the way back.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// The same through the system's ANSI code page, one byte a character: the
// device's 8-bit text in the window's controls. A character the code page
// lacks becomes its default character.
std::wstring WidenAnsi(const std::string& bytes);
std::string NarrowAnsi(const std::wstring& utf16);

// FormatMessageW's text for a GetLastError or WSAGetLastError code, without
// the trailing line break; "error N" when the system has none.
std::string SystemMessage(unsigned long code);

// The same without its closing full stop, for callers that add their own.
std::string SystemReason(unsigned long code);

}  // namespace orb::win
