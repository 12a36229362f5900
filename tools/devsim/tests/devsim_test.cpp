// The test plays the update tool on the terminal side of the simulated
// device's pseudo-terminal, with the tool's exact bytes.
#include "tools/devsim/Device.h"
#include "update/tests/ExpectedScript.h"
#include "tools/devsim/tests/TinyTftpServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace orb::devsim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::TinyTftpServer;

const std::string kSuccess = "Flash update succeeded.";

std::string Line(const std::string& text)
{
    return text + '\r';
}

// The update script as the tool writes it.
using orb::update::test::ExpectedFirstHalf;
using orb::update::test::ExpectedSecondHalf;

std::string FirstHalf(const std::string& address)
{
    return ExpectedFirstHalf(address);
}

std::string SecondHalf(const std::string& address)
{
    return ExpectedSecondHalf(address);
}

// Repeatable noise: the same size and seed give the same bytes, so a received image can be
// compared exactly. The unsigned arithmetic wraps at 32 bits by definition. Only the top byte is
// used, since the low bits of such a generator repeat after a few steps. Seed 1 becomes
// 1015568748, whose top byte, and so the first byte of the image, is 60.
std::string Image(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return s;
}

// The tool's end of the port: opened exclusively, read into a transcript.
class ToolSide {
public:
    explicit ToolSide(const std::string& port)
    {
        // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_NONBLOCK
        // keeps reads and writes from hanging. A failed open leaves fd_ at -1, which IsOpen()
        // reports.
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0)
            ::ioctl(fd_, TIOCEXCL);
    }
    ~ToolSide() { Close(); }
    bool IsOpen() const { return fd_ >= 0; }
    // May be called more than once, since the descriptor is forgotten after the first close.
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int Fd() const { return fd_; }

    void Send(const std::string& bytes)
    {
        // A non-blocking write may take only part of the bytes, or none while the port's buffer is
        // full. The loop goes on from the first byte not yet taken and pauses 5 ms after a
        // refusal. It has no time limit, so the port must be open and the device must be reading.
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else
                ::poll(nullptr, 0, 5);
        }
    }

    // Reads for at most `limit` and returns true once `done` holds for the
    // transcript; false on timeout or hang-up.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = 20s)
    {
        auto deadline = Clock::now() + limit;
        // The transcript is tested before the deadline and the hang-up, so text that came just
        // before the device closed still counts. It reaches back to the opening of the port, so
        // text seen earlier returns at once.
        while (!done(text_)) {
            if (Clock::now() >= deadline || hungUp_)
                return false;
            // Short slices let the deadline be noticed at most about 50 ms late.
            ReadSome(50);
        }
        return true;
    }
    bool ReadUntil(const std::string& needle, std::chrono::milliseconds limit = 20s)
    {
        return ReadUntil([&](const std::string& t) { return t.find(needle) != std::string::npos; },
                         limit);
    }
    // Reads whatever arrives within `ms`.
    void ReadFor(std::chrono::milliseconds ms)
    {
        auto deadline = Clock::now() + ms;
        while (Clock::now() < deadline && !hungUp_)
            ReadSome(20);
    }

    const std::string& Text() const { return text_; }
    bool HungUp() const { return hungUp_; }

