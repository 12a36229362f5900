/*
 * Answers the window's questions on Linux from sysfs, the interface list, the process limits, /dev
 * and the environment. Port names and addresses are collected raw, then sorted or filtered by the
 * shared rules of SysInfo.cpp. Most system failures are turned into a fallback value: an empty
 * list, the name as given, or false.
 */
#include "platform/SysInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace orb {
namespace {

// Listing keeps absent (no `type` file, so not a UART) and present; it drops none and unreadable.
enum class PortType { absent, none, present, unreadable };

// The `type` attribute exists only for UART ports; 0 means no UART answered
// at that address.
PortType ReadPortType(const std::filesystem::path& entry)
{
    std::error_code ec;
    const std::filesystem::path file = entry / "type";
    const auto status = std::filesystem::status(file, ec);
    // Tested before ec, because a missing file may set ec too and would otherwise count as
    // unreadable.
    if (status.type() == std::filesystem::file_type::not_found)
        return PortType::absent;
    if (ec || status.type() != std::filesystem::file_type::regular)
        return PortType::unreadable;
    std::ifstream in(file);
    long type = 0;
    // An empty file or one that does not start with a number ends here.
    if (!(in >> type))
        return PortType::unreadable;
    return type == 0 ? PortType::none : PortType::present;
}

}  // namespace

std::vector<std::string> ListSerialPorts(const std::filesystem::path& sysfsTtyRoot)
{
    std::vector<std::string> names;
    std::error_code ec;
    // If the folder cannot be opened, the iterator equals end and the list stays empty.
    std::filesystem::directory_iterator it(sysfsTtyRoot, ec), end;
    // An error in ec ends the loop with the names found so far, so a failure on one entry goes to
    // its own linkError instead.
    for (; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path entry = it->path();
        std::error_code linkError;
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!std::filesystem::exists(std::filesystem::symlink_status(entry / "device", linkError)))
            continue;
        const PortType type = ReadPortType(entry);
        if (type == PortType::absent || type == PortType::present)
            names.push_back(entry.filename().string());
    }
    std::sort(names.begin(), names.end(), NaturalNameLess);
    std::vector<std::string> ports;
    for (const std::string& name : names)
        ports.push_back("/dev/" + name);
    return ports;
}

std::vector<std::string> ListLocalAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<TInterfaceAddress> interfaces;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
        // The text is copied into a string here, so nothing points into the system's list once it
        // is freed below.
        interfaces.push_back({(entry->ifa_flags & IFF_UP) != 0,
                              (entry->ifa_flags & IFF_LOOPBACK) != 0, text});
    }
    freeifaddrs(list);
    return SelectLocalAddresses(interfaces);
}

std::size_t OpenFileCapacity()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The limit changes only when the system accepted the raise: soft 1024 and hard 4096 give
        // 4096, or 1024 if it refused.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(-1) : std::size_t(limit.rlim_cur);
}

std::string StablePortName(const std::string& port)
{
    std::error_code ec;
    const std::filesystem::path byId = "/dev/serial/by-id";
    // A name that is already a by-id link is returned untouched, even while the adapter is
    // unplugged and the link cannot be resolved.
    if (std::filesystem::path(port).parent_path() == byId)
        return port;
    const std::filesystem::path target = std::filesystem::canonical(port, ec);
    if (ec)
        return port;
    for (const auto& entry : std::filesystem::directory_iterator(byId, ec)) {
        std::error_code entryError;
        // Both sides are fully resolved, so a link to ../../ttyUSB0 matches "/dev/ttyUSB0". The
        // first match in directory order wins.
        if (std::filesystem::canonical(entry.path(), entryError) == target && !entryError)
            return entry.path().string();
    }
    return port;
}

bool PortExists(const std::string& port)
{
    std::error_code ec;
    return std::filesystem::exists(port, ec);
}

std::string UserStateFolder()
{
    // A relative XDG path is to be ignored, as the base directory rules say.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/orbeline";
    // An empty HOME counts as unset; otherwise the result would be a path under the root folder.
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.local/state/orbeline";
    return {};
}

}  // namespace orb
