// Windows: the system's UDP table names the process that holds a port; its
// image name needs a handle to it, which another user's or a service's
// process may refuse us (then we say nothing rather than guess).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "platform/NetInfo.h"
#include "platform/WinText.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

namespace orb::net {

namespace {

std::optional<std::string> ImageName(DWORD pid)
{
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::nullopt;
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
    ::CloseHandle(process);
    if (!ok)
        return std::nullopt;
    std::wstring wide(path, size);
    const std::size_t slash = wide.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        wide.erase(0, slash + 1);
    return orb::win::Narrow(wide);
}

}  // namespace

std::optional<TProcessInfo> UdpPortHolder(int port)
{
    ULONG size = 0;
    std::vector<unsigned char> table;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.resize(size);
        result = ::GetExtendedUdpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                       UDP_TABLE_OWNER_PID, 0);
    }
    if (result != NO_ERROR)
        return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_UDPROW_OWNER_PID& row = rows->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || row.dwOwningPid == 0)
            continue;
        if (auto name = ImageName(row.dwOwningPid))
            return TProcessInfo{*name, static_cast<long>(row.dwOwningPid)};
        return std::nullopt;
    }
    return std::nullopt;
}

// Windows gives no per-route MTU to an unprivileged program without a
// connected socket; the caller then keeps the block size asked for.
int PathMtu(const std::string&) { return 0; }

}  // namespace orb::net
