// The system functions beneath update/, station/ and the front ends, on this
// system's real files, devices and users.
#include "platform/AppendFile.h"
#include "platform/Calendar.h"
#include "platform/FileFacts.h"
#include "platform/PortAccess.h"
#include "platform/ProgramRights.h"
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using orb::TPortAccessKind;

struct Folder {
    Folder()
    {
        static int counter = 0;
        path = (fs::temp_directory_path() / ("orb-system-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                   .string();
        fs::create_directories(path);
        fs::permissions(path, fs::perms::all);
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string Put(const std::string& name, const std::string& data) const
    {
        std::ofstream(path + "/" + name, std::ios::binary) << data;
        return path + "/" + name;
    }
    std::string path;
};

// Runs `body` in a child as nobody: 0 or 1 from the body, 77 when the
// privileges cannot be dropped.
int AsNobody(const std::function<bool()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(77);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FileFacts, each_kind_of_path_is_told_apart_and_a_file_gives_its_size)
{
    Folder folder;
    const std::string file = folder.Put("image", std::string(70000, 'x'));
    fs::create_directory(folder.path + "/sub");
    const struct {
        const char* name;
        std::string path;
        orb::TFileKind kind;
        std::uint64_t size;
        bool readable;
    } rows[] = {
        {"regular", file, orb::TFileKind::fkRegular, 70000, true},
        {"empty", folder.Put("empty", ""), orb::TFileKind::fkRegular, 0, true},
        {"missing", folder.path + "/none", orb::TFileKind::fkMissing, 0, false},
        {"below a file", file + "/x", orb::TFileKind::fkMissing, 0, false},
        {"folder", folder.path + "/sub", orb::TFileKind::fkOther, 0, false},
        {"device", "/dev/null", orb::TFileKind::fkOther, 0, false},
    };
    for (const auto& row : rows) {
        const orb::TFileFacts facts = orb::LookAtFile(row.path);
        EXPECT_EQ(facts.kind, row.kind) << row.name;
        EXPECT_EQ(facts.size, row.size) << row.name;
        EXPECT_EQ(facts.readable, row.readable) << row.name;
    }
}

TEST(FileFacts, a_file_this_user_may_not_read_and_a_folder_it_may_not_enter_say_why)
{
    Folder folder;
    const std::string file = folder.Put("image", "data");
    fs::create_directory(folder.path + "/closed");
    const std::string hidden = folder.Put("closed/image", "data");
    fs::permissions(file, fs::perms::owner_write);
    fs::permissions(folder.path + "/closed", fs::perms::none);
    // Root reads anything: the look is made as nobody.
    const int result = AsNobody([&] {
        const orb::TFileFacts facts = orb::LookAtFile(file);
        const orb::TFileFacts behind = orb::LookAtFile(hidden);
        return facts.kind == orb::TFileKind::fkRegular && facts.size == 4 && !facts.readable &&
               facts.problem == "Permission denied" && behind.kind == orb::TFileKind::fkUnknown &&
               behind.problem == "Permission denied";
    });
    if (result == 77)
        GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0);
    fs::permissions(folder.path + "/closed", fs::perms::owner_all);
}

TEST(AppendFile, entries_follow_each_other_and_a_new_file_never_replaces_one)
{
    Folder folder;
    const std::string path = folder.path + "/run.log";
    std::string problem;
    {
        auto file = orb::TAppendFile::Create(path, orb::TAppendFile::TCreate::fcNew, problem);
        ASSERT_TRUE(file) << problem;
        EXPECT_TRUE(file->Append("first\n", false, problem));
        EXPECT_TRUE(file->Append("second\n", true, problem));
        EXPECT_EQ(ReadAll(path), "first\nsecond\n");  // nothing held back in the program
    }
    bool existed = false;
    EXPECT_FALSE(orb::TAppendFile::Create(path, orb::TAppendFile::TCreate::fcNew, problem, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(problem, "File exists");
    EXPECT_EQ(ReadAll(path), "first\nsecond\n");

    auto replaced = orb::TAppendFile::Create(path, orb::TAppendFile::TCreate::fcReplace, problem, &existed);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(replaced->Append("again\n", true, problem));
    EXPECT_EQ(ReadAll(path), "again\n");
}

TEST(AppendFile, a_full_disk_and_a_missing_folder_are_reported_in_the_system_words)
{
    std::string problem;
    auto full = orb::TAppendFile::Create("/dev/full", orb::TAppendFile::TCreate::fcReplace, problem);
    ASSERT_TRUE(full) << problem;
    EXPECT_FALSE(full->Append("entry\n", false, problem));
    EXPECT_EQ(problem, "No space left on device");

    bool existed = true;
    EXPECT_FALSE(orb::TAppendFile::Create("/nonexistent-folder/run.log", orb::TAppendFile::TCreate::fcNew, problem,
                                          &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(problem, "No such file or directory");
}

TEST(PortAccess, a_failed_open_is_told_by_its_cause)
{
    const struct {
        const char* name;
        int openErrno;
        std::uint32_t openError;
        TPortAccessKind kind;
        std::string reason;
    } rows[] = {
        {"missing", ENOENT, 2, TPortAccessKind::pkMissing, "No such file or directory"},
        {"no right", EACCES, 5, TPortAccessKind::pkDenied, "Permission denied"},
        {"operation not permitted", EPERM, 5, TPortAccessKind::pkDenied, "Operation not permitted"},
        {"locked by another program", EWOULDBLOCK, 5, TPortAccessKind::pkInUse, ""},
        {"busy", EBUSY, 5, TPortAccessKind::pkInUse, ""},
        {"opened but no serial port", 0, 0, TPortAccessKind::pkNotSerial, ""},
        {"another cause", EIO, 31, TPortAccessKind::pkOther, "Input/output error"},
        {"a layer that sets no errno", 0, 31, TPortAccessKind::pkOther, "system error 31"},
    };
    for (const auto& row : rows) {
        const orb::TPortAccess access = orb::PortOpenFailed("/nonexistent/ttyUSB0", row.openErrno, row.openError);
        EXPECT_EQ(access.kind, row.kind) << row.name;
        EXPECT_EQ(access.reason, row.reason) << row.name;
        EXPECT_EQ(access.fix.empty(), row.kind != TPortAccessKind::pkDenied) << row.name;
    }
}

TEST(PortAccess, a_port_is_looked_at_without_opening_it)
{
    Folder folder;
    EXPECT_EQ(orb::PortAccess("/dev/null").kind, TPortAccessKind::pkOpenable);
    EXPECT_EQ(orb::PortAccess(folder.Put("plain", "x")).kind, TPortAccessKind::pkNotSerial);
    const orb::TPortAccess missing = orb::PortAccess(folder.path + "/ttyUSB9");
    EXPECT_EQ(missing.kind, TPortAccessKind::pkMissing);
    EXPECT_EQ(missing.reason, "No such file or directory");
    EXPECT_TRUE(orb::PortStillThere("/dev/null"));
    EXPECT_FALSE(orb::PortStillThere(folder.path + "/ttyUSB9"));
}

// A device node of the serial driver's kind, owned by `group` with `mode`;
// nobody is in no group, so the advice is the device's group.
TEST(PortAccess, a_user_without_the_right_is_told_which_group_to_join)
{
    Folder folder;
    const struct {
        const char* name;
        const char* group;  // null: root's
        mode_t mode;
        std::string fix;
    } rows[] = {
        {"dialout device", "dialout", 0660, "Add your user to the dialout group."},
        {"another group's device", "uucp", 0660, "Add your user to the uucp group."},
        {"group may only read", "uucp", 0640, "Add your user to the dialout group."},
        {"root's group", nullptr, 0660, "Add your user to the dialout group."},
    };
    for (const auto& row : rows) {
        const std::string path = folder.path + "/tty-" + std::to_string(&row - rows);
        // /dev/null's numbers: a character device that exists on every machine.
        if (mknod(path.c_str(), S_IFCHR | row.mode, makedev(1, 3)) != 0)
            GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
        const group* g = row.group ? getgrnam(row.group) : getgrgid(0);
        ASSERT_NE(g, nullptr) << row.name;
        ASSERT_EQ(chown(path.c_str(), 0, g->gr_gid), 0);
        ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        const int result = AsNobody([&] {
            const orb::TPortAccess looked = orb::PortAccess(path);
            const orb::TPortAccess failed = orb::PortOpenFailed(path, EACCES, 5);
            return looked.kind == TPortAccessKind::pkDenied && looked.reason == "Permission denied" &&
                   looked.fix == row.fix && failed.fix == row.fix;
        });
        if (result == 77)
            GTEST_SKIP() << "cannot drop privileges to nobody";
        EXPECT_EQ(result, 0) << row.name;
    }
}

TEST(ProgramRights, only_a_refused_low_port_gets_the_command_that_grants_it)
{
    EXPECT_EQ(orb::ProgramPath(), fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(orb::LowPortFix(1069, EACCES), "");
    EXPECT_EQ(orb::LowPortFix(69, EADDRINUSE), "");
    const std::string expected = "UDP port 69 needs root or the capability to bind low ports. To give this program "
                                 "that one right:\nsudo setcap cap_net_bind_service=+ep " +
                                 orb::ProgramPath();
    if (geteuid() != 0) {
        EXPECT_EQ(orb::LowPortFix(69, EACCES), expected);
        return;
    }
    EXPECT_EQ(orb::LowPortFix(69, EACCES), "");  // root needs no right
    const int result = AsNobody([&] { return orb::LowPortFix(69, EACCES) == expected; });
    if (result == 77)
        GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0);
}

TEST(Calendar, a_moment_is_given_in_utc_and_in_the_local_zone)
{
    const std::tm utc = orb::UtcCalendar(86400 + 3600);
    EXPECT_EQ(utc.tm_year, 70);
    EXPECT_EQ(utc.tm_mday, 2);
    EXPECT_EQ(utc.tm_hour, 1);
    setenv("TZ", "UTC-2", 1);  // two hours east
    tzset();
    EXPECT_EQ(orb::LocalCalendar(86400 + 3600).tm_hour, 3);
    unsetenv("TZ");
    tzset();
}

// In a child: the signal mask is the whole process's concern.
TEST(StopSignals, an_interrupt_and_a_termination_each_reach_their_call_on_the_listening_thread)
{
    const pid_t child = fork();
    if (child == 0) {
        orb::TStopSignals stops;
        std::atomic<int> interrupts{0}, terminations{0};
        std::atomic<bool> elsewhere{true};
        const auto main = std::this_thread::get_id();
        stops.Listen(
            [&] {
                elsewhere = elsewhere && std::this_thread::get_id() != main;
                ++interrupts;
            },
            [&] { ++terminations; });
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((interrupts == 0 || terminations == 0) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stops.EndListening();
        // A request after the end is dropped, not fatal.
        kill(getpid(), SIGINT);
        _exit(interrupts == 1 && terminations == 1 && elsewhere ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
