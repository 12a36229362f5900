// The orbeline-devsim program as a user starts it.
#include "tools/devsim/tests/TinyTftpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orb::devsim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the real program as a child process with its standard output on a pipe. A test reads the
// first line, may talk to the device over its terminal, then collects the exit status; pid_ stays
// positive only while there is a child left to reap.
class Program {
public:
    explicit Program(std::vector<std::string> args)
    {
        args.insert(args.begin(), ORB_DEVSIM_PROGRAM);
        std::vector<char*> argv;
        // The pointers are taken after the insert above, which may move the strings, and stay
        // valid because `args` lives until the constructor returns.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes into the pipe; error output still lands in the test's log.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // The parent must give up its copy of the write end as well: while that is open, a read
        // never reports end of file, and FirstLine would wait out its limit on a child that has
        // already ended.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Program()
    {
        // Covers tests that leave early through an ASSERT: the child is killed and then reaped, so
        // neither a running program nor a zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // The first line the program prints, within `limit`.
    std::string FirstLine(std::chrono::milliseconds limit = 10s)
    {
        std::string text;
        auto deadline = Clock::now() + limit;
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            // Short polls let the loop look at the deadline every 50 ms even if the child prints
            // nothing.
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char c[256];
            ssize_t n = ::read(out_, c, sizeof c);
            if (n <= 0)
                break;
            text.append(c, size_t(n));
        }
        // Without a newline, find gives npos and the whole partial text is returned, so a timeout
        // or early end shows up in the caller's comparison. Anything read past the first line is
        // dropped.
        return text.substr(0, text.find('\n'));
    }

    // Exit status once it has ended within `limit`; -1 if it is still running.
    int WaitForExit(std::chrono::milliseconds limit = 10s)
    {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The status can be collected once only. Clearing pid_ keeps the destructor from
                // signalling a number the system may have given to another process.
                pid_ = -1;
                // Death by signal is told apart from a normal exit as a shell does it: an
                // unhandled SIGTERM (15) gives 143, so a test expecting 0 proves that the program
                // handled the signal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    void Signal(int s) { ::kill(pid_, s); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A file that cannot be opened gives an empty string, which then fails the comparison in the test.
std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `bytes` to the port and reads until `needle` arrives; `text`, if
// given, gets what was read.
bool Converse(int fd, const std::string& bytes, const std::string& needle, std::string* seen = nullptr)
{
    if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return false;
    std::string text;
    auto deadline = Clock::now() + 20s;
    // The search runs over all the text so far, since the needle may arrive split across two
    // reads.
    while (text.find(needle) == std::string::npos) {
        if (Clock::now() > deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char c[4096];
        ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0)
            return false;
        text.append(c, size_t(n));
        // Updated after each read, so the caller can still print what had arrived when the wait
        // fails.
        if (seen)
            *seen = text;
    }
    return true;
}

TEST(Program, help_describes_the_switches_and_ends_with_zero)
{
    Program p({"--help"});
    EXPECT_NE(p.FirstLine().find("Usage: orbeline-devsim"), std::string::npos);
    EXPECT_EQ(p.WaitForExit(), 0);
}

TEST(Program, unknown_switch_is_refused)
{
    Program p({"--no-such-switch"});
    EXPECT_EQ(p.WaitForExit(), 2);
}

TEST(Program, runs_an_update_records_and_saves_and_ends_with_zero_on_sigterm)
{
    auto dir = std::filesystem::temp_directory_path() / ("devsim_program_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string image(100000, 'x');
    // The i / 251 term shifts the pattern by one every 251 bytes, so the image does not simply
    // repeat every 256 bytes and misplaced data shows.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + i / 251);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(dir / "1.dat", std::ios::binary) << image;
    test::TinyTftpServer::Settings files;
    files.files = {{"1.dat", image}};
    test::TinyTftpServer server(files);

    Program p({"--fast", "--tftp-port", std::to_string(server.Port()), "--record",
               (dir / "record.bin").string(), "--fetched-dir", (dir / "got").string(), "--expect",
               "1.dat=" + (dir / "1.dat").string()});
    std::string line = p.FirstLine();
    ASSERT_EQ(line.rfind("Port: /dev/pts/", 0), 0u) << line;
    // substr(6) drops "Port: " and leaves the path. O_NOCTTY keeps the terminal from becoming the
    // test's controlling terminal.
    int fd = ::open(line.substr(6).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const std::string script = "tovel\rtovel\r/\rfirmware load 127.0.0.1 1.dat\r";
    EXPECT_TRUE(Converse(fd, script, "Flash update succeeded."));
    ::close(fd);

    p.Signal(SIGTERM);
    // The exit has to come before the files are read, so that the program has finished writing
    // them.
    EXPECT_EQ(p.WaitForExit(), 0);
    EXPECT_EQ(ReadFile(dir / "record.bin"), script);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing 100000 binary bytes into the
    // log.
    EXPECT_TRUE(ReadFile(dir / "got" / "1.dat") == image);
    std::filesystem::remove_all(dir);
}

TEST(Program, plays_the_console_on_a_given_terminal_and_can_skip_the_second_image)
{
    // A pseudo-terminal pair stands in for the serial line of a virtual machine:
    // the device takes the terminal side, the test is the far end.
    int far = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    // The terminal side can be opened only after grantpt and unlockpt, so both come before the
    // program gets its name.
    ASSERT_EQ(::grantpt(far), 0);
    ASSERT_EQ(::unlockpt(far), 0);
    std::string tty = ::ptsname(far);
    Program p({"--fast", "--tty", tty, "--skip-second-image"});
    EXPECT_EQ(p.FirstLine(), "Port: " + tty);
    std::string text;
    EXPECT_TRUE(Converse(far, "tovel\rtovel\rfirmware load 127.0.0.1 2.dat\rhelp\r", "logout\r\nOrbeline> ",
                         &text));
    // The prompt directly after the echoed file name shows that the load command returned without
    // any output. No TFTP server runs in this test, so there is nothing to fetch from.
    EXPECT_NE(text.find("2.dat\r\nOrbeline> help"), std::string::npos) << text;
    EXPECT_EQ(text.find("Loading"), std::string::npos) << text;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitForExit(), 0);
    ::close(far);
}

TEST(Program, a_given_terminal_that_is_not_one_is_refused)
{
    // /dev/null exists and can be opened but is no terminal; the status is 1, against 2 for an
    // unknown switch.
    Program p({"--tty", "/dev/null"});
    EXPECT_EQ(p.WaitForExit(), 1);
}

TEST(Program, ends_with_zero_on_sigint_also_when_started_as_a_background_job)
{
    // A shell starts background jobs with SIGINT ignored; the child inherits that.
    auto previous = std::signal(SIGINT, SIG_IGN);
    Program p({});
    std::signal(SIGINT, previous);
    ASSERT_EQ(p.FirstLine().rfind("Port: ", 0), 0u);
    p.Signal(SIGINT);
    EXPECT_EQ(p.WaitForExit(), 0);
}

TEST(Program, ends_with_zero_when_it_hangs_up_itself)
{
    Program p({"--fast", "--hangup-after-login"});
    std::string line = p.FirstLine();
    ASSERT_EQ(line.rfind("Port: ", 0), 0u) << line;
    int fd = ::open(line.substr(6).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Converse(fd, "tovel\rtovel\r", "Welcome"));
    // No signal is sent here: the status must come from the program ending by itself, while the
    // test still holds the terminal open.
    EXPECT_EQ(p.WaitForExit(), 0);
    ::close(fd);
}

}  // namespace
}  // namespace orb::devsim
