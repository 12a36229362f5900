// Whole update runs in the window, headless, against the simulated device on
// a pseudo-terminal and the window's own TFTP server on loopback. The
// script's waits are shortened; the long wait before the success test waits
// for the device instead, with a bound.
#include "platform/Sha256.h"
#include "app/qt/QtUiLoop.h"
#include "app/Unit2.h"
#include "app/qt/tests/QtTestSupport.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "platform/tests/ThreadMakers.h"
#include "serial/Comm.h"
#include "serial/tests/Pty.h"
#include "station/Texts.h"
#include "tftp/IdTrivialFTPServer.h"
#include "tftp/tests/AbandoningPeer.h"
#include "tools/devsim/Device.h"
#include "update/TransferLedger.h"
#include "update/UpdateScript.h"
#include "update/tests/ExpectedScript.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using orb::devsim::Device;
using orb::devsim::DeviceOptions;
using orb::devsim::DeviceTiming;

namespace {

using orb::update::test::ExpectedFirstHalf;
using orb::update::test::ExpectedSecondHalf;
using orb::update::test::RandomImage;

// A working directory of its own holding the two images, for one test.
class ImageDirectory {
public:
    ImageDirectory()
    {
        dir_ = fs::temp_directory_path() / ("orb-update-" + std::to_string(getpid()) + "-" +
                                            std::to_string(counter_++));
        fs::create_directories(dir_);
        previous_ = fs::current_path();
        fs::current_path(dir_);
        images["1.dat"] = RandomImage(70000, 1);
        images["2.dat"] = RandomImage(33000, 2);
        Restore();
    }
    // Both images as made, for a case after one that changed them.
    void Restore() const
    {
        for (const auto& [name, data] : images) {
            std::error_code gone;
            fs::remove_all(dir_ / name, gone);
            std::ofstream(dir_ / name, std::ios::binary) << data;
        }
    }
    ~ImageDirectory()
    {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::map<std::string, std::string> images;
    const fs::path& Path() const { return dir_; }

private:
    static inline int counter_ = 0;
    fs::path dir_;
    fs::path previous_;
};

// The box's text without its last line when that names the run's log.
std::string WithoutLogLine(const std::string& text, std::string* logPath = nullptr)
{
    const std::size_t at = text.rfind("\nLog: ");
    if (at == std::string::npos)
        return text;
    if (logPath)
        *logPath = text.substr(at + 6);
    return text.substr(0, at);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// While it exists, the whole process acts as "nobody" (effective ids and
// groups), so that the checks that root passes apply; as root only.
class ActingAsNobody {
public:
    static constexpr uid_t kNobody = 65534;
    static bool Possible() { return geteuid() == 0; }

    ActingAsNobody()
    {
        groups_.resize(std::size_t(getgroups(0, nullptr)));
        getgroups(int(groups_.size()), groups_.data());
        EXPECT_EQ(setgroups(0, nullptr), 0);
        EXPECT_EQ(setegid(kNobody), 0);
        EXPECT_EQ(seteuid(kNobody), 0);
    }
    ~ActingAsNobody()
    {
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
        EXPECT_EQ(setgroups(groups_.size(), groups_.data()), 0);
    }

private:
    std::vector<gid_t> groups_;
};

// Another program holding the port the way serial programs do (an
// exclusive lock on the device), from a child process, until destroyed.
class PortHolder {
public:
    explicit PortHolder(const std::string& port)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        child_ = fork();
        if (child_ == 0) {
            const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char answer = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char answer = 'n';
        EXPECT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        EXPECT_EQ(answer, 'y') << "the child could not lock " << port;
    }
    ~PortHolder()
    {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }

private:
    pid_t child_ = -1;
};

class UpdateRun : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetUpdateSleep(nullptr);
        form.reset();
        if (device)
            device->Stop();
    }

    // The device, with `adjust` applied to its options, and the window
    // pointed at it and at loopback.
    void Prepare(const std::function<void(DeviceOptions&)>& adjust = nullptr)
    {
        sources = Sources({}, {"127.0.0.1"});
        DeviceOptions options;
        options.timing = DeviceTiming::Fast();
        options.tftpPort = std::uint16_t(sources.tftpPort);
        options.expected = images.images;
        // On a real pair (the virtual machine rig) the device sits at the
        // far end of the cable and the window opens the near one.
        const auto [tested, peer] = Pty::RealPair();
        options.tty = peer;
        if (adjust)
            adjust(options);
        device = std::make_unique<Device>(options);
        device->Start();
        form = std::make_unique<TForm1>(sources);
        windowPort = tested.empty() ? device->PortName() : tested;
        form->ComboBox1->setEditText(QString::fromStdString(windowPort));
        connect(form->ProgressBar1, [this](int value) { progress.push_back(value); });
        SetUpdateSleep([this](std::uint32_t ms) { FastSleep(ms); });
    }

    template <class F>
    void connect(QProgressBar* bar, F f)
    {
        QObject::connect(bar, &QProgressBar::valueChanged, f);
    }

    // The long wait before the success test ends when the window holds the
    // device's last word on the first image, however long a busy machine
    // takes to carry it there; the others are cut to a tenth of a percent.
    void FastSleep(std::uint32_t ms)
    {
        if (ms == 80000) {
            if (duringLongWait)
                duringLongWait();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWaitLimitMs);
            while (std::chrono::steady_clock::now() < limit && !DeviceDoneWithFirstImage())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (DeviceDoneWithFirstImage()) {
                const auto carried = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::chrono::steady_clock::now() < carried && !WindowHasDevicesLastWord())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        if (ms == 160000) {
            // The last wait: the device's fetch of 2.dat ends within it, as
            // with the real wait.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWaitLimitMs);
            while (std::chrono::steady_clock::now() < limit && !SecondImageEnded())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 1000 + 1));
    }

