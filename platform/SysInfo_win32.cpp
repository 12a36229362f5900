/*
 * Answers the same questions on Windows from the registry, the adapter list, the DOS device names
 * and the environment. Ports and addresses are first copied into plain records and then go through
 * the selection rules of SysInfo.cpp, so the system's buffers and handles stay inside these
 * functions. Open files and stable port names need no system call here.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include "platform/SysInfo.h"
#include "platform/WinText.h"

#include <algorithm>

namespace orb {

std::vector<std::string> ListSerialPorts(const std::filesystem::path&)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return {};
    std::vector<TRegistryValue> values;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // RegEnumValueW takes the room available in both lengths and overwrites them with the size
        // used, so they are set afresh for each value.
        DWORD nameLength = 256;
        DWORD type = 0;
        BYTE data[512];
        DWORD dataLength = sizeof data - sizeof(wchar_t);
        const LONG result =
            RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS)
            continue;  // too long for a port name: left out
        TRegistryValue value{win::Narrow(std::wstring(name, nameLength)), std::nullopt};
        if (type == REG_SZ) {
            // The length is in bytes: "COM3" stored with its terminating zero is 10 bytes, 5
            // characters, and 4 once the zero is stripped. Registry text may also come without the
            // zero, hence the loop.
            std::wstring text(reinterpret_cast<const wchar_t*>(data), dataLength / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0')
                text.pop_back();
            value.data = win::Narrow(text);
        }
        values.push_back(std::move(value));
    }
    RegCloseKey(key);
    std::vector<std::string> ports = FilterSerialPortNames(values);
    // The registry's enumeration order is not by number, so the kept names are sorted here.
    std::sort(ports.begin(), ports.end(), NaturalNameLess);
    return ports;
}

std::vector<std::string> ListLocalAddresses()
{
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into `size`, and the next pass grows the
    // buffer to it. The need can grow between calls, hence more than one retry.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return {};
    std::vector<TInterfaceAddress> interfaces;
    // The adapters and their addresses are linked lists inside `buffer`, which must not be resized
    // or released during the walk.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* sa = unicast->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET)
                continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            const unsigned long ip = ntohl(in->sin_addr.s_addr);
            const std::string text = std::to_string(ip >> 24) + "." +
                                     std::to_string((ip >> 16) & 255) + "." +
                                     std::to_string((ip >> 8) & 255) + "." +
                                     std::to_string(ip & 255);
            interfaces.push_back({adapter->OperStatus == IfOperStatusUp,
                                  adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK, text});
        }
    }
    return SelectLocalAddresses(interfaces);
}

std::size_t OpenFileCapacity()
{
    // Ports, logs and sockets are system handles, not C runtime files; a
    // process may hold some sixteen million of those.
    return std::size_t(1) << 24;
}

std::string StablePortName(const std::string& port)
{
    return port;
}

bool PortExists(const std::string& port)
{
    // COM1 to COM9 and \\.\COM10: what QueryDosDevice knows.
    std::string name = port;
    // The prefix is four characters long and is not part of the device name: \\.\COM10 is looked
    // up as COM10.
    if (name.rfind("\\\\.\\", 0) == 0)
        name = name.substr(4);
    char target[512];
    return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

std::string UserStateFolder()
{
    char buffer[MAX_PATH * 4];
    const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", buffer, sizeof buffer);
    // Zero means unset or empty; when the buffer is too small the call returns the size needed,
    // which is no text length.
    if (length == 0 || length >= sizeof buffer)
        return {};
    return std::string(buffer, length) + "\\Orbeline";
}

}  // namespace orb
