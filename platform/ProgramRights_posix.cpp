#include "platform/ProgramRights.h"

#include <unistd.h>

#include <cerrno>

namespace orb {
namespace {

std::string ReadProgramPath()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, std::size_t(n)) : std::string();
}

// Read at load: a process that later changes its effective user may no
// longer read its own /proc entry.
const std::string programPath = ReadProgramPath();

}  // namespace

std::string ProgramPath()
{
    return programPath;
}

std::string LowPortFix(int port, int bindError)
{
    // Below 1024 a bind needs root or CAP_NET_BIND_SERVICE; EACCES is the
    // kernel's word for its lack (a port in use is EADDRINUSE).
    if (port >= 1024 || bindError != EACCES || ::geteuid() == 0)
        return {};
    const std::string path = ProgramPath();
    const std::string udp = "UDP port " + std::to_string(port);
    return udp + " needs root or the capability to bind low ports. To give this program that one right:\n"
                 "sudo setcap cap_net_bind_service=+ep " + (path.empty() ? std::string("PROGRAM") : path);
}

std::string InboundBlockedHint()
{
    // Linux lets datagrams to a listening port in unless the machine's
    // firewall was set up to refuse them, which the operator then knows of.
    return {};
}

}  // namespace orb
