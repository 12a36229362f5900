// The serial port component over the Linux layer, with a pseudo-terminal as
// the device: bytes both ways, notifications on the UI thread, closing in
// the awkward moments, hang-up.
#include "platform/SerialApi_posix.h"
#include "serial/Comm.h"
#include "serial/tests/PatientComm.h"
#include "serial/tests/Pty.h"
#include "testsupport/Waits.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace orb;
using namespace std::chrono_literals;

namespace {

using orb::test::Eventually;
using orb::test::PumpUntil;

using orb::test::TPatientComm;

// Ten turns of the UI loop a tenth of a second apart.
void PumpForASecond()
{
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        ui::ProcessPending();
    }
}

// Every test gets a fresh pseudo-terminal and a port set to its path but not yet open, so a test
// can install its handlers before it calls Open.
class CommPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's own thread becomes the UI thread, so handlers run only while the test body
        // pumps the loop.
        ui::BindToCurrentThread();
        ui::SetWakeHandler(nullptr);
        ASSERT_TRUE(pty.Ok());
        port = std::make_unique<TPatientComm>(nullptr);
        port->SetDeviceName(pty.Path());
        port->SetBaudRate(br115200);
    }
    void TearDown() override
    {
        port.reset();
        ui::SetWakeHandler(nullptr);
    }

    // The console monitor's way: ask how many, read that many.
    void CaptureLikeTheTool()
    {
        port->OnRxChar = [this](TComponent* sender, uint32_t) {
            EXPECT_EQ(sender, port.get());
            EXPECT_TRUE(ui::IsUiThread());
            // A dispatch that started while another was still running would find the flag set, so
            // this catches nested or overlapping handlers.
            EXPECT_FALSE(inHandler);
            inHandler = true;
            int32_t n = port->InQueCount();
            // A closed port or an empty queue must not reach the next line, where a negative count
            // cast to size_t would ask for a huge string.
            if (n > 0) {
                std::string chunk(size_t(n), '\0');
                int32_t got = port->Read(chunk.data(), uint32_t(n));
                if (got > 0)
                    transcript.append(chunk.data(), size_t(got));
            }
            inHandler = false;
        };
    }

    Pty pty;
    std::unique_ptr<TPatientComm> port;
    // Filled only by the handler above, on the UI thread, which is also the thread that compares
    // it, so it needs no lock.
    std::string transcript;
    bool inHandler = false;
};

TEST_F(CommPty, bytes_go_both_ways_at_the_tools_settings)
{
    CaptureLikeTheTool();
    port->Open();
    // Open does not throw when the device is unusable, so Enabled is what tells whether it worked.
    ASSERT_TRUE(port->Enabled());
    port->SetRTSState(true);
    port->SetDTRState(true);
    const std::string line = "system firmware load 192.168.1.10 1.dat\r";
    EXPECT_EQ(port->Write(line.data(), uint32_t(line.size())), int32_t(line.size()));
    EXPECT_EQ(port->Write("\x03\r", 2), 2);
    EXPECT_EQ(pty.Receive(line.size() + 2), line + "\x03\r");

    std::string console;
    // With the closing line this makes 5115 bytes. The CR LF pairs matter: a port that was not raw
    // could translate them, and the comparison would fail.
    for (int i = 0; i < 200; ++i)
        console += "line " + std::to_string(i) + " of the boot log\r\n";
    console += "Flash update succeeded.\r\n";
    ASSERT_TRUE(pty.Send(console));
    EXPECT_TRUE(PumpUntil([&] { return transcript.size() >= console.size(); }));
    EXPECT_EQ(transcript, console);
    port->Close();
    EXPECT_FALSE(port->Enabled());
}

