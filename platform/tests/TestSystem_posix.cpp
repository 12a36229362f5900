/*
 * Reads memory, thread and permission facts from Linux and runs test bodies in forked children.
 * AsNobody drops the rights inside InChild's child, so the test process keeps its own.
 * StartPeakResident resets the mark that PeakResident later reads.
 */
#include "platform/tests/TestSystem.h"

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace orb::test {

long long PeakResident()
{
    std::ifstream status("/proc/self/status");
    // VmHWM is given in kB: a line with 2048 kB returns 2097152.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

long long StartPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear ? PeakResident() : -1;
}

bool RunsAsRoot()
{
    return geteuid() == 0;
}

int InChild(const std::function<int()>& body)
{
    const pid_t child = fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (child == 0)
        _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int AsNobody(const std::function<int()>& body)
{
    constexpr uid_t kNobody = 65534;
    return InChild([&] {
        // Groups go first and the user last: once the user id is dropped, the process may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            return 77;
        return body();
    });
}

void LimitFileSize(std::uint64_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
    setrlimit(RLIMIT_FSIZE, &limit);
}

bool MakeFifo(const std::string& path)
{
    return mkfifo(path.c_str(), 0600) == 0;
}

unsigned SetFileCreationMask(unsigned mask)
{
    return ::umask(mode_t(mask));
}

int PermissionBits(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

}  // namespace orb::test

namespace orb::test {

std::string ThisThreadName()
{
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 ? name : "";
}

int ThisThreadPriority()
{
    // On Linux the nice value belongs to a thread, so the thread's own id is passed.
    return -::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
}

}  // namespace orb::test
