// Linux: a socket's holder is found through its inode, which
// /proc/net/udp{,6} lists for each bound socket and which every descriptor
// of the holding process links to as "socket:[inode]". The path MTU is
// the kernel's for a socket connected to the address (nothing is sent).
#include "platform/NetInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace orb::net {
namespace {

// The inodes of the sockets bound to `port` in one of /proc/net/udp{,6}:
// each line "sl local_address rem_address st tx:rx tr:when retrnsmt uid
// timeout inode ...", the local address as hex address ":" hex port.
std::vector<unsigned long> BoundInodes(const char* table, int port)
{
    std::vector<unsigned long> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || inode == 0)
            continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != unsigned(port))
            continue;
        // An IPv6 socket takes IPv4 only when bound to any (::) or to a
        // mapped IPv4 address; others do not hold the IPv4 port.
        const std::string address = local.substr(0, colon);
        if (address.size() == 32 && address != std::string(32, '0') &&
            address.compare(0, 24, "0000000000000000FFFF0000") != 0)
            continue;
        inodes.push_back(inode);
    }
    return inodes;
}

std::optional<TProcessInfo> HolderOf(const std::vector<unsigned long>& inodes)
{
    std::vector<std::string> links;
    for (unsigned long inode : inodes)
        links.push_back("socket:[" + std::to_string(inode) + "]");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fdError)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
            if (linkError)
                continue;
            for (const std::string& link : links) {
                if (target != link)
                    continue;
                TProcessInfo holder;
                holder.pid = std::stol(pid);
                std::ifstream comm(entry.path() / "comm");
                std::getline(comm, holder.name);
                if (holder.name.empty())
                    return std::nullopt;
                return holder;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<TProcessInfo> UdpPortHolder(int port)
{
    try {
        std::vector<unsigned long> inodes = BoundInodes("/proc/net/udp", port);
        const std::vector<unsigned long> v6 = BoundInodes("/proc/net/udp6", port);
        inodes.insert(inodes.end(), v6.begin(), v6.end());
        if (inodes.empty())
            return std::nullopt;
        return HolderOf(inodes);
    } catch (const std::exception&) {
        return std::nullopt;  // a table in a form this code does not know
    }
}

int PathMtu(const std::string& address)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
        return 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
        ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &length) != 0)
        mtu = 0;
    ::close(fd);
    return mtu;
}

}  // namespace orb::net
