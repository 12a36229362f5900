// Whole update runs in the window, headless, against the simulated device on
// a pseudo-terminal and the window's own TFTP server on loopback. The
// script's waits are shortened; the long wait before the success test waits
// for the device instead, with a bound.
#include "app/QtUiLoop.h"
#include "app/Unit2.h"
#include "app/tests/QtTestSupport.h"
#include "platform/SysInfo.h"
#include "platform/tests/ThreadMakers.h"
#include "serial/Comm.h"
#include "serial/tests/Pty.h"
#include "tools/devsim/Device.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using orb::devsim::Device;
using orb::devsim::DeviceOptions;
using orb::devsim::DeviceTiming;

namespace {

const char kFisCreate[] = "fis create -b 0x00100000 -l 0x00760000 -f 0x80040000 -e 0x00100040 managed";

std::string FirstHalfBytes(const std::string& address, const std::string& user = "tovel",
                           const std::string& password = "tovel")
{
    return user + "\r" + password + "\r/\rfirmware load " + address + " 1.dat\rsystem firmware load " +
           address + " 1.dat\r";
}

std::string SecondHalfBytes(const std::string& address)
{
    return std::string("system reboot\r\x03\rfis load managed\rfis init\ry\r") + kFisCreate +
           "\rreset\rfirmware load " + address + " 2.dat\r";
}

std::string RandomImage(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = char(random());
    return data;
}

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
        for (const auto& [name, data] : images)
            std::ofstream(dir_ / name, std::ios::binary) << data;
    }
    ~ImageDirectory()
    {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::map<std::string, std::string> images;

private:
    static inline int counter_ = 0;
    fs::path dir_;
    fs::path previous_;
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
        form->ComboBox1->setEditText(QString::fromStdString(tested.empty() ? device->PortName() : tested));
        connect(form->ProgressBar1, [this](int value) { progress.push_back(value); });
        SetUpdateSleep([this](std::uint32_t ms) { FastSleep(ms); });
    }

    template <class F>
    void connect(QProgressBar* bar, F f)
    {
        QObject::connect(bar, &QProgressBar::valueChanged, f);
    }

    // The long wait before the success test ends when the device has said
    // its last word on the first image; the others are cut to a tenth of a
    // percent.
    void FastSleep(std::uint32_t ms)
    {
        if (ms == 80000) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(longWaitLimitMs);
            while (std::chrono::steady_clock::now() < limit && !DeviceDoneWithFirstImage())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 1000 + 1));
    }

    bool DeviceDoneWithFirstImage() const
    {
        const std::string printed = device->Printed();
        return printed.find("Flash update succeeded.") != std::string::npos ||
               printed.find("FLASH UPDATE SUCCEEDED.") != std::string::npos ||
               printed.find("failed") != std::string::npos;
    }

    bool Idle() const { return form->Button1->isEnabled() && !form->Comm1->Enabled(); }

    void Start()
    {
        form->Button1->click();
        for (QWidget* input : Inputs())
            EXPECT_FALSE(input->isEnabled());
        EXPECT_TRUE(form->CheckBox1->isEnabled());
    }

    std::vector<QWidget*> Inputs() const
    {
        return {form->Button1, form->Button2, form->ComboBox1, form->ComboBox2, form->Edit1, form->Edit2};
    }

    // Exactly one message box was shown, and it was this one.
    void ExpectOneBox(const std::string& text, const std::string& caption, TMessageIcon icon)
    {
        ASSERT_EQ(captured.boxes.size(), 1u);
        EXPECT_EQ(captured.boxes[0].text, text);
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
    std::unique_ptr<TForm1> form;
    std::vector<int> progress;
    int longWaitLimitMs = 20000;
};

TEST_F(UpdateRun, a_successful_run_sends_the_whole_script_and_the_device_gets_both_images)
{
    Prepare();
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));

    ExpectOneBox("Operation complete!", "Infomation", TMessageIcon::miInformation);
    EXPECT_EQ(progress, (std::vector<int>{10, 20, 30, 40, 70, 80, 100}));
    ExpectIdleAndClosed();
    EXPECT_EQ(device->Received(), FirstHalfBytes("127.0.0.1") + SecondHalfBytes("127.0.0.1"));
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
    ASSERT_EQ(captured.boxes.size(), 1u);
    EXPECT_EQ(captured.boxes[0].text, "Operation complete!");
}

TEST_F(UpdateRun, without_the_exact_success_text_in_time_the_run_fails_and_sends_nothing_more)
{
    const struct {
        const char* name;
        std::function<void(DeviceOptions&)> adjust;
    } rows[] = {
        {"device never succeeds", [](DeviceOptions& o) { o.fail = true; }},
        {"text in other letter case", [](DeviceOptions& o) { o.wrongCase = true; }},
        {"text only after the wait", [](DeviceOptions& o) { o.successDelayMs = 4000; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        captured.boxes.clear();
        progress.clear();
        longWaitLimitMs = 1500;
        Prepare(row.adjust);
        form->ProgressBar1->setValue(55);
        progress.clear();
        Start();
        ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 60000));
        ExpectOneBox("Operation Failed!", "ERROR", TMessageIcon::miStop);
        EXPECT_TRUE(progress.empty());
        EXPECT_EQ(form->ProgressBar1->value(), 55);
        ExpectIdleAndClosed();
        EXPECT_EQ(device->Received(), FirstHalfBytes("127.0.0.1"));
        form.reset();
        device->Stop();
    }
}

