/*
 * Converts strings between UTF-16 and either UTF-8 or the ANSI code page, and fetches the system's
 * error texts. The public converters only pick a code page for two helpers that measure, allocate
 * and then convert. SystemReason trims what SystemMessage returns, and that goes through Narrow,
 * so both give UTF-8.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/WinText.h"

namespace orb::win {

namespace {

std::wstring WidenFrom(unsigned codePage, const std::string& text)
{
    // The API rejects a length of 0, so empty text is answered here.
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string NarrowTo(unsigned codePage, const std::wstring& text)
{
    if (text.empty())
        return {};
    // Measures first: the euro sign is one UTF-16 unit but needs three bytes in UTF-8.
    const int n = WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::wstring Widen(const std::string& utf8) { return WidenFrom(CP_UTF8, utf8); }
std::string Narrow(const std::wstring& utf16) { return NarrowTo(CP_UTF8, utf16); }
std::wstring WidenAnsi(const std::string& bytes) { return WidenFrom(CP_ACP, bytes); }
std::string NarrowAnsi(const std::wstring& utf16) { return NarrowTo(CP_ACP, utf16); }

std::string SystemMessage(unsigned long code)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system writes the address of its own buffer into text, hence the
    // cast; IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are given.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text)
        return "error " + std::to_string(code);
    std::wstring message(text, n);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' '))
        message.pop_back();
    return Narrow(message);
}

std::string SystemReason(unsigned long code)
{
    std::string text = SystemMessage(code);
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace orb::win
