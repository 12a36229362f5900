// A pseudo-terminal for tests: the test plays the device on the master side,
// the code under test opens the slave by its path.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            path_ = ptsname(master_);
        if (master_ >= 0)
            fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { CloseMaster(); }

    bool Ok() const { return master_ >= 0 && !path_.empty(); }
    const std::string& Path() const { return path_; }
    int Master() const { return master_; }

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
    int master_ = -1;
    std::string path_;
};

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