    // Any thread: the window's record of this run has the end of a 2.dat
    // transfer of the second half.
    bool SecondImageEnded() const
    {
        const auto fate = transfers->Fate("2.dat", orb::update::TRunPhase::rpSecondHalf);
        return fate.requested && fate.result != orb::update::TTransferResult::trRunning;
    }

    static bool HasLastWordOnFirstImage(const std::string& console)
    {
        return console.find("Flash update succeeded.") != std::string::npos ||
               console.find("FLASH UPDATE SUCCEEDED.") != std::string::npos ||
               console.find("failed") != std::string::npos;
    }

    bool DeviceDoneWithFirstImage() const { return HasLastWordOnFirstImage(device->Printed()); }

    // The run's thread: the window's transcript, as the success test reads
    // it, holds that word too.
    bool WindowHasDevicesLastWord()
    {
        bool has = false;
        orb::ui::Synchronize([&] { has = HasLastWordOnFirstImage(form->ConsoleTranscript().toLatin1().toStdString()); });
        return has;
    }

    bool Idle() const { return form->Button1->isEnabled() && !form->Comm1->Enabled(); }

    // What the device received before a marker the test writes now through
    // the window's port: bytes on a line arrive in order, so once the marker
    // is there, everything sent before it is too.
    std::string ReceivedBeforeMarker()
    {
        const std::string marker = "\x7f<marker>";
        const int fd = ::open(windowPort.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << windowPort;
        if (fd < 0)
            return device->Received();
        EXPECT_EQ(::write(fd, marker.data(), marker.size()), ssize_t(marker.size()));
        const auto marked = [&] {
            const std::string got = device->Received();
            return got.size() >= marker.size() && got.compare(got.size() - marker.size(), marker.size(), marker) == 0;
        };
        EXPECT_TRUE(RunLoopUntil(marked, 10000)) << device->Received();
        ::close(fd);
        const std::string got = device->Received();
        return got.substr(0, got.size() >= marker.size() ? got.size() - marker.size() : 0);
    }

    void Start()
    {
        form->Button1->click();
        transfers = form->RunTransfers();
        for (QWidget* input : Inputs())
            EXPECT_FALSE(input->isEnabled());
        EXPECT_TRUE(form->CheckBox1->isEnabled());
    }

    std::vector<QWidget*> Inputs() const
    {
        return {form->Button1, form->Button2, form->ComboBox1, form->ComboBox2, form->Edit1, form->Edit2};
    }

    // Exactly one message box was shown, and it was this one; its last
    // line names the run's log, which exists.
    void ExpectOneBox(const std::string& text, const std::string& caption, TMessageIcon icon)
    {
        ASSERT_EQ(captured.boxes.size(), 1u);
        std::string log;
        EXPECT_EQ(WithoutLogLine(captured.boxes[0].text, &log), text);
        EXPECT_TRUE(fs::is_regular_file(log)) << captured.boxes[0].text;
        EXPECT_EQ(captured.boxes[0].caption, caption);
        EXPECT_EQ(captured.boxes[0].icon, icon);
    }

    void ExpectIdleAndClosed()
    {
        for (QWidget* input : Inputs())
            EXPECT_TRUE(input->isEnabled());
        EXPECT_FALSE(form->Comm1->Enabled());
    }

    QtUiLoop uiLoop;
    ImageDirectory images;
    CapturedBoxes captured;
    TStartupSources sources;
    std::unique_ptr<Device> device;
    std::string windowPort;  // the port the window opens (the device's end of the line)
    std::unique_ptr<TForm1> form;
    std::vector<int> progress;
    int longWaitLimitMs = 20000;
    // Runs on the worker at the start of the long wait, before the device
    // is waited for.
    std::function<void()> duringLongWait;
    std::shared_ptr<orb::update::TTransferLedger> transfers;
};

TEST_F(UpdateRun, a_successful_run_sends_the_whole_script_and_the_device_gets_both_images)
{
    Prepare();
    // The window's title tells the step and the time left, where the
    // taskbar shows it, without the console pane.
    std::vector<std::string> titles;
    QObject::connect(form.get(), &QWidget::windowTitleChanged,
                     [&](const QString& title) { titles.push_back(title.toStdString()); });
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    for (const char* title : {"Orbeline Update Tool 100623 - step 1 of 13, 7:20 left",
                              "Orbeline Update Tool 100623 - step 6 of 13, 5:59 left",
                              "Orbeline Update Tool 100623 - step 13 of 13, 2:40 left"})
        EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
    EXPECT_EQ(form->windowTitle().toStdString(), "Orbeline Update Tool 100623");

    ExpectOneBox("Operation complete!", "Infomation", TMessageIcon::miInformation);
    EXPECT_EQ(progress, (std::vector<int>{10, 20, 30, 40, 70, 80, 100}));
    ExpectIdleAndClosed();
    EXPECT_EQ(device->Received(), ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1"));
    EXPECT_NE(form->ConsoleTranscript().indexOf("Flash update succeeded."), -1);

    // The device fetches 2.dat on its own time; the server outlives the run.
    const auto fetched = [&](const std::string& name) {
        for (const auto& image : device->Fetched())
            if (image.name == name)
                return true;
        return false;
    };
    ASSERT_TRUE(RunLoopUntil([&] { return fetched("2.dat"); }, 30000));
    ASSERT_TRUE(fetched("1.dat"));
    for (const auto& image : device->Fetched()) {
        EXPECT_TRUE(image.ok) << image.name << ": " << image.error;
        EXPECT_EQ(image.data, images.images[image.name]) << image.name;
    }
}

TEST_F(UpdateRun, a_success_text_in_two_pieces_still_counts)
{
    Prepare([](DeviceOptions& o) { o.split = true; });
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    ExpectOneBox("Operation complete!", "Infomation", TMessageIcon::miInformation);
}

TEST_F(UpdateRun, without_the_exact_success_text_in_time_the_run_fails_and_sends_nothing_more)
{
    const std::string noText = "The device received \"1.dat\" but did not report \"Flash update succeeded.\".";
    const auto unreachable = [](DeviceOptions& o) { o.tftpPort = 9; };
    using tftptest::AbandoningPeer;
    // The device's fetch of 1.dat played by the test (the device's own goes
    // nowhere): two blocks taken, then abandoned `how`.
    const auto abandoned = [this](AbandoningPeer::How how) {
        return [this, how] {
            AbandoningPeer peer("127.0.0.1");
            EXPECT_EQ(peer.Run(sources.tftpPort, "1.dat", 2, how, 0, "cancelled by the test"), "");
            // The report of the transfer's end reaches the window's record.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < limit &&
                   transfers->Fate("1.dat", orb::update::TRunPhase::rpFirstHalf).result ==
                       orb::update::TTransferResult::trRunning)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
    };
    const struct {
        const char* name;
        std::function<void(DeviceOptions&)> adjust;
        std::string reason;
        std::function<void()> prepareFetch = nullptr;  // after Prepare; may be empty
        std::string transferLogged = {};               // in the run log's TFTP line; empty: not looked at
        std::string password = {};                     // empty: the layout's
        const char* user = nullptr;                    // null: the layout's
    } rows[] = {
        {"device never succeeds", [](DeviceOptions& o) { o.fail = true; }, noText},
        {"text in other letter case", [](DeviceOptions& o) { o.wrongCase = true; }, noText},
        // Long after the run has ended, however slowly it goes.
        {"text only after the wait", [](DeviceOptions& o) { o.successDelayMs = 600000; }, noText},
        // A device that never asked says what its console said last.
        {"device cannot reach the tool", unreachable,
         "The device never asked for \"1.dat\".\nThe console's last line: \"Busy: a firmware load is in progress\""},
        {"an empty user name", nullptr,
         "The device never asked for \"1.dat\".\nThe console's last line: \"Login incorrect\"", nullptr, {}, {}, ""},
        {"fetch aborted with a TFTP error", unreachable,
         "The device asked for \"1.dat\", but the transfer failed: the peer sent TFTP error 0 \"cancelled by the "
         "test\".",
         [&] { duringLongWait = abandoned(AbandoningPeer::How::SendError); },
         "70000 bytes: failed (the peer sent TFTP error 0 \"cancelled by the test\")\n"},
        // What a peer says is quoted; the password in it is not.
        {"a peer's error that quotes the password",
         [](DeviceOptions& o) {
             o.tftpPort = 9;
             o.password = "cancelled";
         },
         "The device asked for \"1.dat\", but the transfer failed: the peer sent TFTP error 0 \"******** by the "
         "test\".",
         [&] { duringLongWait = abandoned(AbandoningPeer::How::SendError); },
         "70000 bytes: failed (the peer sent TFTP error 0 \"******** by the test\")\n", "cancelled"},
        {"fetch falls silent", unreachable,
         "The device asked for \"1.dat\", but the transfer failed: no answer for 1 s.",
         [&] {
             form->IdTrivialFTPServer1->TransferTimings = {
                 .FirstResendMs = 100, .MaxResendMs = 400, .GiveUpMs = 1000, .DallyMs = 300, .RepeatFloorMs = 20};
             duringLongWait = abandoned(AbandoningPeer::How::FallSilent);
         },
         "70000 bytes: failed (no answer for 1 s)\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        captured.boxes.clear();
        progress.clear();
        longWaitLimitMs = 1500;
        duringLongWait = nullptr;
        Prepare(row.adjust);
        if (row.prepareFetch)
            row.prepareFetch();
        if (!row.password.empty())
            form->Edit2->setText(QString::fromStdString(row.password));
        if (row.user)
            form->Edit1->setText(QString::fromLatin1(row.user));
        form->ProgressBar1->setValue(55);
        progress.clear();
        Start();
        ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
        ExpectOneBox("Operation Failed!\n" + row.reason, "ERROR", TMessageIcon::miStop);
        if (!row.transferLogged.empty() && !captured.boxes.empty()) {
            std::string log;
            WithoutLogLine(captured.boxes[0].text, &log);
            EXPECT_NE(ReadFile(log).find(row.transferLogged), std::string::npos) << ReadFile(log);
            if (!row.password.empty()) {
                EXPECT_EQ(ReadFile(log).find(row.password), std::string::npos) << ReadFile(log);
            }
        }
        // Start sets the bar back to 0 (a bar left full by the last run would
        // say this one is done); a failed run leaves it there.
        EXPECT_EQ(progress, std::vector<int>{0});
        EXPECT_EQ(form->ProgressBar1->value(), 0);
        ExpectIdleAndClosed();
        EXPECT_EQ(device->Received(),
                  ExpectedFirstHalf("127.0.0.1", row.user ? row.user : "tovel",
                                    row.password.empty() ? "tovel" : row.password));
        form.reset();
        device->Stop();
    }
}

TEST_F(UpdateRun, a_port_that_does_not_open_is_named_with_the_system_reason_and_nothing_is_sent)
{
    const struct {
        const char* name;
        std::function<std::string(const std::string& port)> typed;  // from the device's port
        std::function<std::string(const std::string& port)> text;
        bool asNobody = false;  // root opens any device
        bool held = false;      // another program holds the port
    } rows[] = {
        {"missing", [](const std::string&) { return std::string("/dev/orbeline-no-such-port"); },
         [](const std::string&) {
             return std::string("Cannot open /dev/orbeline-no-such-port: No such file or directory.");
         }},
        {"trailing blank", [](const std::string& port) { return port + " "; },
         [](const std::string& port) {
             return "Cannot open " + port + " : No such file or directory. The name ends with a blank.";
         }},
        {"no permission", [](const std::string& port) { return port; },
         [](const std::string& port) {
             return "Cannot open " + port + ": Permission denied. Add your user to the dialout group.";
         },
         true},
        // Opens, but takes no serial settings.
        {"not a serial port", [](const std::string&) { return std::string("/dev/null"); },
         [](const std::string&) { return std::string("Cannot open /dev/null: it is not a serial port."); }},
        {"held by another program", [](const std::string& port) { return port; },
         [](const std::string& port) { return "Cannot open " + port + ": it is in use by another program."; },
         false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asNobody && !ActingAsNobody::Possible()) {
            std::cout << "[  SKIPPED ] " << row.name << ": needs root to act as another user\n";
            continue;
        }
        captured.boxes.clear();
        Prepare();
        const std::string port = device->PortName();
        form->ComboBox1->setEditText(QString::fromStdString(row.typed(port)));
        {
            std::unique_ptr<PortHolder> holder;
            if (row.held)
                holder = std::make_unique<PortHolder>(port);
            std::unique_ptr<ActingAsNobody> nobody;
            if (row.asNobody) {
                // The folder takes nobody's log as it would the operator's.
                fs::permissions(images.Path(), fs::perms::all);
                if (fs::exists(images.Path() / "logs"))
                    fs::permissions(images.Path() / "logs", fs::perms::all);
                nobody = std::make_unique<ActingAsNobody>();
            }
            Start();
            ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 20000));
        }
        ExpectOneBox(row.text(port), ApplicationTitle(), TMessageIcon::miStop);
        ExpectIdleAndClosed();
        EXPECT_EQ(ReceivedBeforeMarker(), "");
        form.reset();
        device->Stop();
    }
}

TEST_F(UpdateRun, a_failure_of_another_kind_in_the_worker_is_shown_and_frees_the_window)
{
    Prepare();
    // The longest line a user name makes, just handed to the port when the
    // first wait fails as an exhausted allocator would.
    const std::string user(orb::update::kMaxUserNameLength, 'u');
    form->Edit1->setText(QString::fromStdString(user));
    SetUpdateSleep([&](std::uint32_t) { throw std::bad_alloc(); });
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 20000));
    ExpectOneBox(std::bad_alloc().what(), ApplicationTitle(), TMessageIcon::miStop);
    ExpectIdleAndClosed();
    // The port's close would drop what had not left it: the line is let out
    // whole first.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device->Received().size() < user.size() + 1 && std::chrono::steady_clock::now() < limit)
        RunLoopUntil([] { return false; }, 5);
    EXPECT_EQ(device->Received(), user + "\r");
}

