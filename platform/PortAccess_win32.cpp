// Serial port access on Windows. A port is looked at through its name in the
// device namespace (QueryDosDevice), which opens nothing. An open that
// failed is read from its GetLastError code: ERROR_ACCESS_DENIED on a serial
// port means another program holds it (ports are opened exclusively; no
// right is needed), ERROR_FILE_NOT_FOUND that there is no such port.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/PortAccess.h"
#include "platform/SerialApi_win32.h"
#include "platform/WinText.h"

#include <cctype>

namespace orb {
namespace {

bool DeviceExists(const std::string& name, DWORD& error)
{
    if (IsComPortName(name)) {
        wchar_t target[1024];
        if (QueryDosDeviceW(win::Widen(name).c_str(), target, 1024) != 0)
            return true;
        error = GetLastError();
        return false;
    }
    if (GetFileAttributesW(win::Widen(name).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    error = GetLastError();
    return false;
}

TPortAccess Missing(DWORD error)
{
    return {TPortAccessKind::pkMissing, "no such port (" + win::SystemReason(error) + ")",
            "Check the port's name in Device Manager (Ports (COM & LPT))."};
}

}  // namespace

bool IsOwnTerminal(const std::string& name)
{
    // The console's own device names, with or without the \\.\ prefix.
    std::string bare = name;
    if (bare.rfind("\\\\.\\", 0) == 0)
        bare.erase(0, 4);
    for (char& c : bare)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return bare == "CON" || bare == "CONIN$" || bare == "CONOUT$";
}

TPortAccess PortAccess(const std::string& name)
{
    if (IsOwnTerminal(name))
        return {TPortAccessKind::pkOwnTerminal, {}, {}};
    DWORD error = 0;
    if (DeviceExists(name, error))
        return {};
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return Missing(error);
    return {TPortAccessKind::pkOther, win::SystemReason(error), {}};
}

TPortAccess PortOpenFailed(const std::string& /*name*/, int /*openErrno*/, std::uint32_t openError)
{
    switch (openError) {
    case 0:
        return {TPortAccessKind::pkNotSerial, {}, {}};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return {TPortAccessKind::pkInUse, win::SystemReason(openError),
                "Close the other program that has it open (a terminal, another flasher)."};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Missing(openError);
    default:
        return {TPortAccessKind::pkOther, win::SystemReason(openError), {}};
    }
}

bool PortStillThere(const std::string& name)
{
    DWORD error = 0;
    return DeviceExists(name, error);
}

}  // namespace orb