private:
    void ReadSome(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        // poll also reports a hang-up when there is nothing to read; the read below then tells the
        // two apart.
        if (::poll(&p, 1, ms) <= 0)
            return;
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0)
            text_.append(buffer, size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            hungUp_ = true;  // the device closed its end
    }

    int fd_ = -1;
    std::string text_;
    bool hungUp_ = false;
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Sets up real parts around each test: a TFTP server with two images, a directory of the test's
// own and options that point the device to both. A test adjusts options_ and then calls
// StartDevice(), so the device starts with its final settings.
class DevsimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 600000 bytes pass the progress marks at 256 and 512 KiB (262144 and 524288) but not the
        // one at 768; 70000 bytes pass none.
        one_ = Image(600000, 1);
        two_ = Image(70000, 2);
        TinyTftpServer::Settings files;
        files.files = {{"1.dat", one_}, {"2.dat", two_}};
        // The server gets its own copy of the images, so one_ and two_ stay here for comparison.
        // It has to exist before its port can be asked for.
        server_ = std::make_unique<TinyTftpServer>(files);
        options_.tftpPort = server_->Port();
        options_.timing = DeviceTiming::Fast();
        // Process id and test name keep tests that run at the same time apart. The name of a
        // parameterized test contains a slash, so the path can be two levels deep.
        dir_ = std::filesystem::temp_directory_path() /
               ("devsim_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // The device goes first, so it no longer uses the directory, or the server, when they are
        // removed.
        device_.reset();
        std::filesystem::remove_all(dir_);
    }

    Device& StartDevice()
    {
        device_ = std::make_unique<Device>(options_);
        device_->Start();
        return *device_;
    }

    // A missing file reads as an empty string, which then fails the comparison with the expected
    // bytes.
    static std::string ReadFile(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The device works in the background, so its list is polled. It may hold more than `count`
    // entries on return; tests that need an exact number check it afterwards.
    bool WaitForFetched(size_t count, std::chrono::milliseconds limit = 20s)
    {
        auto deadline = Clock::now() + limit;
        while (device_->Fetched().size() < count) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string one_, two_;
    std::unique_ptr<TinyTftpServer> server_;
    DeviceOptions options_;
    std::unique_ptr<Device> device_;
    std::filesystem::path dir_;
};

TEST_F(DevsimTest, whole_script_sent_back_to_back_fetches_both_images_and_records_every_byte)
{
    options_.recordPath = (dir_ / "record.bin").string();
    options_.fetchedDir = (dir_ / "fetched").string();
    // With these set, the device compares what it fetched with the same images the server holds.
    options_.expected = {{"1.dat", one_}, {"2.dat", two_}};
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    ASSERT_TRUE(tool.IsOpen());

    tool.Send(FirstHalf("127.0.0.1"));
    ASSERT_TRUE(tool.ReadUntil(kSuccess)) << tool.Text();
    // Lines 4.4 and 4.5 arrive together: the device loads once.
    EXPECT_TRUE(Contains(tool.Text(), "Busy")) << tool.Text();
    // The console echoes the user name but not the password.
    EXPECT_TRUE(Contains(tool.Text(), "tovel\r\nPassword: \r\n\r\nWelcome"));
    EXPECT_FALSE(Contains(tool.Text(), "Password: tovel"));

    tool.Send(SecondHalf("127.0.0.1"));
    ASSERT_TRUE(WaitForFetched(2));
    // The first success text is already in the transcript, so a plain search would return at once.
    // The first and last positions differ only when a second one has been printed, after the
    // second image.
    ASSERT_TRUE(tool.ReadUntil([](const std::string& t) {
        return std::count(t.begin(), t.end(), 'F') && t.rfind(kSuccess) != t.find(kSuccess);
    })) << tool.Text();

    const std::string sent = FirstHalf("127.0.0.1") + SecondHalf("127.0.0.1");
    EXPECT_EQ(device.Received(), sent);
    // The file is read while the device is still running, so received bytes have to be written out
    // as they come.
    EXPECT_EQ(ReadFile(options_.recordPath), sent);

    auto fetched = device.Fetched();
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0].name, "1.dat");
    // Compared inside EXPECT_TRUE, so a failure does not print 600000 bytes of noise.
    EXPECT_TRUE(fetched[0].data == one_);
    EXPECT_EQ(fetched[1].name, "2.dat");
    EXPECT_TRUE(fetched[1].data == two_);
    EXPECT_TRUE(ReadFile(dir_ / "fetched" / "1.dat") == one_);
    EXPECT_TRUE(ReadFile(dir_ / "fetched" / "2.dat") == two_);
    // One request for each image: the repeated load line in the first half must not have reached
    // the server.
    EXPECT_EQ(server_->Requests().size(), 2u);

    const std::string& t = tool.Text();
    EXPECT_TRUE(Contains(t, "  256 KiB received\r\n  512 KiB received\r\n")) << t;
    EXPECT_TRUE(Contains(t, "^C\r\nOBL> "));
    EXPECT_TRUE(Contains(t, "About to initialize [format] FLASH image system - continue (y/n)?"));
    EXPECT_TRUE(Contains(t, "first start, no login required"));
    EXPECT_FALSE(Contains(t, "Illegal command")) << t;
    EXPECT_FALSE(Contains(t, "Unknown command")) << t;
}