// The checks themselves are update/'s (their table is there); the window
// shows every problem they find, at once, in one box.
TEST_F(UpdateRun, every_problem_before_the_run_is_in_one_box_and_nothing_is_sent)
{
    Prepare();
    form->Edit1->setText(QString::fromStdString(std::string(127, 'u')));
    // Pasted with its line end.
    form->Edit2->setText("tovel\nreset");
    form->ComboBox2->setEditText("my-pc.local");
    fs::remove(images.Path() / "1.dat");
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 20000));
    const std::string folder = images.Path().string();
    ExpectOneBox("The user name has 127 bytes; at most 126 fit in a command line.\n"
                 "The password holds a control character (0x0A at byte 6 of 11), which would split or change its "
                 "command line.\n"
                 "The local IP address \"my-pc.local\" is not an IPv4 address (four numbers from 0 to 255 with "
                 "dots between, like 192.168.1.10).\n"
                 "The image file \"1.dat\" is not in " + folder + ".",
                 ApplicationTitle(), TMessageIcon::miStop);
    ExpectIdleAndClosed();
    EXPECT_EQ(ReceivedBeforeMarker(), "");
}

TEST_F(UpdateRun, an_address_that_is_not_this_pcs_is_warned_of_and_the_run_goes_on)
{
    longWaitLimitMs = 1500;
    Prepare([](DeviceOptions& o) { o.fail = true; });
    form->ComboBox2->setEditText("127.0.0.5");
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    ASSERT_EQ(captured.boxes.size(), 2u);
    EXPECT_EQ(captured.boxes[0].text,
              "The local IP address 127.0.0.5 is not one of this PC's (127.0.0.1): the device would fetch the "
              "images from a machine that does not serve them, and the run would fail after the whole wait.");
    EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miInformation);
    EXPECT_EQ(WithoutLogLine(captured.boxes[1].text).rfind("Operation Failed!", 0), 0u) << captured.boxes[1].text;
    EXPECT_EQ(device->Received(), ExpectedFirstHalf("127.0.0.5"));
}

