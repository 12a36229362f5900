#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include "platform/ProgramRights.h"
#include "platform/WinText.h"

#include <vector>

namespace orb {

std::string ProgramPath()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0)
            return {};
        if (n < path.size())
            return win::Narrow(std::wstring(path.data(), n));
        path.resize(path.size() * 4);
    }
    return {};
}

std::string LowPortFix(int port, int bindError)
{
    // Windows lets every user bind low ports. WSAEACCES means the port is
    // held exclusively by another program (or a security product refuses
    // it): no right of ours helps, finding the holder does.
    if (bindError != WSAEACCES)
        return {};
    return "UDP port " + std::to_string(port) +
           " is refused to this program: another program may hold it exclusively. To see "
           "which, run in a command prompt opened as administrator: netstat -abno -p UDP";
}

std::string InboundBlockedHint()
{
    // Windows asks the first time a program listens; the answer for a
    // "Public" network blocks it there, silently, from then on.
    return "Windows Defender Firewall may be blocking inbound UDP for this program: allow it "
           "under Windows Security, Firewall, \"Allow an app through firewall\" for the network "
           "the device is on.";
}

}  // namespace orb
