#include "platform/SysInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace orb {
namespace {

// "ttyS2" before "ttyS10": runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Compare by value without overflow: strip leading zeros, then
            // a longer run is larger.
            std::size_t zi = i, zj = j;
            while (zi + 1 < ei && a[zi] == '0')
                ++zi;
            while (zj + 1 < ej && b[zj] == '0')
                ++zj;
            if (ei - zi != ej - zj)
                return ei - zi < ej - zj;
            const int order = a.compare(zi, ei - zi, b, zj, ej - zj);
            if (order != 0)
                return order < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b;  // equal by value ("ttyS01" vs "ttyS1"): any fixed order
}

enum class PortType { absent, none, present, unreadable };

// The `type` attribute exists only for UART ports; 0 means no UART answered
// at that address.
PortType ReadPortType(const std::filesystem::path& entry)
{
    std::error_code ec;
    const std::filesystem::path file = entry / "type";
    const auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return PortType::absent;
    if (ec || status.type() != std::filesystem::file_type::regular)
        return PortType::unreadable;
    std::ifstream in(file);
    long type = 0;
    if (!(in >> type))
        return PortType::unreadable;
    return type == 0 ? PortType::none : PortType::present;
}

}  // namespace

std::vector<std::string> ListSerialPorts(const std::filesystem::path& sysfsTtyRoot)
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(sysfsTtyRoot, ec), end;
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
    std::sort(names.begin(), names.end(), NaturalLess);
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
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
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
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(-1) : std::size_t(limit.rlim_cur);
}

}  // namespace orb