TEST_F(CommPty, every_notification_runs_on_the_ui_thread_one_after_the_other)
{
    CaptureLikeTheTool();
    std::vector<std::string> seen;
    port->OnError = [&](TComponent*, int32_t errors) {
        EXPECT_TRUE(ui::IsUiThread());
        EXPECT_FALSE(inHandler);
        seen.push_back("Error " + std::to_string(errors));
    };
    port->OnComStatEvent = [&](TComponent*, uint32_t, COMSTAT) {
        EXPECT_TRUE(ui::IsUiThread());
        EXPECT_FALSE(inHandler);
        seen.push_back("ComStat");
    };
    port->Open();
    // One injected event carries both the event mask and the error bits. It must lead to two
    // notifications in a fixed order, OnError first and then OnComStatEvent.
    SerialLineEvent e;
    e.events = EV_ERR;
    e.errors = CE_FRAME;
    ASSERT_TRUE(InjectSerialLineEvent(pty.Path(), e));
    ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"Error 8", "ComStat"}));
    std::string sent;
    // The parts may be joined or split over any number of notifications, so only the whole text is
    // compared.
    for (int round = 0; round < 20; ++round) {
        std::string part = "part " + std::to_string(round) + ";";
        sent += part;
        ASSERT_TRUE(pty.Send(part));
    }
    EXPECT_TRUE(PumpUntil([&] { return transcript.size() >= sent.size(); }));
    EXPECT_EQ(transcript, sent);
}

TEST_F(CommPty, bytes_that_arrive_during_a_handler_are_reported_by_a_later_wake_up)
{
    std::vector<std::pair<uint32_t, std::string>> wakeUps;
    port->OnRxChar = [&](TComponent*, uint32_t count) {
        int32_t n = port->InQueCount();
        // Only the first call sends more. The queue length was taken before that, so the read
        // below asks for the 5 bytes of "first" and leaves "LATE" queued for the next wake-up.
        if (wakeUps.empty()) {
            ASSERT_TRUE(pty.Send("LATE"));
            std::this_thread::sleep_for(100ms);  // they reach the port meanwhile
        }
        std::string chunk(size_t(n), '\0');
        // Read can return -1, which as a size_t would be an enormous length; the clamp turns it
        // into an empty chunk.
        chunk.resize(size_t(std::max(port->Read(chunk.data(), uint32_t(n)), 0)));
        wakeUps.emplace_back(count, chunk);
    };
    port->Open();
    ASSERT_TRUE(pty.Send("first"));
    ASSERT_TRUE(PumpUntil([&] { return wakeUps.size() >= 2; }));
    EXPECT_EQ(wakeUps[0].first, 5u);
    EXPECT_EQ(wakeUps[0].second, "first");
    EXPECT_EQ(wakeUps[1].first, 4u);  // the whole queue at that time
    EXPECT_EQ(wakeUps[1].second, "LATE");
}

TEST_F(CommPty, close_on_the_ui_thread_while_a_dispatch_waits_for_it_does_not_deadlock)
{
    // Atomic because the wake handler may be called from a thread other than the one that polls
    // the flag.
    std::atomic<bool> queued{false};
    ui::SetWakeHandler([&] { queued = true; });
    int calls = 0;
    port->OnRxChar = [&](TComponent*, uint32_t) { ++calls; };
    port->Open();
    ASSERT_TRUE(pty.Send("x"));
    // Waits without running the UI loop: pumping here would deliver the dispatch, and nothing
    // would be left pending when Close is called.
    ASSERT_TRUE(Eventually([&] { return queued.load(); }));
    port->Close();
    EXPECT_FALSE(port->Enabled());
    // The dispatch queued before Close must be dropped, not delivered late to a port that is
    // already closed.
    ui::ProcessPending();
    EXPECT_EQ(calls, 0);
}

TEST_F(CommPty, close_from_inside_a_handler_closes_the_port_and_frees_the_device)
{
    int calls = 0;
    port->OnRxChar = [&](TComponent*, uint32_t) {
        ++calls;
        port->Close();
    };
    port->Open();
    ASSERT_TRUE(pty.Send("x"));
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_FALSE(port->Enabled());
    // A closed port answers -1, even to a request for no bytes.
    EXPECT_EQ(port->Read(nullptr, 0), -1);
    // The monitor closes the handle once the dispatch is over: the device is
    // free for the next Open.
    ASSERT_TRUE(Eventually([&] {
        port->Open();
        return port->Enabled();
    }));
    ASSERT_TRUE(pty.Send("y"));
    // The handler survives closing and reopening. It closes the port again here, on its second
    // call.
    ASSERT_TRUE(PumpUntil([&] { return calls == 2; }));
}

