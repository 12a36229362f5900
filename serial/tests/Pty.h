// The line the serial tests run on. By default a pseudo-terminal: the test
// plays the device on the master side, the code under test opens the slave
// by its path. With ORB_SERIAL_PAIR="/dev/ttyUSB0:/dev/ttyS1" two real ports
// joined by a cable take its place (the virtual machine rig in tests/vm):
// the code under test opens the first, the test plays the device on the
// second, raw at 115200 8N1. Cases that need a pseudo-terminal's own
// behaviour skip on a real pair with ORB_PTY_ONLY.
#pragma once

#include "platform/SerialApi_posix.h"
#include "platform/SerialDcb.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

class Pty {
public:
    // The two devices of ORB_SERIAL_PAIR, or empty strings for a
    // pseudo-terminal.
    static std::pair<std::string, std::string> RealPair()
    {
        const char* pair = getenv("ORB_SERIAL_PAIR");
        std::string text = pair ? pair : "";
        auto colon = text.find(':');
        if (colon == std::string::npos)
            return {};
        return {text.substr(0, colon), text.substr(colon + 1)};
    }
    static bool OnRealPair() { return !RealPair().first.empty(); }

    Pty()
    {
        auto [tested, peer] = RealPair();
        if (!tested.empty()) {
            OpenPeer(tested, peer);
            return;
        }
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            path_ = ptsname(master_);
        if (master_ >= 0)
            fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { CloseMaster(); }

    bool Ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& Path() const { return path_; }
    // The device's end: the pseudo-terminal master, or the second port.
    int Master() const { return master_; }
    bool Real() const { return real_; }

    // The rate of the device's end (a real pair only: a pseudo-terminal has
    // none of its own).
    bool SetPeerRate(uint32_t baud)
    {
        return !real_ || SetPeerLine(baud);
    }

    // The settings the driver holds for the tested side, without opening it
    // a second time beside the layer's exclusive open (only root may): a
    // pseudo-terminal master answers termios requests with its slave's
    // settings. A real port has no such twin; its tests run as root (the
    // virtual machine rig). 0 or an errno.
    int DriverTermios(orb::serialio::Termios2& t) const
    {
        if (!real_)
            return orb::serialio::GetTermios2(master_, t);
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        const int error = orb::serialio::GetTermios2(fd, t);
        ::close(fd);
        return error;
    }

    void CloseMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Writes all of `data` (waits while the terminal is full, up to 5 s).
    bool Send(const std::string& data)
    {
        size_t done = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (done < data.size() && std::chrono::steady_clock::now() < until) {
            ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
        return done == data.size();
    }

    // Reads until `count` bytes came or `ms` passed.
    std::string Receive(size_t count, int ms = 5000)
    {
        std::string out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        while (out.size() < count && std::chrono::steady_clock::now() < until) {
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n > 0) {
                out.append(buf, size_t(n));
            } else {
                pollfd p{master_, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
        return out;
    }

private:
    void OpenPeer(const std::string& tested, const std::string& peer)
    {
        real_ = true;
        master_ = ::open(peer.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0)
            return;
        SetPeerLine(115200);
        // Bytes of an earlier case still on their way are not this case's.
        char buf[4096];
        for (int quiet = 0; quiet < 5;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0 && ::read(master_, buf, sizeof buf) > 0)
                quiet = 0;
            else
                ++quiet;
        }
        path_ = tested;
    }

    // Raw (no echo, no line editing, no translation, no flow control), 8N1
    // at `baud`. <termios.h> stays out of this header: tests that include it
    // also use the kernel's own termios.
    bool SetPeerLine(uint32_t baud)
    {
        orb::serialio::Termios2 t;
        if (orb::serialio::GetTermios2(master_, t) != 0)
            return false;
        t.iflag = 0;
        t.oflag = 0;
        t.lflag = 0;
        orb::DCB dcb;
        dcb.BaudRate = baud;
        dcb.fBinary = 1;
        dcb.ByteSize = 8;
        dcb.Parity = orb::NOPARITY;
        dcb.StopBits = orb::ONESTOPBIT;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        auto raw = orb::serialio::TermiosFromDcb(dcb, t);
        return raw && orb::serialio::SetTermios2(master_, *raw) == 0;
    }

    int master_ = -1;
    bool real_ = false;
    std::string path_;
};

// The virtual machine rig unplugs the adapter and plugs it in again when
// asked on the console (ORB_VM_REQUESTS names it); Ask waits until `node`
// has gone ("unplug") or come back ("plug"), up to 20 s.
// Tell("break NODE") has the cable put a break on the line toward NODE.
struct VmRig {
    static bool Present() { return getenv("ORB_VM_REQUESTS") != nullptr; }
    static bool Tell(const std::string& what)
    {
        const char* console = getenv("ORB_VM_REQUESTS");
        if (!console)
            return false;
        int fd = ::open(console, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const std::string line = "\nORB-VM: " + what + "\n";
        bool sent = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
        return sent;
    }
    static bool Ask(const std::string& what, const std::string& node)
    {
        const bool sent = Tell(what);
        const bool wanted = what == "plug";
        for (int i = 0; sent && i < 200; ++i) {
            if ((::access(node.c_str(), F_OK) == 0) == wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// Descriptors of this process that refer to `path` (also once its node has
// gone).
inline int DescriptorsOn(const std::string& path)
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[512];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, size_t(len)).rfind(path, 0) == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

// For a case that tests what only a pseudo-terminal does (its hang-up, its
// buffer sizes); `why` says what a real port does instead.
#define ORB_PTY_ONLY(why)                                   \
    do {                                                    \
        if (Pty::OnRealPair())                              \
            GTEST_SKIP() << "pseudo-terminal only: " << why; \
    } while (0)

inline int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// CPU time (ms) used so far by every thread of the process but the caller.
inline long OtherThreadsCpuMs()
{
    long ticks = 0;
    const std::string self = std::to_string(gettid());
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            std::string tid = e->d_name;
            if (tid == "." || tid == ".." || tid == self)
                continue;
            std::ifstream f("/proc/self/task/" + tid + "/stat");
            std::string line;
            std::getline(f, line);
            auto close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                if (i == 14)
                    utime = std::stol(field);
                if (i == 15)
                    stime = std::stol(field);
            }
            ticks += utime + stime;
        }
        closedir(d);
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// What every other thread of the process spent on the processor while
// `idle` ran, and the wall-clock time that took. A thread that waits as it
// should spends next to nothing however busy the machine is; one that spins
// gets its share of a processor, well over a tenth of the time even beside
// several busy programs on two cores. So an idle budget is a share of the
// time measured, not a figure fitted to a quiet machine.
struct TIdleCost {
    long cpuMs;
    long wallMs;
    bool UnderATenth() const { return cpuMs * 10 < wallMs; }
};

inline std::ostream& operator<<(std::ostream& out, const TIdleCost& cost)
{
    return out << cost.cpuMs << " ms of the processor in " << cost.wallMs << " ms";
}

template <class F>
TIdleCost OtherThreadsCostWhile(F&& idle)
{
    const long cpuBefore = OtherThreadsCpuMs();
    const auto start = std::chrono::steady_clock::now();
    idle();
    const auto wall = std::chrono::steady_clock::now() - start;
    return {OtherThreadsCpuMs() - cpuBefore,
            long(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count())};
}
