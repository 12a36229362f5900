// The cable between the two serial ports of the test guest: joins QEMU's
// two socket back ends (telnet mode) so that whatever one port sends, the
// other receives, and puts a break on the line toward a port when asked.
//
//   vm_cable UART_SOCKET ADAPTER_SOCKET
//
// SIGUSR1: a break toward the UART's side, SIGUSR2: toward the adapter's.
// SIGTERM/SIGINT end it. In telnet mode QEMU turns IAC BREAK (0xFF 0xF3)
// into a break of the emulated port, reads IAC IAC as one 0xFF byte, and
// opens the connection with its own option offers; what it sends is not
// escaped.
//
// QEMU's FTDI model writes to its back end in a blocking loop that holds the
// whole machine: if the cable stopped reading it, the guest would freeze
// until the UART's side took bytes again, which it cannot while frozen. So
// the adapter's side is always read, and what the UART's side has not yet
// taken waits here (up to kHeld). The UART's model waits for its back end
// without stopping the machine: its side is read only while the adapter's
// can take what was read, as a plain cable does.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kBreak = 0xF3;
constexpr size_t kHeld = size_t(64) << 20;

int Connect(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path)
        return -1;
    std::strcpy(addr.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Side {
    const char* name;
    int fd;
    std::string toSend;    // bytes for this side, escaped
    int optionBytes = 0;  // bytes of QEMU's opening offers dropped
    bool opening = true;  // QEMU's offers may still come
};

// Drops QEMU's opening option offers (IAC, a verb, an option; four of them)
// from what a side sent, up to its first byte of data.
size_t DropOpening(Side& side, unsigned char* buf, size_t n)
{
    constexpr int kOfferBytes = 4 * 3;
    size_t i = 0;
    while (side.opening && i < n) {
        if (side.optionBytes == kOfferBytes || (side.optionBytes % 3 == 0 && buf[i] != kIac)) {
            side.opening = false;
            break;
        }
        ++side.optionBytes;
        ++i;
    }
    std::memmove(buf, buf + i, n - i);
    return n - i;
}

void AppendEscaped(std::string& out, const unsigned char* buf, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        out.push_back(char(buf[i]));
        if (buf[i] == kIac)
            out.push_back(char(kIac));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vm_cable UART_SOCKET ADAPTER_SOCKET\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    Side sides[2] = {{"uart", Connect(argv[1]), {}}, {"adapter", Connect(argv[2]), {}}};
    if (sfd < 0 || sides[0].fd < 0 || sides[1].fd < 0) {
        std::perror("vm_cable");
        return 1;
    }
    for (;;) {
        pollfd p[3] = {{sfd, POLLIN, 0}, {sides[0].fd, 0, 0}, {sides[1].fd, 0, 0}};
        for (int i = 0; i < 2; ++i) {
            const size_t waiting = sides[1 - i].toSend.size();
            if (i == 1 ? waiting < kHeld : waiting == 0)
                p[1 + i].events |= POLLIN;
            if (!sides[i].toSend.empty())
                p[1 + i].events |= POLLOUT;
        }
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("vm_cable: poll");
            return 1;
        }
        if (p[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2) {
                    Side& to = sides[info.ssi_signo == SIGUSR1 ? 0 : 1];
                    to.toSend.push_back(char(kIac));
                    to.toSend.push_back(char(kBreak));
                    std::fprintf(stderr, "vm_cable: break toward the %s\n", to.name);
                } else {
                    return 0;
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            Side& from = sides[i];
            Side& to = sides[1 - i];
            if (p[1 + i].revents & POLLOUT) {
                const size_t chunk = std::min<size_t>(from.toSend.size(), 1 << 16);
                ssize_t w = send(from.fd, from.toSend.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0)
                    from.toSend.erase(0, size_t(w));
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    return 0;  // QEMU has gone
            }
            if (p[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                unsigned char buf[4096];
                ssize_t r = recv(from.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                    return 0;  // QEMU has gone
                if (r > 0)
                    AppendEscaped(to.toSend, buf, DropOpening(from, buf, size_t(r)));
            }
        }
    }
}
