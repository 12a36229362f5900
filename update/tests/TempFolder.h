// Test helpers: a folder of the test's own with the two images, and a child
// process that drops root's privileges for the cases root would pass.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace orb::update::test {

class TempFolder {
public:
    TempFolder()
    {
        static int counter = 0;
        path = (std::filesystem::temp_directory_path() /
                ("orb-update-module-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                   .string();
        std::filesystem::create_directories(path);
        Write("1.dat", std::string(70000, '1'));
        Write("2.dat", std::string(33000, '2'));
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    void Write(const std::string& name, const std::string& data) const
    {
        std::ofstream(path + "/" + name, std::ios::binary | std::ios::trunc) << data;
    }

    std::string path;
};

// The user id that stands for "nobody".
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as nobody and returns its result: 0 or 1
// from the body, 77 when privileges could not be dropped. The body may use
// only what survives a fork: no threads of the parent.
inline int AsNobody(const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace orb::update::test