TEST_F(DevsimTest, ctrl_c_during_the_countdown_drops_into_the_boot_loader)
{
    // Five seconds leave the test ample time to see the countdown text and answer it.
    options_.timing.countdownMs = 5000;
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    tool.Send(Line("tovel") + Line("tovel") + Line("system reboot"));
    ASSERT_TRUE(tool.ReadUntil("enter ^C to abort")) << tool.Text();
    // The CR after the ^C is an empty line to the boot loader, which is why the prompt is expected
    // twice.
    tool.Send(std::string("\x03\r", 2));
    ASSERT_TRUE(tool.ReadUntil("^C\r\nOBL> \r\nOBL> ")) << tool.Text();
    tool.Send(Line("fis init"));
    ASSERT_TRUE(tool.ReadUntil("continue (y/n)? ")) << tool.Text();
    // Declining the question has to lead back to the prompt without formatting.
    tool.Send(Line("n"));
    EXPECT_TRUE(tool.ReadUntil("** Aborted\r\nOBL> ")) << tool.Text();
}

TEST_F(DevsimTest, reboot_without_ctrl_c_boots_the_system_to_its_login)
{
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    tool.Send(Line("tovel") + Line("tovel") + Line("system reboot"));
    ASSERT_TRUE(tool.ReadUntil("Starting the Orbeline services")) << tool.Text();
    // The transcript already holds the login prompt from the start, so the last one is searched
    // for and must come after the boot messages.
    ASSERT_TRUE(tool.ReadUntil([](const std::string& t) {
        return t.rfind("Orbeline login: ") > t.find("Starting the Orbeline services");
    })) << tool.Text();
    EXPECT_FALSE(Contains(tool.Text(), "OBL> \r\n"));
}

TEST_F(DevsimTest, wrong_password_is_refused_and_nothing_is_fetched)
{
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    tool.Send(Line("tovel") + Line("secret") + Line("firmware load 127.0.0.1 1.dat"));
    ASSERT_TRUE(tool.ReadUntil("Login incorrect")) << tool.Text();
    // The next line is taken as a user name, not as an order.
    ASSERT_TRUE(tool.ReadUntil("firmware load 127.0.0.1 1.dat\r\nPassword: ")) << tool.Text();
    // Gives a fetch started by mistake time to show up, both in the device's list and at the
    // server.
    tool.ReadFor(200ms);
    EXPECT_TRUE(device.Fetched().empty());
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DevsimTest, configured_login_is_the_one_accepted)
{
    options_.user = "admin";
    // The percent sign and the blank have to be taken literally, not as a format or as the end of
    // the word.
    options_.password = "p%ss word";
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    tool.Send(Line("admin") + Line("p%ss word"));
    EXPECT_TRUE(tool.ReadUntil("Orbeline> ")) << tool.Text();
}

struct FetchFailureRow {
    const char* name;
    const char* file;
    // If set, the device is told to expect other content for 1.dat than the server delivers, so
    // the transfer succeeds and the check after it fails.
    bool expectDifferent;
    const char* says;
};

class FetchFailure : public DevsimTest, public ::testing::WithParamInterface<FetchFailureRow> {};

TEST_P(FetchFailure, reports_the_failure_and_never_success)
{
    const auto& row = GetParam();
    if (row.expectDifferent)
        options_.expected = {{"1.dat", "another image"}};
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    tool.Send(Line("tovel") + Line("tovel") + Line(std::string("firmware load 127.0.0.1 ") + row.file));
    ASSERT_TRUE(tool.ReadUntil("Flash update failed.")) << tool.Text();
    EXPECT_TRUE(Contains(tool.Text(), row.says)) << tool.Text();
    EXPECT_FALSE(Contains(tool.Text(), kSuccess));
    // A failed fetch is listed as well, and there must be no second attempt.
    ASSERT_EQ(device.Fetched().size(), 1u);
}