TEST_F(UpdateRun, a_port_that_does_not_exist_shows_the_port_error_and_frees_the_window)
{
    Prepare();
    form->ComboBox1->setEditText("/dev/orbeline-no-such-port");
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 20000));
    ExpectOneBox("Port not open (Error: -1)", ApplicationTitle(), TMessageIcon::miStop);
    ExpectIdleAndClosed();
    EXPECT_EQ(device->Received(), "");
}

TEST_F(UpdateRun, a_failure_of_another_kind_in_the_worker_is_shown_and_frees_the_window)
{
    Prepare();
    // The first wait (after the user name line) fails as an exhausted
    // allocator would, once the device has the line: the port's close
    // purges what the device has not read yet.
    SetUpdateSleep([&](std::uint32_t) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (device->Received().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::bad_alloc();
    });
    Start();
    ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 20000));
    ExpectOneBox(std::bad_alloc().what(), ApplicationTitle(), TMessageIcon::miStop);
    ExpectIdleAndClosed();
    EXPECT_EQ(device->Received(), "tovel\r");
}

TEST_F(UpdateRun, an_input_too_long_for_its_line_ends_the_run_before_that_line)
{
    const std::string address99(99, '7');
    const struct {
        const char* name;
        QLineEdit* TForm1::*edit;
        QComboBox* TForm1::*list;
        std::string text;
        const char* field;  // empty: the line is sent whole
        std::string sentBefore;
    } rows[] = {
        {"user name of 127", &TForm1::Edit1, nullptr, std::string(127, 'u'), "user name", ""},
        {"password of 127", &TForm1::Edit2, nullptr, std::string(127, 'p'), "password", "tovel\r"},
        {"address of 100", nullptr, &TForm1::ComboBox2, std::string(100, '9'), "local IP address",
         "tovel\rtovel\r/\r"},
        {"address of 99", nullptr, &TForm1::ComboBox2, address99, "",
         FirstHalfBytes(address99)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        captured.boxes.clear();
        longWaitLimitMs = 300;
        Prepare();
        if (row.edit)
            (form.get()->*row.edit)->setText(QString::fromStdString(row.text));
        else
            (form.get()->*row.list)->setEditText(QString::fromStdString(row.text));
        Start();
        ASSERT_TRUE(RunLoopUntil([&] { return Idle(); }, 20000));
        ASSERT_EQ(captured.boxes.size(), 1u);
        if (*row.field) {
            EXPECT_NE(captured.boxes[0].text.find(row.field), std::string::npos) << captured.boxes[0].text;
            EXPECT_EQ(captured.boxes[0].icon, TMessageIcon::miStop);
        } else {
            EXPECT_EQ(captured.boxes[0].text, "Operation Failed!");
        }
        ExpectIdleAndClosed();
        RunLoopUntil([] { return false; }, 100);  // let the device read what is in flight
        EXPECT_EQ(device->Received(), row.sentBefore);
        form.reset();
        device->Stop();
    }
}

TEST_F(UpdateRun, the_window_refuses_to_close_during_a_run_and_a_destroyed_window_ends_the_worker_quietly)
{
    Prepare();
    // The run is still in its long wait when the window goes.
    SetUpdateSleep([](std::uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms == 80000 ? 1500 : 1));
    });
    orb::test::FirstThreadEnd worker;  // Start's thread is the first
    Start();
    form->show();
    form->close();
    EXPECT_TRUE(form->isVisible());
    // Gone mid-run, as when the program is made to end: the worker must not
    // touch the window or its port afterwards.
    ASSERT_TRUE(RunLoopUntil([&] { return device->Received().find("system firmware load") != std::string::npos; }));
    const std::string sentBefore = device->Received();
    form.reset();
    ASSERT_TRUE(RunLoopUntil([&] { return worker.Ended(); }));
    EXPECT_TRUE(captured.boxes.empty()) << captured.boxes[0].text;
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
    const std::string& text = captured.boxes[0].text;
    EXPECT_NE(text.find(node), std::string::npos) << text;
    EXPECT_GT(text.size(), node.size() + 10) << "no reason given: " << text;
    EXPECT_NE(text, "Operation Failed!");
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
    EXPECT_EQ(device->Received(), FirstHalfBytes("127.0.0.1") + SecondHalfBytes("127.0.0.1"));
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

    // Sends `bytes` and runs the loop until the transcript is `expected`.
    void SendAndExpect(const std::string& bytes, const QString& expected)
    {
        Send(bytes);
        EXPECT_TRUE(RunLoopUntil([&] { return form->ConsoleTranscript() == expected; }, 10000))
            << form->ConsoleTranscript().toStdString();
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
    EXPECT_EQ(form->Memo1->toPlainText(), "");
}

}  // namespace