TEST_F(CommPty, close_on_a_worker_thread_while_the_ui_thread_is_busy_ends_without_a_deadlock)
{
    CaptureLikeTheTool();
    port->Open();
    ASSERT_TRUE(pty.Send("abc"));
    std::atomic<bool> closed{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(100ms);
        port->Close();
        closed = true;
        // The flag is set before the wake-up; the other way round, the waiting thread could test
        // it too early and go back to sleep.
        ui::Notify();
    });
    // Keeps the UI thread in its own wait until Close has returned. Joining at once would block it
    // while Close may still need it. Whether "abc" is delivered first depends on timing, so the
    // transcript is not checked.
    ui::WaitUntil([&] { return closed.load(); });
    worker.join();
    EXPECT_FALSE(port->Enabled());
}

// A terminal given as the port by mistake, or a port another program set
// up, is not left raw: no echo, no line ends, for whoever uses it next.
TEST_F(CommPty, close_puts_back_the_line_settings_the_port_had_before)
{
    ORB_PTY_ONLY("the settings are set and read through the pseudo-terminal master");
    orb::serialio::Termios2 before;
    ASSERT_EQ(orb::serialio::GetTermios2(pty.Master(), before), 0);
    // As a shell's terminal holds it: a line at a time, echoed.
    before.lflag |= ICANON | ECHO | ISIG;
    before.oflag |= OPOST | ONLCR;
    before.iflag |= ICRNL;
    ASSERT_EQ(orb::serialio::SetTermios2(pty.Master(), before), 0);
    // Read back, because the driver may not keep every setting exactly as given; the later
    // comparison needs what it really holds.
    ASSERT_EQ(orb::serialio::GetTermios2(pty.Master(), before), 0);

    port->Open();
    ASSERT_TRUE(port->Enabled());
    orb::serialio::Termios2 open;
    ASSERT_EQ(pty.DriverTermios(open), 0);
    EXPECT_EQ(open.lflag & (ICANON | ECHO), 0u) << "raw while open";
    port->Close();

    orb::serialio::Termios2 after;
    ASSERT_EQ(pty.DriverTermios(after), 0);
    EXPECT_EQ(after.lflag, before.lflag);
    EXPECT_EQ(after.iflag, before.iflag);
    EXPECT_EQ(after.oflag, before.oflag);
    EXPECT_EQ(after.cflag, before.cflag);
    // Compared with an explicit length because the control characters may contain zero bytes,
    // where a plain C string would end. They include VMIN and VTIME, which matter to raw reads.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.cc), sizeof after.cc),
              std::string(reinterpret_cast<const char*>(before.cc), sizeof before.cc));
}

TEST_F(CommPty, close_purges_what_was_received_but_not_read)
{
    // Asks for a buffer far smaller than the 100 bytes sent below. What does not fit has to wait
    // in the driver, and Close must empty that too.
    port->SetReadBufSize(16);
    std::atomic<bool> queued{false};
    ui::SetWakeHandler([&] { queued = true; });
    port->Open();
    ASSERT_TRUE(pty.Send(std::string(100, 'z')));
    ASSERT_TRUE(Eventually([&] { return queued.load(); }));
    std::this_thread::sleep_for(50ms);
    port->Close();
    ui::SetWakeHandler(nullptr);

    // A second object has no queue left over from the first, so any byte it counts must have come
    // from the device.
    TComm again(nullptr);
    again.SetDeviceName(pty.Path());
    again.Open();
    ASSERT_TRUE(again.Enabled());
    // Leftover bytes need time to reach the new port; without the pause a count of 0 would prove
    // nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(again.InQueCount(), 0);
}

