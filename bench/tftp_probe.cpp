// Measuring aid for tftp_bench.sh, plain sockets only.
//   tftp_probe first-data PORT FILE COUNT
//       COUNT read requests one after another; prints the median time in
//       microseconds from sending a request to receiving its first DATA.
//   tftp_probe hold PORT FILE N SECONDS
//       N read requests from N sockets; once every first DATA has arrived,
//       prints "held N" and keeps the transfers waiting for SECONDS, then
//       ends each with an ERROR packet.
//   tftp_probe spread PORT FILE SECONDS [INTERVAL_MS]
//       a read request from a fresh socket every INTERVAL_MS (default 10)
//       for SECONDS, each waiting at most 2 s for its first DATA; prints
//       the requests, those unanswered, and the median, p99 and longest
//       time to the first DATA in milliseconds.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~Socket() { ::close(fd); }
};

sockaddr_in Loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

std::string Rrq(const std::string& file)
{
    return std::string("\0\1", 2) + file + std::string("\0octet\0", 7);
}

// Waits for a DATA packet; returns the sender's port, or -1.
int AwaitData(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return -1;
    unsigned char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 4 || buf[1] != 3)
        return -1;
    return ntohs(from.sin_port);
}

void Abort(int fd, int port)
{
    static const char error[] = "\0\5\0\0done";
    const sockaddr_in to = Loopback(port);
    ::sendto(fd, error, sizeof error, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string request = Rrq(argv[3]);
    const sockaddr_in server = Loopback(port);
    if (mode == "first-data") {
        std::vector<double> us;
        for (int i = 0, n = std::atoi(argv[4]); i < n; ++i) {
            Socket s;
            const auto start = Clock::now();
            ::sendto(s.fd, request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&server), sizeof server);
            const int from = AwaitData(s.fd, 3000);
            if (from < 0)
                return 1;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            Abort(s.fd, from);
        }
        std::sort(us.begin(), us.end());
        std::printf("%.0f\n", us[us.size() / 2]);
        return 0;
    }
    if (mode == "spread") {
        const auto end = Clock::now() + std::chrono::milliseconds(int(std::atof(argv[4]) * 1000));
        const auto interval = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 10);
        std::vector<double> ms;
        int unanswered = 0;
        for (auto next = Clock::now(); next < end; next += interval) {
            std::this_thread::sleep_until(next);
            Socket s;
            const auto start = Clock::now();
            ::sendto(s.fd, request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&server), sizeof server);
            const int from = AwaitData(s.fd, 2000);
            if (from < 0) {
                ++unanswered;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            Abort(s.fd, from);
            // A slow answer must not be followed by a burst of catching up.
            next = std::max(next, Clock::now() - interval);
        }
        std::sort(ms.begin(), ms.end());
        const auto at = [&ms](double q) { return ms.empty() ? -1.0 : ms[std::size_t(q * double(ms.size() - 1))]; };
        std::printf("requests %zu, unanswered %d, first DATA median %.1f ms, p99 %.1f ms, longest %.1f ms\n",
                    ms.size() + std::size_t(unanswered), unanswered, at(0.5), at(0.99), at(1.0));
        return ms.empty() ? 1 : 0;
    }
    if (mode == "hold" && argc == 6) {
        const int n = std::atoi(argv[4]);
        std::vector<Socket> sockets(static_cast<std::size_t>(n));
        std::vector<int> peers;
        for (Socket& s : sockets)
            ::sendto(s.fd, request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&server), sizeof server);
        for (Socket& s : sockets) {
            const int from = AwaitData(s.fd, 3000);
            if (from < 0)
                return 1;
            peers.push_back(from);
        }
        std::printf("held %d\n", n);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(int(std::atof(argv[5]) * 1000)));
        for (std::size_t i = 0; i < sockets.size(); ++i)
            Abort(sockets[i].fd, peers[i]);
        return 0;
    }
    return 2;
}