TEST_F(UpdateRun, a_second_half_in_which_the_device_never_fetches_2_dat_fails_and_says_so)
{
    longWaitLimitMs = 1500;
    Prepare([](DeviceOptions& o) { o.skipSecondImage = true; });
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    ExpectOneBox("Operation Failed!\nThe device never asked for \"2.dat\".", "ERROR", TMessageIcon::miStop);
    EXPECT_EQ(device->Received(), ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1"));
    ExpectIdleAndClosed();
}

TEST_F(UpdateRun, the_log_of_a_run_holds_inputs_lines_console_transfers_and_outcome)
{
    Prepare([](DeviceOptions& o) { o.password = "s3cret"; });
    form->Edit2->setText("s3cret");
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    ASSERT_EQ(captured.boxes.size(), 1u);
    std::string path;
    EXPECT_EQ(WithoutLogLine(captured.boxes[0].text, &path), "Operation complete!");
    ASSERT_EQ(fs::path(path).parent_path(), images.Path() / "logs");
    const std::string log = ReadFile(path);
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    const std::string port = form->ComboBox1->currentText().toStdString();
    // The served bytes' digests, read from the files the server sent.
    const std::string sha1 = orb::Sha256Hex(ReadFile((images.Path() / "1.dat").string()));
    const std::string sha2 = orb::Sha256Hex(ReadFile((images.Path() / "2.dat").string()));
    // The run's own entries in order; the transfers in order among
    // themselves. A transfer's entry is written by the log's writer thread,
    // so it may land a moment after console text that came meanwhile.
    const auto inOrder = [&](std::initializer_list<std::string> pieces) {
        std::size_t at = 0;
        for (const std::string& piece : pieces) {
            const std::size_t found = log.find(piece, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << log;
            if (found == std::string::npos)
                return;
            at = found;
        }
    };
    inOrder({
        "input   port " + port + "\n",
        "input   password not logged\n",
        "input   local IP address 127.0.0.1\n",
        "input   images in " + images.Path().string() + ": 1.dat 70000 bytes 2.dat 33000 bytes\n",
        "image   at Start 1.dat 70000 bytes, SHA-256 " + sha1 + "\n",
        "image   at Start 2.dat 33000 bytes, SHA-256 " + sha2 + "\n",
        "sent    step 1/13 (log in: user name): tovel\n",
        "sent    step 2/13 (log in: password): ********\n",
        "sent    step 5/13 (load and flash 1.dat): system firmware load 127.0.0.1 1.dat\n",
        "device  Flash update succeeded.",
        "sent    step 13/13 (load and flash 2.dat): firmware load 127.0.0.1 2.dat\n",
        "outcome complete after step 13/13: Operation complete!\n",
    });
    inOrder({"tftp    1.dat to 127.0.0.1:", "70000 bytes: delivered, SHA-256 " + sha1 + "\n",
                 "tftp    2.dat to 127.0.0.1:", "33000 bytes: delivered, SHA-256 " + sha2 + "\n"});
    // 1.dat was in before the script went on to its second half.
    EXPECT_LT(log.find("70000 bytes: delivered"), log.find("sent    step 13/13")) << log;
    // The pane's first lines say the same, ahead of the device's text.
    EXPECT_TRUE(form->ConsoleTranscript().startsWith(QString::fromStdString(
        "Start checked 1.dat 70000 bytes, SHA-256 " + sha1 + "\nStart checked 2.dat 33000 bytes, SHA-256 " + sha2 +
        "\n")))
        << form->ConsoleTranscript().left(300).toStdString();
}

TEST_F(UpdateRun, a_real_client_gets_only_the_two_images_and_each_refusal_is_shown_and_logged)
{
    // busybox's tftp (the virtual machine's) takes other options.
    if (std::system("tftp -V 2>&1 | grep -q tftp-hpa") != 0)
        GTEST_SKIP() << "needs tftp-hpa's client (tftp)";
    Prepare();
    std::ofstream(images.Path() / "private.txt") << "not for the network";
    const fs::path client = images.Path() / "client";
    fs::create_directories(client);
    std::ofstream(client / "upload.txt") << "export PATH=/tmp/evil:$PATH";
    // From the worker, at the start of the long wait: the UI thread is free
    // to answer, as it is when another host asks mid-run.
    duringLongWait = [&] {
        const std::string tftp = "cd " + client.string() + " && timeout 60 tftp -m binary 127.0.0.1 " +
                                 std::to_string(sources.tftpPort) + " -c ";
        for (const std::string command : {"get 1.dat got1.dat >get1.out 2>&1", "get 2.dat got2.dat >get2.out 2>&1",
                                          "get private.txt private.txt >private.out 2>&1",
                                          "put upload.txt .bashrc >put.out 2>&1"})
            (void)!std::system((tftp + command).c_str());
    };
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));

    EXPECT_EQ(ReadFile(client / "got1.dat"), images.images.at("1.dat"));
    EXPECT_EQ(ReadFile(client / "got2.dat"), images.images.at("2.dat"));
    EXPECT_NE(ReadFile(client / "private.out").find("Error code 2: Access to private.txt denied"), std::string::npos)
        << ReadFile(client / "private.out");
    EXPECT_EQ(ReadFile(client / "private.txt").find("not for the network"), std::string::npos);
    EXPECT_NE(ReadFile(client / "put.out").find("Error code 2: Access to .bashrc denied"), std::string::npos)
        << ReadFile(client / "put.out");
    EXPECT_FALSE(fs::exists(images.Path() / ".bashrc"));
    EXPECT_EQ(ReadFile(images.Path() / "1.dat"), images.images.at("1.dat"));

    // In the pane, which was never shown, and in the run's log.
    const std::string pane = form->ConsoleTranscript().toLatin1().toStdString();
    ASSERT_FALSE(captured.boxes.empty());
    std::string path;
    WithoutLogLine(captured.boxes.back().text, &path);
    const std::string log = ReadFile(path);
    for (const std::string line :
         {"127.0.0.1 asked to read private.txt: refused", "127.0.0.1 asked to write .bashrc: refused"}) {
        EXPECT_NE(pane.find("\n" + line + "\n"), std::string::npos) << pane;
        EXPECT_NE(log.find("note    TFTP: " + line + "\n"), std::string::npos) << log;
    }
}