TEST_F(CommPty, a_hang_up_reports_one_error_and_the_monitor_then_sleeps)
{
    ORB_PTY_ONLY("closing the far end of a real line hangs nothing up; the rig unplugs the adapter instead");
    int errors = 0;
    port->OnError = [&](TComponent*, int32_t) { ++errors; };
    port->Open();
    // Time-outs far beyond the bound below, so that a call that waits for
    // them shows however busy the machine is.
    ASSERT_TRUE(port->LengthenTimeouts());
    pty.CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return errors == 1; }));
    // A hung-up descriptor stays ready for poll, so a monitor that went on polling it would spin
    // and show up here as processor time.
    const TIdleCost cost = OtherThreadsCostWhile(PumpForASecond);
    EXPECT_TRUE(cost.UnderATenth()) << cost;
    EXPECT_EQ(errors, 1);
    auto start = std::chrono::steady_clock::now();
    // The port still counts as open after the hang-up, so both calls return 0 bytes, not the -1 of
    // a closed port.
    EXPECT_EQ(port->Write("x", 1), 0);
    char c;
    EXPECT_EQ(port->Read(&c, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    port->Close();
    EXPECT_FALSE(port->Enabled());
}

TEST_F(CommPty, an_idle_open_port_uses_no_processor_time)
{
    CaptureLikeTheTool();
    port->Open();
    const TIdleCost cost = OtherThreadsCostWhile(PumpForASecond);
    EXPECT_TRUE(cost.UnderATenth()) << cost;
}

TEST_F(CommPty, a_write_ends_when_the_device_goes_away_in_the_middle)
{
    ORB_PTY_ONLY("closing the far end of a real line does not stop its output; the rig unplugs the adapter instead");
    port->Open();
    std::string big(1 << 20, 'w');  // far more than the terminal holds
    // Nobody reads the master, so Write fills the terminal and blocks. The delay lets it get there
    // before the far end closes.
    std::thread unplug([&] {
        std::this_thread::sleep_for(200ms);
        pty.CloseMaster();
    });
    auto start = std::chrono::steady_clock::now();
    int32_t written = port->Write(big.data(), uint32_t(big.size()));
    auto took = std::chrono::steady_clock::now() - start;
    unplug.join();
    EXPECT_GT(written, 0);  // the count sent before the end, not 0
    EXPECT_LT(written, int32_t(big.size()));
    EXPECT_LT(took, 10s);
    port->Close();
}

// One way for Open to fail: a label for the messages and a function that gives the device path,
// from the temporary directory or the pseudo-terminal.
struct OpenFailureRow {
    const char* name;
    std::function<std::string(const std::string& dir, Pty& pty)> device;
};

TEST(CommPtyOpen, a_device_that_cannot_be_a_port_leaves_it_closed_without_a_leak)
{
    ui::BindToCurrentThread();
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/comm-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    Pty held;
    ASSERT_TRUE(held.Ok());
    int holder = ::open(held.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    pid_t child = fork();  // the other process that holds the port
    if (child == 0) {
        // A flock lock belongs to the open file description, which parent and child share after
        // fork. The parent can therefore close its copy and the lock lasts as long as the child
        // lives.
        flock(holder, LOCK_EX);
        pause();
        // Leaves without running the exit handlers or the test framework's code a second time in
        // the child.
        _exit(0);
    }
    ::close(holder);
    const std::string file = std::string(dir) + "/image.dat";
    { std::ofstream(file) << "x"; }
    const OpenFailureRow rows[] = {
        {"missing_name", [](const std::string& d, Pty&) { return d + "/COM3"; }},
        {"directory", [](const std::string& d, Pty&) { return d; }},
        {"regular_file", [&](const std::string&, Pty&) { return file; }},
        {"held_by_another_process", [&](const std::string&, Pty&) { return held.Path(); }},
    };
    // Give the child its lock before the last row runs.
    ASSERT_TRUE(Eventually([&] {
        int fd = ::open(held.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The fresh open has its own file description, so it conflicts with the child's lock. If
        // the probe wins the lock instead, closing the descriptor gives it back before the next
        // try.
        bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
    }));
    for (const OpenFailureRow& row : rows) {
        // Counted before the port exists and compared while it is still alive, so a failed Open
        // must give back its descriptors itself and cannot leave that to the destructor.
        const int before = OpenDescriptors();
        TComm port(nullptr);
        port.SetDeviceName(row.device(dir, held));
        EXPECT_NO_THROW(port.Open()) << row.name;
        EXPECT_FALSE(port.Enabled()) << row.name;
        EXPECT_EQ(port.Write("x", 1), -1) << row.name;
        try {
            port.SetRTSState(true);
            // Reached only if the call above did not throw. Open and Write report failure quietly,
            // but setting a line on a closed port must throw.
            ADD_FAILURE() << row.name << ": no failure";
        } catch (const ECommError& e) {
            EXPECT_EQ(e.Message(), "Port not open (Error: -1)") << row.name;
        }
        EXPECT_EQ(OpenDescriptors(), before) << row.name;
    }
    kill(child, SIGKILL);
    // Collects the killed child so that no zombie process is left behind.
    waitpid(child, nullptr, 0);
    ::unlink(file.c_str());
    ::rmdir(dir);
}

}  // namespace