// The server holds only 1.dat and 2.dat, so asking for 3.dat brings its error reply.
INSTANTIATE_TEST_SUITE_P(
    Rows, FetchFailure,
    ::testing::Values(FetchFailureRow{"missing_file", "3.dat", false, "TFTP error: File not found"},
                      FetchFailureRow{"image_other_than_expected", "1.dat", true, "Image check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Failure switches that change how the success text comes out.
struct SwitchRow {
    const char* name;
    // Runs before the device is started; `check` runs after the first half has been sent and
    // judges what comes back.
    std::function<void(DeviceOptions&)> set;
    std::function<void(ToolSide&, Device&)> check;
};

class Switches : public DevsimTest, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(Switches, switch_does_what_it_says)
{
    GetParam().set(options_);
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    tool.Send(FirstHalf("127.0.0.1"));
    GetParam().check(tool, device);
}

// Time between the first appearance of `first` and of `second`.
std::chrono::milliseconds Gap(ToolSide& tool, const std::string& first, const std::string& second)
{
    // EXPECT is used because ASSERT cannot leave a function that returns a value. If `first` was
    // read earlier, the time runs from this call and the gap comes out shorter.
    EXPECT_TRUE(tool.ReadUntil(first)) << tool.Text();
    auto at = Clock::now();
    EXPECT_TRUE(tool.ReadUntil(second)) << tool.Text();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Switches,
    ::testing::Values(
        SwitchRow{"fail_never_prints_success",
                  [](DeviceOptions& o) { o.fail = true; },
                  [](ToolSide& tool, Device& device) {
                      ASSERT_TRUE(tool.ReadUntil("Flash update failed.")) << tool.Text();
                      // Waits a little longer, since a success text could still follow the
                      // failure.
                      tool.ReadFor(300ms);
                      EXPECT_FALSE(Contains(tool.Text(), kSuccess));
                      EXPECT_EQ(device.Fetched().size(), 1u);
                  }},
        SwitchRow{"wrong_case_prints_the_text_in_other_case",
                  [](DeviceOptions& o) { o.wrongCase = true; },
                  [](ToolSide& tool, Device&) {
                      ASSERT_TRUE(tool.ReadUntil("flash update succeeded.\r\n")) << tool.Text();
                      // The search is case-sensitive, so only the usual spelling would trip it.
                      EXPECT_FALSE(Contains(tool.Text(), kSuccess));
                  }},
        SwitchRow{"split_writes_the_text_in_two_parts_with_a_pause",
                  [](DeviceOptions& o) {
                      o.split = true;
                      o.timing.splitPauseMs = 1500;
                  },
                  [](ToolSide& tool, Device&) {
                      // The pause is 1500 ms, but the test may notice the first part late, which
                      // shortens the measured gap. Less than half is asked for, so a busy machine
                      // does not fail the test.
                      EXPECT_GE(Gap(tool, "Flash update ", kSuccess), 700ms);
                      EXPECT_TRUE(Contains(tool.Text(), kSuccess + "\r\n"));
                  }},
        SwitchRow{"success_delay_holds_the_text_back",
                  [](DeviceOptions& o) { o.successDelayMs = 1500; },
                  [](ToolSide& tool, Device&) {
                      // Again a loose lower bound for a delay of 1500 ms. It also shows that the
                      // verification line is not held back with the success text.
                      EXPECT_GE(Gap(tool, "Verifying flash ... done", kSuccess), 700ms);
                  }},
        SwitchRow{"hangup_after_login_closes_the_port_after_the_welcome",
                  [](DeviceOptions& o) { o.hangupAfterLogin = true; },
                  [](ToolSide& tool, Device& device) {
                      // Ends as soon as the hang-up is seen, not after the full 20 seconds.
                      EXPECT_FALSE(tool.ReadUntil(kSuccess));
                      EXPECT_TRUE(tool.HungUp());
                      EXPECT_TRUE(Contains(tool.Text(), "Welcome"));
                      EXPECT_TRUE(device.Finished());
                      EXPECT_TRUE(device.Fetched().empty());
                  }},
        SwitchRow{"hangup_after_ms_closes_the_port_mid_run",
                  [](DeviceOptions& o) {
                      o.hangupAfterMs = 300;
                      // Holds the success text back far beyond the 300 ms, so the hang-up has to
                      // come first.
                      o.successDelayMs = 5000;
                  },
                  [](ToolSide& tool, Device& device) {
                      auto start = Clock::now();
                      EXPECT_FALSE(tool.ReadUntil(kSuccess));
                      EXPECT_TRUE(tool.HungUp());
                      // The device counts from its first byte, which may have arrived before
                      // `start` was taken; hence 250 and not 300.
                      EXPECT_GE(Clock::now() - start, 250ms);
                      EXPECT_TRUE(device.Finished());
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevsimTest, flood_prints_log_lines_at_about_the_given_rate)
{
    options_.floodBytesPerSec = 20000;
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    // Taken before the first byte is sent, so the measured time covers the whole flood.
    auto start = Clock::now();
    tool.Send(Line("tovel"));
    tool.ReadFor(1500ms);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Only the log lines are counted, not echo or prompts. getline removes the line feed, which
    // the + 1 puts back.
    size_t flood = 0;
    std::istringstream lines(tool.Text());
    for (std::string l; std::getline(lines, l);)
        if (Contains(l, "eth0: rx queue 0"))
            flood += l.size() + 1;
    // Generous bounds: the rate is kept from the first byte received on.
    EXPECT_GE(flood, size_t(20000 * 1.5 * 0.5));
    // For 1.5 seconds the bounds are 15000 and 50000 bytes around a nominal 30000. The upper one
    // uses the measured time, as a slow machine may read for longer than asked.
    EXPECT_LE(flood, size_t(20000 * (seconds + 1.0)));
}

// Opens the port as an unprivileged user (an exclusive mark binds only
// those) in a child process; returns 0 or the errno of the open.
int OpenAsNobody(const std::string& port)
{
    // The child makes only system calls and leaves with _exit, so it runs no destructors and does
    // not touch the device, the server or the directory it shares with the parent.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: without root's user id the process could no longer change
        // it. 255 marks a failure here and 254 a child that did not exit normally, so neither
        // looks like EBUSY.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(255);
        int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

TEST_F(DevsimTest, port_opens_again_after_an_exclusive_user_has_closed_it)
{
    // Only root can switch to another user, and root itself would get past the exclusive mark.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to open the port as another user";
    Device& device = StartDevice();
    // Everybody may open the port now, so a refusal below comes from the exclusive mark and not
    // from the file's permissions.
    ASSERT_EQ(::chmod(device.PortName().c_str(), 0666), 0);
    {
        // Lives only in this block; its destructor closes the port and so ends the exclusive use.
        ToolSide first(device.PortName());
        ASSERT_TRUE(first.IsOpen());
        first.Send(Line("tovel") + Line("tovel"));
        ASSERT_TRUE(first.ReadUntil("Orbeline> "));
        ASSERT_EQ(OpenAsNobody(device.PortName()), EBUSY);  // the mark holds while in use
    }
    // A refused open leaves no trace, so only the device can have lifted it.
    int result = EBUSY;
    // The device needs a moment to notice the close, so the open is retried while it reports
    // EBUSY, for at most five seconds. Any other result ends the loop and is judged below.
    for (auto deadline = Clock::now() + 5s; result == EBUSY && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        result = OpenAsNobody(device.PortName());
    }
    EXPECT_EQ(result, 0);
    // The console kept its state: still logged in.
    ToolSide second(device.PortName());
    // An empty line makes a logged-in console print its prompt again; a console that had lost its
    // state would ask for a login.
    second.Send(Line(""));
    EXPECT_TRUE(second.ReadUntil("Orbeline> ")) << second.Text();
}

TEST_F(DevsimTest, what_is_printed_while_nobody_listens_does_not_reach_the_next_user)
{
    // Leaves time to close the port between the verification line and the success text.
    options_.successDelayMs = 300;
    Device& device = StartDevice();
    {
        ToolSide first(device.PortName());
        first.Send(FirstHalf("127.0.0.1"));
        ASSERT_TRUE(first.ReadUntil("Verifying flash")) << first.Text();
    }
    auto deadline = Clock::now() + 20s;
    // Printed() also holds what was printed with no listener. Waiting for the text there makes
    // sure it came out before the second user opens the port.
    while (!Contains(device.Printed(), kSuccess) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Contains(device.Printed(), kSuccess));
    ToolSide second(device.PortName());
    second.Send(Line(""));
    ASSERT_TRUE(second.ReadUntil("Orbeline> ")) << second.Text();
    // The prompt could arrive ahead of leftover output, so a little more is read before the text
    // is ruled out.
    second.ReadFor(100ms);
    EXPECT_FALSE(Contains(second.Text(), kSuccess)) << second.Text();
}

TEST_F(DevsimTest, port_is_raw_at_115200_so_cr_reaches_the_device_unchanged)
{
    Device& device = StartDevice();
    ToolSide tool(device.PortName());
    termios t{};
    ASSERT_EQ(::tcgetattr(tool.Fd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    // With line editing off, output reaches the tool without waiting for a line end. With echo
    // off, what the device prints is not sent back to it as input.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    tool.Send(std::string("\x03\r\n", 3));
    tool.ReadFor(200ms);
    // Output translation on the port would, for example, turn the LF into CR LF, so receiving
    // exactly these three bytes shows that none is applied.
    EXPECT_EQ(device.Received(), std::string("\x03\r\n", 3));
}

}  // namespace
}  // namespace orb::devsim