TEST_F(UpdateRun, a_folder_that_takes_no_log_is_named_once_and_the_update_goes_on)
{
    const bool nobody = ActingAsNobody::Possible();
    Prepare();
    // Read-only for the user running the tool; root writes anywhere, so the
    // run acts as nobody, who may still read the images and the port.
    fs::permissions(images.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    if (nobody)
        chmod(device->PortName().c_str(), 0666);
    else
        fs::permissions(images.Path(), fs::perms::owner_write, fs::perm_options::remove);
    {
        std::unique_ptr<ActingAsNobody> acting;
        if (nobody)
            acting = std::make_unique<ActingAsNobody>();
        Start();
        ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    }
    fs::permissions(images.Path(), fs::perms::owner_all);
    ASSERT_EQ(captured.boxes.size(), 2u);
    EXPECT_EQ(captured.boxes[0].text, "No log is being written for this run: Cannot make the folder " +
                                          images.Path().string() + "/logs: Permission denied.");
    EXPECT_EQ(captured.boxes[1].text, "Operation complete!");
    EXPECT_FALSE(fs::exists(images.Path() / "logs"));
}

TEST_F(UpdateRun, closing_mid_run_asks_to_stop_and_a_confirmed_stop_ends_before_the_next_line_a_declined_one_changes_nothing)
{
    const struct {
        const char* name;
        int answer;
    } rows[] = {{"declined", kMessageBoxNo}, {"confirmed", kMessageBoxYes}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        captured.boxes.clear();
        captured.answer = row.answer;
        // The worker stays in the long wait until the window has been closed.
        std::atomic<bool> closed{false};
        duringLongWait = [&] {
            while (!closed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        Prepare();
        form->show();
        Start();
        ASSERT_TRUE(RunLoopUntil([&] {
            return device->Received().find("system firmware load 127.0.0.1 1.dat\r") != std::string::npos;
        }));
        form->close();
        closed = true;
        ASSERT_GE(captured.boxes.size(), 1u);
        EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miQuestion);
        EXPECT_NE(captured.boxes[0].text.find("unable to start"), std::string::npos) << captured.boxes[0].text;
        EXPECT_TRUE(form->isVisible());
        ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
        ASSERT_EQ(captured.boxes.size(), 2u);
        std::string log;
        const std::string box = WithoutLogLine(captured.boxes[1].text, &log);
        std::string text = ReadFile(log);
        text.erase(text.find_last_not_of('\n') + 1);
        const std::string lastLine = text.substr(text.rfind('\n') + 1);
        if (row.answer == kMessageBoxYes) {
            EXPECT_EQ(box, "Stopped by the operator.\nStopped before step 6 of 13; nothing more was sent.");
            EXPECT_EQ(device->Received(), ExpectedFirstHalf("127.0.0.1"));
            EXPECT_NE(lastLine.find("stopped after step 5/13: Stopped by the operator."), std::string::npos)
                << lastLine;
            // Closed as asked, once the box has been seen.
            EXPECT_TRUE(RunLoopUntil([&] { return !form->isVisible(); }, 10000));
        } else {
            EXPECT_EQ(box, "Operation complete!");
            EXPECT_EQ(device->Received(), ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1"));
            EXPECT_NE(text.find("complete after step 13/13"), std::string::npos) << text;
            EXPECT_EQ(text.find("stopped"), std::string::npos) << text;
            EXPECT_TRUE(form->isVisible());
        }
        ExpectIdleAndClosed();
        form.reset();
        device->Stop();
    }
}

TEST_F(UpdateRun, the_window_refuses_to_close_during_a_run_and_a_destroyed_window_ends_the_worker_quietly)
{
    Prepare();
    // The run is still in its long wait when the window goes: the wait lasts
    // until then.
    const auto gone = std::make_shared<std::atomic<bool>>(false);
    SetUpdateSleep([gone](std::uint32_t ms) {
        if (ms != 80000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!*gone && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    orb::test::FirstThreadEnd worker;  // Start's thread is the first
    Start();
    form->show();
    form->close();  // and the operator answers No
    EXPECT_TRUE(form->isVisible());
    // Gone mid-run, as when the program is made to end: the worker must not
    // touch the window or its port afterwards.
    ASSERT_TRUE(RunLoopUntil([&] { return device->Received().find("system firmware load 127.0.0.1 1.dat\r") != std::string::npos; }));
    const std::string sentBefore = device->Received();
    form.reset();
    *gone = true;
    ASSERT_TRUE(RunLoopUntil([&] { return worker.Ended(); }));
    // Only the question whether to stop.
    ASSERT_EQ(captured.boxes.size(), 1u);
    EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miQuestion);
    EXPECT_EQ(device->Received(), sentBefore);
}

// ---- the adapter unplugged in the middle of a run ---------------------------------

// On the real pair of the virtual machine rig, which pulls the adapter
// (the window's port) out when asked and plugs it in again.
class RealPortUnplug : public UpdateRun {
protected:
    void SetUp() override
    {
        if (!VmRig::Present() || !Pty::OnRealPair())
            GTEST_SKIP() << "needs the virtual machine rig (serial/tests/vm), which unplugs the adapter";
        node = Pty::RealPair().first;
    }
    void TearDown() override
    {
        UpdateRun::TearDown();
        if (unplugged && ::access(node.c_str(), F_OK) != 0)
            VmRig::Ask("plug", node);
    }

    std::string node;
    std::atomic<bool> unplugged{false};
};

TEST_F(RealPortUnplug, pulled_out_during_a_wait_the_run_ends_with_the_port_error_and_a_replug_runs_again)
{
    Prepare();
    std::atomic<long> cpuWhileGone{-1};
    SetUpdateSleep([this, &cpuWhileGone](std::uint32_t ms) {
        // The wait after the user name line: the port is open, the monitor
        // waits on it, the worker sleeps.
        if (!unplugged.exchange(true)) {
            if (!VmRig::Ask("unplug", node))
                return;
            const long before = OtherThreadsCpuMs();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            cpuWhileGone = OtherThreadsCpuMs() - before;
        }
        FastSleep(ms);
    });
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    EXPECT_EQ(device->Received(), "tovel\r");
    ASSERT_EQ(captured.boxes.size(), 1u);
    std::string log;
    const std::string text = WithoutLogLine(captured.boxes[0].text, &log);
    // The port by its name, and what became of it.
    EXPECT_NE(text.find(node), std::string::npos) << text;
    EXPECT_NE(text.find("gone"), std::string::npos) << text;
    EXPECT_EQ(captured.boxes[0].caption, ApplicationTitle());
    EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miStop);
    ExpectIdleAndClosed();
    // The UI thread pumps and the monitor waits on a port that is gone:
    // together they may not keep a processor busy.
    EXPECT_GE(cpuWhileGone.load(), 0);
    EXPECT_LT(cpuWhileGone.load(), 600);
    EXPECT_EQ(DescriptorsOn(node), 0);

    ASSERT_TRUE(VmRig::Ask("plug", node));
    const auto ports = orb::ListSerialPorts();
    EXPECT_NE(std::find(ports.begin(), ports.end(), node), ports.end());
    captured.boxes.clear();
    form.reset();
    device->Stop();
    Prepare();
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
    ExpectOneBox("Operation complete!", "Infomation", TMessageIcon::miInformation);
    EXPECT_EQ(device->Received(), ExpectedFirstHalf("127.0.0.1") + ExpectedSecondHalf("127.0.0.1"));
}

// ---- the console pane -------------------------------------------------------------

// The window's port opened on a pseudo-terminal whose other side the test
// writes, as a device would.
class ConsolePane : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        form = std::make_unique<TForm1>(Sources({name}, {"127.0.0.1"}));
        // The pane begins with where the images are served from, the
        // window's line and not the device's; the cases here are about the
        // device's text alone, as after Start.
        ASSERT_TRUE(form->Memo1->toPlainText().startsWith("The images \"1.dat\" and \"2.dat\" are served"));
        ASSERT_TRUE(form->ConsoleTranscript().isEmpty()) << form->ConsoleTranscript().toLatin1().toStdString();
        form->ClearConsole();
        form->Comm1->SetDeviceName(name);
        form->Comm1->Open();
        ASSERT_TRUE(form->Comm1->Enabled());
        form->CheckBox1->setChecked(true);  // the pane the operator sees
    }
    void TearDown() override
    {
        form.reset();
        close(slave);
        close(master);
    }

    void Send(const std::string& bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Sends `bytes` and runs the loop until the transcript is `expected` and,
    // when the pane is shown, the pane shows all of it (it takes what came a
    // moment later, in one piece).
    void SendAndExpect(const std::string& bytes, const QString& expected)
    {
        Send(bytes);
        EXPECT_TRUE(RunLoopUntil(
            [&] {
                return form->ConsoleTranscript() == expected &&
                       (form->Memo1->isHidden() || form->Memo1->toPlainText() == expected);
            },
            10000))
            << form->ConsoleTranscript().toLatin1().toStdString() << "\npane: " << form->Memo1->toPlainText().toStdString();
    }

    QtUiLoop uiLoop;
    int master = -1, slave = -1;
    std::unique_ptr<TForm1> form;
};

TEST_F(ConsolePane, line_ends_become_one_break_each_and_other_bytes_stand_as_sent)
{
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        QString text;
    } rows[] = {
        {"CR LF", {"a\r\nb"}, "a\nb"},
        {"CR LF split across chunks", {"Flash update\r", "\n succeeded."}, "Flash update\n succeeded."},
        {"lone CR and lone LF", {"a\rb\nc"}, "a\nb\nc"},
        {"blank lines kept", {"a\r\n\r\nb\n\nc"}, "a\n\nb\n\nc"},
        {"percent signs and backslashes", {"100% %s %d \\n"}, "100% %s %d \\n"},
        {"message in two pieces", {"Flash update", " succeeded."}, "Flash update succeeded."},
        {"zero bytes dropped, the rest kept", {std::string("Flash\0 update\0 succeeded.", 25)},
         "Flash update succeeded."},
        {"Latin-1 byte", {"caf\xe9"}, QString::fromUtf8("caf\xc3\xa9")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        form->Memo1->clear();  // no row ends inside a line end
        for (const std::string& chunk : row.chunks) {
            Send(chunk);
            // Each chunk on its own: wait until the pane has grown.
            const int before = form->Memo1->toPlainText().size();
            RunLoopUntil([&] { return form->Memo1->toPlainText().size() > before; }, 10000);
        }
        EXPECT_EQ(form->Memo1->toPlainText(), row.text);
    }
}

TEST_F(ConsolePane, more_than_a_buffer_of_waiting_bytes_arrives_whole_and_in_order)
{
    std::string burst;
    for (int i = 0; burst.size() < 3000; ++i)
        burst += "line " + std::to_string(i) + "\n";
    // Written before the loop runs, so it all waits at the first notification.
    Send(burst);
    QString expected = QString::fromLatin1(burst.data(), qsizetype(burst.size()));
    EXPECT_TRUE(RunLoopUntil([&] { return form->Memo1->toPlainText() == expected; }, 10000));
}

TEST_F(ConsolePane, chunks_go_to_the_end_whatever_the_caret_and_the_view_follows)
{
    SendAndExpect("device says\n", "device says\n");
    // The operator types at the start of the pane.
    form->Memo1->show();
    QTextCursor caret = form->Memo1->textCursor();
    caret.movePosition(QTextCursor::Start);
    form->Memo1->setTextCursor(caret);
    form->Memo1->insertPlainText("typed ");
    std::string many;
    for (int i = 0; i < 200; ++i)
        many += "more " + std::to_string(i) + "\n";
    form->Memo1->verticalScrollBar()->setValue(0);
    Send(many);
    EXPECT_TRUE(RunLoopUntil([&] { return form->Memo1->toPlainText().endsWith("more 199\n"); }, 10000));
    EXPECT_TRUE(form->Memo1->toPlainText().startsWith("typed device says\nmore 0\n"));
    QScrollBar* bar = form->Memo1->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ConsolePane, after_the_operator_edits_the_end_the_next_chunk_still_goes_to_the_very_end)
{
    const struct {
        const char* name;
        std::function<void(QPlainTextEdit*)> edit;
        QString text;
    } rows[] = {
        {"typed at the end",
         [](QPlainTextEdit* memo) {
             QTextCursor caret(memo->document());
             caret.movePosition(QTextCursor::End);
             caret.insertText("typed ");
         },
         "first\ntyped second\n"},
        {"last characters deleted",
         [](QPlainTextEdit* memo) {
             QTextCursor caret(memo->document());
             caret.movePosition(QTextCursor::End);
             caret.deletePreviousChar();
             caret.deletePreviousChar();
         },
         "firssecond\n"},
        {"everything deleted",
         [](QPlainTextEdit* memo) {
             QTextCursor all(memo->document());
             all.select(QTextCursor::Document);
             all.removeSelectedText();
         },
         "second\n"},
        {"whole text replaced", [](QPlainTextEdit* memo) { memo->setPlainText("replaced\n"); },
         "replaced\nsecond\n"},
        {"device text undone", [](QPlainTextEdit* memo) { memo->undo(); }, "second\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        form->Memo1->clear();
        SendAndExpect("first\n", "first\n");
        row.edit(form->Memo1);
        SendAndExpect("second\n", row.text);
    }
}

TEST_F(ConsolePane, text_received_while_the_pane_is_hidden_is_in_the_transcript_and_shown_in_order)
{
    SendAndExpect("shown\n", "shown\n");
    form->CheckBox1->setChecked(false);
    ASSERT_TRUE(form->Memo1->isHidden());
    // Enough text that the pane takes it in several pieces; sent in parts
    // so that the port's input queue never fills while the loop waits. The
    // last part ends between a CR and its LF.
    QString expected = "shown\n";
    for (int part = 0; part < 20; ++part) {
        std::string bytes;
        for (int i = 0; i < 200; ++i) {
            const std::string line = "hidden " + std::to_string(part * 200 + i) + " " + std::string(40, 'x');
            bytes += line + "\r\n";
            expected += QString::fromStdString(line) + "\n";
        }
        if (part == 19)
            bytes.pop_back();
        SendAndExpect(bytes, expected);
    }
    ASSERT_GT(expected.size(), 200000);

    // Shown, hidden again at once, shown again, and more text arriving
    // meanwhile: the transcript is whole at every moment and ends in order.
    form->CheckBox1->setChecked(true);
    EXPECT_EQ(form->ConsoleTranscript(), expected);
    form->CheckBox1->setChecked(false);
    EXPECT_EQ(form->ConsoleTranscript(), expected);
    form->CheckBox1->setChecked(true);
    // Taken while most of the hidden text is still on its way into the pane.
    Send("\nafter\n");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (form->Comm1->InQueCount() < 7 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    form->Comm1RxChar(form->Comm1, 7);
    EXPECT_EQ(form->ConsoleTranscript(), expected + "after\n");
    EXPECT_TRUE(RunLoopUntil([&] { return form->Memo1->toPlainText() == expected + "after\n"; }, 10000));
    EXPECT_EQ(form->ConsoleTranscript(), expected + "after\n");
    QScrollBar* bar = form->Memo1->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ConsolePane, start_empties_the_text_of_a_hidden_pane_too)
{
    SendAndExpect("old run\n", "old run\n");
    form->CheckBox1->setChecked(false);
    SendAndExpect("old hidden\n", "old run\nold hidden\n");
    // Start with an empty port name: the worker fails at once, after the
    // pane has been emptied.
    form->Comm1->Close();
    form->ComboBox1->setCurrentText("");
    CapturedBoxes boxes;
    form->Button1->click();
    ASSERT_TRUE(RunLoopUntil([&] { return form->Button1->isEnabled(); }, 10000));
    EXPECT_EQ(form->ConsoleTranscript(), "");
    form->CheckBox1->setChecked(true);
    // Only the window's line on where the images come from.
    EXPECT_TRUE(form->Memo1->toPlainText().startsWith("The images \"1.dat\" and \"2.dat\" are served"))
        << form->Memo1->toPlainText().toStdString();
    EXPECT_FALSE(form->Memo1->toPlainText().contains("old"));
}

TEST_F(ConsolePane, each_start_puts_the_images_folder_at_the_top_whole_and_outside_the_transcript)
{
    // A folder whose path is longer than a line of the pane.
    const fs::path base = fs::temp_directory_path() / ("orb-pane-" + std::to_string(getpid()));
    const fs::path deep = base / "a-folder-with-a-rather-long-name" / "and-another-one-below-it" / "images";
    fs::create_directories(deep);
    const fs::path previous = fs::current_path();
    fs::current_path(deep);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->Comm1->Close();
    form->ComboBox1->setCurrentText("");
    CapturedBoxes boxes;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        form->Button1->click();
        ASSERT_TRUE(RunLoopUntil([&] { return form->Button1->isEnabled(); }, 10000));
        QStringList lines = form->Memo1->toPlainText().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.takeLast(), "");
        EXPECT_GE(lines.size(), 2);
        // Broken only after a separator or at a space: put back together,
        // the lines give the whole text.
        QString whole = lines[0];
        for (qsizetype i = 1; i < lines.size(); ++i)
            whole += (whole.endsWith(QLatin1Char('/')) ? "" : " ") + lines[i];
        EXPECT_EQ(whole.toStdString(), orb::station::ServedFromText(deep.string()));
        // No line wrapped by the pane itself, in the middle of a name.
        for (QTextBlock block = form->Memo1->document()->begin(); block.isValid(); block = block.next())
            EXPECT_LE(block.layout()->lineCount(), 1) << block.text().toStdString();
        EXPECT_EQ(form->ConsoleTranscript(), "");
    }
    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

}  // namespace
