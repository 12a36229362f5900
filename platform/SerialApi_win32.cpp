// The serial functions on Windows: the system's own.
//
// The layer's types were laid out as the system's (SerialApi.h), so each
// call passes its arguments through as they are; the assertions below keep
// the two layouts the same, and the bit-fields are checked by the Windows
// unit tests. What is added:
// - a port without modem lines takes RTS and DTR as set (EscapeCommFunction);
// - a port name as users type it ("COM3", "com12") is opened as \\.\COMn,
//   the only form that reaches COM10 and above (SerialApi_win32.h).
//
// SerialApi.h is read before <windows.h>: its constants share their names
// with the system's macros, and they must be declared before the macros
// exist. Below it only the system's names are used.
#include "platform/SerialApi.h"
#include "platform/SerialApi_win32.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef CreateFile
#undef CreateEvent

#include "platform/WinText.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace orb {
namespace {

static_assert(sizeof(orb::DWORD) == sizeof(::DWORD));
static_assert(sizeof(orb::DCB) == sizeof(::DCB));
static_assert(offsetof(orb::DCB, BaudRate) == offsetof(::DCB, BaudRate));
static_assert(offsetof(orb::DCB, wReserved) == offsetof(::DCB, wReserved));
static_assert(offsetof(orb::DCB, XonLim) == offsetof(::DCB, XonLim));
static_assert(offsetof(orb::DCB, ByteSize) == offsetof(::DCB, ByteSize));
static_assert(offsetof(orb::DCB, Parity) == offsetof(::DCB, Parity));
static_assert(offsetof(orb::DCB, StopBits) == offsetof(::DCB, StopBits));
static_assert(offsetof(orb::DCB, XonChar) == offsetof(::DCB, XonChar));
static_assert(offsetof(orb::DCB, EvtChar) == offsetof(::DCB, EvtChar));
static_assert(offsetof(orb::DCB, wReserved1) == offsetof(::DCB, wReserved1));
static_assert(sizeof(orb::COMSTAT) == sizeof(::COMSTAT));
static_assert(offsetof(orb::COMSTAT, cbInQue) == offsetof(::COMSTAT, cbInQue));
static_assert(offsetof(orb::COMSTAT, cbOutQue) == offsetof(::COMSTAT, cbOutQue));
static_assert(sizeof(orb::COMMTIMEOUTS) == sizeof(::COMMTIMEOUTS));
static_assert(offsetof(orb::COMMTIMEOUTS, WriteTotalTimeoutConstant) ==
              offsetof(::COMMTIMEOUTS, WriteTotalTimeoutConstant));
static_assert(sizeof(orb::OVERLAPPED) == sizeof(::OVERLAPPED));
static_assert(offsetof(orb::OVERLAPPED, Offset) == offsetof(::OVERLAPPED, Offset));
static_assert(offsetof(orb::OVERLAPPED, hEvent) == offsetof(::OVERLAPPED, hEvent));

template <class To, class From>
To* As(From* p)
{
    static_assert(sizeof(To) == sizeof(From));
    return reinterpret_cast<To*>(p);
}

class Win32SerialApi : public SerialApi {
public:
    orb::HANDLE CreateFile(const std::string& fileName, orb::DWORD desiredAccess,
                           orb::DWORD shareMode, orb::DWORD creationDisposition,
                           orb::DWORD flagsAndAttributes) override
    {
        return ::CreateFileW(win::Widen(SerialDevicePath(fileName)).c_str(), desiredAccess,
                             shareMode, nullptr, creationDisposition, flagsAndAttributes, nullptr);
    }
    orb::DWORD GetFileType(orb::HANDLE file) override { return ::GetFileType(file); }
    orb::BOOL CloseHandle(orb::HANDLE object) override { return ::CloseHandle(object); }
    orb::BOOL SetupComm(orb::HANDLE file, orb::DWORD inQueue, orb::DWORD outQueue) override
    {
        return ::SetupComm(file, inQueue, outQueue);
    }
    orb::BOOL GetCommState(orb::HANDLE file, orb::DCB* dcb) override
    {
        return ::GetCommState(file, As<::DCB>(dcb));
    }
    orb::BOOL SetCommState(orb::HANDLE file, const orb::DCB* dcb) override
    {
        ::DCB copy;
        std::memcpy(&copy, dcb, sizeof copy);
        return ::SetCommState(file, &copy);
    }
    orb::BOOL SetCommTimeouts(orb::HANDLE file, const orb::COMMTIMEOUTS* timeouts) override
    {
        ::COMMTIMEOUTS copy;
        std::memcpy(&copy, timeouts, sizeof copy);
        return ::SetCommTimeouts(file, &copy);
    }
    orb::BOOL SetCommMask(orb::HANDLE file, orb::DWORD eventMask) override
    {
        return ::SetCommMask(file, eventMask);
    }
    orb::BOOL WaitCommEvent(orb::HANDLE file, orb::DWORD* eventMask,
                            orb::OVERLAPPED* overlapped) override
    {
        return ::WaitCommEvent(file, As<::DWORD>(eventMask), As<::OVERLAPPED>(overlapped));
    }
    orb::BOOL ClearCommError(orb::HANDLE file, orb::DWORD* errors, orb::COMSTAT* stat) override
    {
        return ::ClearCommError(file, As<::DWORD>(errors), As<::COMSTAT>(stat));
    }
    orb::BOOL PurgeComm(orb::HANDLE file, orb::DWORD flags) override
    {
        return ::PurgeComm(file, flags);
    }
    orb::BOOL EscapeCommFunction(orb::HANDLE file, orb::DWORD function) override
    {
        if (::EscapeCommFunction(file, function))
            return TRUE;
        // A port without modem lines (wine on a pseudo-terminal, some
        // virtual ports) cannot set RTS or DTR: there is no line to raise,
        // as the Linux layer holds for pseudo-terminals.
        const bool line = function == SETRTS || function == CLRRTS || function == SETDTR ||
                          function == CLRDTR;
        if (line && ::GetLastError() == ERROR_NOT_SUPPORTED) {
            ::SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        return FALSE;
    }
    orb::BOOL GetCommModemStatus(orb::HANDLE file, orb::DWORD* modemStat) override
    {
        return ::GetCommModemStatus(file, As<::DWORD>(modemStat));
    }
    orb::BOOL ReadFile(orb::HANDLE file, void* buffer, orb::DWORD toRead, orb::DWORD* read,
                       orb::OVERLAPPED* overlapped) override
    {
        return ::ReadFile(file, buffer, toRead, As<::DWORD>(read), As<::OVERLAPPED>(overlapped));
    }
    orb::BOOL WriteFile(orb::HANDLE file, const void* buffer, orb::DWORD toWrite,
                        orb::DWORD* written, orb::OVERLAPPED* overlapped) override
    {
        return ::WriteFile(file, buffer, toWrite, As<::DWORD>(written),
                           As<::OVERLAPPED>(overlapped));
    }
    orb::BOOL GetOverlappedResult(orb::HANDLE file, orb::OVERLAPPED* overlapped,
                                  orb::DWORD* transferred, orb::BOOL wait) override
    {
        return ::GetOverlappedResult(file, As<::OVERLAPPED>(overlapped), As<::DWORD>(transferred),
                                     wait);
    }
    orb::DWORD GetLastError() override { return ::GetLastError(); }
    orb::HANDLE CreateEvent(orb::BOOL manualReset, orb::BOOL initialState) override
    {
        return ::CreateEventW(nullptr, manualReset, initialState, nullptr);
    }
    orb::BOOL ResetEvent(orb::HANDLE event) override { return ::ResetEvent(event); }
    orb::DWORD WaitForSingleObject(orb::HANDLE object, orb::DWORD milliseconds) override
    {
        return ::WaitForSingleObject(object, milliseconds);
    }
};

}  // namespace

std::string SerialDevicePath(const std::string& port)
{
    return IsComPortName(port) ? "\\\\.\\" + port : port;
}

bool IsComPortName(const std::string& name)
{
    if (name.size() < 4)
        return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return false;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

SerialApi& DefaultSerialApi()
{
    static Win32SerialApi* api = new Win32SerialApi;
    return *api;
}

}  // namespace orb
