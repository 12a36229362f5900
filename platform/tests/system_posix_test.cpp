// The system functions beneath update/, station/ and the front ends, on this
// system's real files, devices and users.
#include "platform/AppendFile.h"
#include "platform/Calendar.h"
#include "platform/FileFacts.h"
#include "platform/PortAccess.h"
#include "platform/ProgramRights.h"
#include "platform/StopSignals.h"
#include "platform/WorkFolder.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <fcntl.h>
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
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orb::TPortAccessKind;

// A scratch folder that lives as long as the object. Process id and counter together keep the
// names apart between parallel runs and within one run.
struct Folder {
    Folder()
    {
        static int counter = 0;
        path = (fs::temp_directory_path() / ("orb-system-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                   .string();
        fs::create_directories(path);
        // Set explicitly because the umask trims the mode at creation, and the child that runs as
        // nobody must be able to enter.
        fs::permissions(path, fs::perms::all);
    }
    ~Folder()
    {
        // With an error code the removal does not throw, which a destructor must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Returns the full path. A name with a slash needs its subfolder to exist already.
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
        // The order matters: groups and group id go first, because after the user id is given up
        // the process may no longer change them. Setting real, effective and saved ids together
        // leaves no way back to root.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(77);
        // A failed EXPECT would be recorded in the child's memory only, so the body answers with a
        // bool that travels as the exit code. _exit skips the exit handlers and stream buffers
        // inherited from the parent.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, or a child ended by a signal, gives -1, which is neither success nor the code
    // for a skip.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A file that cannot be opened reads as empty text, so callers compare with the content they
// expect.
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
        // Describes reading as a regular file: a folder and a device give false here even to a
        // user who could open them.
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
        // A path that goes through a regular file counts as missing, like a name that does not
        // exist, and not as an unknown failure. A size is given for regular files alone.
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
    // Must be written before the folder is closed below.
    const std::string hidden = folder.Put("closed/image", "data");
    fs::permissions(file, fs::perms::owner_write);
    fs::permissions(folder.path + "/closed", fs::perms::none);
    // Root reads anything: the look is made as nobody.
    const int result = AsNobody([&] {
        const orb::TFileFacts facts = orb::LookAtFile(file);
        const orb::TFileFacts behind = orb::LookAtFile(hidden);
        // Looking up kind and size needs no right on the file itself, just passage through its
        // folders. So the write-only file is still known as regular with 4 bytes, while behind the
        // closed folder even the kind stays unknown.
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
        // Read while the file is still open, so each Append must have handed its bytes to the
        // system before it returned.
        EXPECT_EQ(ReadAll(path), "first\nsecond\n");  // nothing held back in the program
    }
    bool existed = false;
    // The refusal is told in three ways: a null result, the flag, and the system's message. The
    // old content stays.
    EXPECT_FALSE(orb::TAppendFile::Create(path, orb::TAppendFile::TCreate::fcNew, problem, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(problem, "File exists");
    EXPECT_EQ(ReadAll(path), "first\nsecond\n");

    auto replaced = orb::TAppendFile::Create(path, orb::TAppendFile::TCreate::fcReplace, problem, &existed);
    ASSERT_TRUE(replaced);
    // The flag was still true from the refused call above, so Create has to clear it. Replacing a
    // file is not reported as a refusal because one existed.
    EXPECT_FALSE(existed);
    EXPECT_TRUE(replaced->Append("again\n", true, problem));
    EXPECT_EQ(ReadAll(path), "again\n");
}

TEST(AppendFile, a_full_disk_and_a_missing_folder_are_reported_in_the_system_words)
{
    std::string problem;
    // Linux's /dev/full opens normally and fails every write for lack of space, so Create succeeds
    // and the error first shows in Append.
    auto full = orb::TAppendFile::Create("/dev/full", orb::TAppendFile::TCreate::fcReplace, problem);
    ASSERT_TRUE(full) << problem;
    EXPECT_FALSE(full->Append("entry\n", false, problem));
    EXPECT_EQ(problem, "No space left on device");

    // Starts as true so that the check below proves Create writes the flag on this failure as
    // well.
    bool existed = true;
    EXPECT_FALSE(orb::TAppendFile::Create("/nonexistent-folder/run.log", orb::TAppendFile::TCreate::fcNew, problem,
                                          &existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(problem, "No such file or directory");
}

TEST(PortAccess, a_failed_open_is_told_by_its_cause)
{
    // The errno decides first: the same openError 5 is a denial with EACCES or EPERM and a port in
    // use with EWOULDBLOCK or EBUSY. Without an errno the second number decides, 0 meaning that
    // the open itself worked and 31 being shown as it is.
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
        // The path does not exist, yet the rows give different kinds: the answer follows from the
        // codes passed in.
        const orb::TPortAccess access = orb::PortOpenFailed("/nonexistent/ttyUSB0", row.openErrno, row.openError);
        EXPECT_EQ(access.kind, row.kind) << row.name;
        EXPECT_EQ(access.reason, row.reason) << row.name;
        // Advice is expected exactly when the port was denied, as no change of rights helps in the
        // other cases.
        EXPECT_EQ(access.fix.empty(), row.kind != TPortAccessKind::pkDenied) << row.name;
    }
}

TEST(PortAccess, a_port_is_looked_at_without_opening_it)
{
    Folder folder;
    // A character device passes by its type alone. That /dev/null is no real port would only show
    // on opening it, which this look leaves out.
    EXPECT_EQ(orb::PortAccess("/dev/null").kind, TPortAccessKind::pkOpenable);
    EXPECT_EQ(orb::PortAccess(folder.Put("plain", "x")).kind, TPortAccessKind::pkNotSerial);
    const orb::TPortAccess missing = orb::PortAccess(folder.path + "/ttyUSB9");
    EXPECT_EQ(missing.kind, TPortAccessKind::pkMissing);
    EXPECT_EQ(missing.reason, "No such file or directory");
    EXPECT_TRUE(orb::PortStillThere("/dev/null"));
    EXPECT_FALSE(orb::PortStillThere(folder.path + "/ttyUSB9"));
}

// In a child of its own session whose controlling terminal is a fresh
// pseudo-terminal: the port an operator would name by mistake.
TEST(PortAccess, the_programs_own_terminal_is_no_port)
{
    const pid_t child = fork();
    if (child == 0) {
        // O_NOCTTY keeps the master from becoming the controlling terminal, and the other end
        // cannot be opened before unlockpt. The name is copied into a string because the next
        // ptsname call may overwrite its buffer. The master stays open, or its terminal would be
        // gone.
        const auto pty = [] {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                _exit(2);
            return std::pair<int, std::string>(master, ptsname(master));
        };
        const auto [ownMaster, own] = pty();
        const auto [otherMaster, other] = pty();
        // A new session, and the first terminal it opens becomes its own.
        if (setsid() < 0)
            _exit(3);
        // Opened without O_NOCTTY on purpose: the leader of a session that has no terminal yet
        // gets this one as its controlling terminal.
        const int fd = open(own.c_str(), O_RDWR);
        if (fd < 0)
            _exit(4);
        // The path /dev/tty is another name for the controlling terminal and must be recognised
        // too. The second pseudo-terminal shows that being a terminal is not enough to be refused.
        const struct {
            std::string name;
            bool own;
        } rows[] = {
            {own, true},        {"/dev/tty", true},     {other, false},
            {"/dev/null", false}, {"/nonexistent", false}, {"/tmp", false},
        };
        bool ok = true;
        for (const auto& row : rows)
            ok = ok && orb::IsOwnTerminal(row.name) == row.own;
        ok = ok && orb::PortAccess(own).kind == TPortAccessKind::pkOwnTerminal &&
             orb::PortAccess(other).kind == TPortAccessKind::pkOpenable;
        (void)ownMaster;
        (void)otherMaster;
        // Exit codes 2, 3 and 4 mark a failed preparation, and 1 a wrong answer from the functions
        // under test.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A device node of the serial driver's kind, owned by `group` with `mode`;
// nobody is in no group, so the advice is the device's group.
TEST(PortAccess, a_user_without_the_right_is_told_which_group_to_join)
{
    Folder folder;
    // The device's own group is advised only where joining it would help. With 0640 the group
    // cannot write, and root's group is not one to join, so both rows fall back to dialout.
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
        // The row's position in the table gives each node its own name.
        const std::string path = folder.path + "/tty-" + std::to_string(&row - rows);
        // /dev/null's numbers: a character device that exists on every machine.
        if (mknod(path.c_str(), S_IFCHR | row.mode, makedev(1, 3)) != 0)
            GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
        const group* g = row.group ? getgrnam(row.group) : getgrgid(0);
        ASSERT_NE(g, nullptr) << row.name;
        ASSERT_EQ(chown(path.c_str(), 0, g->gr_gid), 0);
        // The mode given to mknod is cut by the umask, so it is set again in full; otherwise the
        // group's write right could be missing and the advice would change.
        ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        const int result = AsNobody([&] {
            // The look beforehand and the report after a failed open must give the same advice for
            // the same node.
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
    // Port 1069 lies above the range below 1024 that needs a right, so the command would not help
    // even though access was refused.
    EXPECT_EQ(orb::LowPortFix(1069, EACCES), "");
    // The port is low, but another program holds it, which is not a question of rights.
    EXPECT_EQ(orb::LowPortFix(69, EADDRINUSE), "");
    const std::string expected = "UDP port 69 needs root or the capability to bind low ports. To give this program "
                                 "that one right:\nsudo setcap cap_net_bind_service=+ep " +
                                 orb::ProgramPath();
    // The answer depends on the effective user, so an ordinary user checks the advice directly,
    // while root checks that it gets none and repeats the call as nobody.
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
    // One day and one hour after the start of 1970 is 2 January, 01:00. The year counts from 1900,
    // hence 70.
    const std::tm utc = orb::UtcCalendar(86400 + 3600);
    EXPECT_EQ(utc.tm_year, 70);
    EXPECT_EQ(utc.tm_mday, 2);
    EXPECT_EQ(utc.tm_hour, 1);
    // The sign in a POSIX zone is reversed: UTC-2 is ahead of UTC, so 01:00 becomes 03:00. tzset
    // makes the library read the variable again.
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
        // Created while the child has a single thread, before Listen brings in the one that runs
        // the calls.
        orb::TStopSignals stops;
        // Atomic because the calls change them on the listening thread while this one polls.
        std::atomic<int> interrupts{0}, terminations{0};
        std::atomic<bool> elsewhere{true};
        const auto main = std::this_thread::get_id();
        stops.Listen(
            [&] {
                elsewhere = elsewhere && std::this_thread::get_id() != main;
                ++interrupts;
            },
            [&] { ++terminations; });
        // Two different signals stay pending side by side, whereas two of the same kind could
        // merge into one and spoil the counts.
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        // The limit turns a lost signal into a failed test instead of a hang.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((interrupts == 0 || terminations == 0) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stops.EndListening();
        // A request after the end is dropped, not fatal.
        kill(getpid(), SIGINT);
        // Exact counts also show that no signal was reported twice or through the wrong call.
        _exit(interrupts == 1 && terminations == 1 && elsewhere ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // By default SIGINT ends a process, so a late one that was not held off would show here as an
    // end by signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A closed terminal or SSH session (SIGHUP) and Ctrl-\ (SIGQUIT) would
// otherwise end the program at once, without its outcome.
TEST(StopSignals, a_closed_terminal_and_a_quit_are_terminations_too)
{
    for (const int signal : {SIGHUP, SIGQUIT}) {
        // A fresh child for each signal, so that counts and signal handling start anew.
        const pid_t child = fork();
        if (child == 0) {
            orb::TStopSignals stops;
            std::atomic<int> interrupts{0}, terminations{0};
            stops.Listen([&] { ++interrupts; }, [&] { ++terminations; });
            kill(getpid(), signal);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (terminations == 0 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stops.EndListening();
            // The interrupt count must stay 0: both signals belong to the second call.
            _exit(interrupts == 0 && terminations == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal << " ended it: " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
    }
}

// The environment and working directory of one row, put back afterwards.
class TheUsersFolders {
public:
    // Values are copied into strings, since a pointer from getenv may no longer hold once the
    // variable is changed. A variable that is not set is not saved.
    TheUsersFolders() : previous_(fs::current_path())
    {
        for (const char* name : kNames)
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
    }
    ~TheUsersFolders()
    {
        // Tests declare this object after their Folder, so it is destroyed first and the process
        // has left the folder before it is deleted.
        fs::current_path(previous_);
        // Clearing all the names first keeps a variable that was unset before the test unset after
        // it.
        for (const char* name : kNames)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"};
    fs::path previous_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(WorkFolder, started_in_the_home_folder_the_window_works_in_documents_orbeline_elsewhere_where_it_was_started)
{
    // Starting in home itself leads to Orbeline beneath the documents folder; starting elsewhere
    // changes nothing, not even in Documents. The folder is taken from the environment, then from
    // user-dirs.dirs, then as plain Documents. So Papers wins over Dokumente in the third row, and
    // the unquoted value without $HOME in the fourth is passed over.
    const struct {
        const char* what;
        const char* startIn;     // beneath the fake home; "." is home itself
        const char* userDirs;    // ~/.config/user-dirs.dirs, or none
        const char* environment; // XDG_DOCUMENTS_DIR beneath home, or none
        const char* expected;    // beneath the fake home
    } rows[] = {
        {"home, no desktop settings", ".", nullptr, nullptr, "Documents/Orbeline"},
        {"home, the desktop's documents folder", ".", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         nullptr, "Dokumente/Orbeline"},
        {"home, the environment first", ".", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Papers", "Papers/Orbeline"},
        {"home, a line that is no path", ".", "XDG_DOCUMENTS_DIR=Dokumente\n", nullptr, "Documents/Orbeline"},
        {"a folder of images", "images", nullptr, nullptr, "images"},
        {"the documents folder itself", "Documents", nullptr, nullptr, "Documents"},
    };
    for (const auto& row : rows) {
        // A new home for each row, so folders made by one row cannot help the next.
        Folder home;
        TheUsersFolders put_back;
        setenv("HOME", home.path.c_str(), 1);
        // Cleared so that the settings file is looked for beneath the fake home and not in the
        // real user's configuration.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DOCUMENTS_DIR");
        if (row.environment)
            setenv("XDG_DOCUMENTS_DIR", (home.path + "/" + row.environment).c_str(), 1);
        if (row.userDirs) {
            fs::create_directories(home.path + "/.config");
            home.Put(".config/user-dirs.dirs", row.userDirs);
        }
        fs::create_directories(home.path + "/" + row.startIn);
        fs::current_path(home.path + "/" + row.startIn);
        std::string problem;
        const fs::path expected = fs::path(home.path) / row.expected;
        // Normalised on both sides, so a "." left in the path does not count as a difference.
        EXPECT_EQ(fs::path(orb::EnterWorkFolder(problem)).lexically_normal(), expected.lexically_normal()) << row.what;
        EXPECT_EQ(problem, "") << row.what;
        // No row that expects an Orbeline folder made it beforehand, so EnterWorkFolder must have
        // created it with its parents.
        EXPECT_TRUE(fs::is_directory(expected)) << row.what;
        // Compares the folders themselves and not their spelling, as the current path may come
        // back with symbolic links resolved.
        EXPECT_TRUE(fs::equivalent(fs::current_path(), expected)) << row.what;
    }
}

TEST(WorkFolder, a_documents_folder_that_cannot_be_made_leaves_the_window_where_it_started)
{
    Folder home;
    TheUsersFolders put_back;
    setenv("HOME", home.path.c_str(), 1);
    // A file where the folder would be.
    setenv("XDG_DOCUMENTS_DIR", home.Put("Documents", "a file").c_str(), 1);
    fs::current_path(home.path);
    std::string problem;
    // On failure the start folder is returned and the process stays in it, so the caller can go on
    // working there.
    EXPECT_EQ(orb::EnterWorkFolder(problem), home.path);
    // The message must name the folder that could not be made; the system's reason after the colon
    // is left open.
    EXPECT_NE(problem.find(home.path + "/Documents/Orbeline: "), std::string::npos) << problem;
    EXPECT_TRUE(fs::equivalent(fs::current_path(), home.path));
}

}  // namespace
