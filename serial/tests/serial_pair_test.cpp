// What a serial driver must show beyond a pseudo-terminal: rates, large
// transfers, the settings the driver really applied, exclusive use and the
// drained output. Runs on a pseudo-terminal and, in the virtual machine rig,
// on the real pair ttyUSB0 (ftdi_sio) <-> ttyS1 (8250) (Pty.h).
#include "platform/SerialApi_posix.h"
#include "serial/Comm.h"
#include "serial/tests/PatientComm.h"
#include "serial/tests/Pty.h"
#include "testsupport/Waits.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <linux/serial.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace orb;
using namespace std::chrono_literals;

namespace {

using orb::test::PumpUntil;
using orb::test::TPatientComm;

// Every byte value, in an order that is not a plain count.
std::string Pattern(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(i % 4 == 0 ? i / 4 % 256 : x >> 16);
    }
    return data;
}

struct RateRow {
    const char* name;
    TBaudRate rate;
    uint32_t bitsPerSecond;
    size_t bytes;  // each way
};

class PairRate : public ::testing::TestWithParam<RateRow> {};

TEST_P(PairRate, bytes_go_both_ways_byte_exact_through_the_component)
{
    const RateRow& row = GetParam();
    ui::BindToCurrentThread();
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(pty.SetPeerRate(row.bitsPerSecond));
    TComm port(nullptr);
    port.SetDeviceName(pty.Path());
    port.SetBaudRate(row.rate);
    std::string received;
    port.OnRxChar = [&](TComponent*, uint32_t) {
        int32_t n = port.InQueCount();
        if (n <= 0)
            return;
        std::string chunk(size_t(n), '\0');
        int32_t got = port.Read(chunk.data(), uint32_t(n));
        received.append(chunk.data(), size_t(std::max(got, 0)));
    };
    port.Open();
    ASSERT_TRUE(port.Enabled());

    const std::string out = Pattern(row.bytes, 1);
    const std::string in = Pattern(row.bytes, 2);
    std::string atPeer;
    std::atomic<bool> peerDone{false};
    std::thread peer([&] {
        // The device answers while it still takes what the port sends.
        // Generous: an emulated pair under a loaded machine moves a few KB/s.
        std::thread reader([&] { atPeer = pty.Receive(out.size(), 180000); });
        pty.Send(in);
        reader.join();
        peerDone = true;
    });
    EXPECT_EQ(port.Write(out.data(), uint32_t(out.size())), int32_t(out.size()));
    EXPECT_TRUE(PumpUntil([&] { return received.size() >= in.size() && peerDone; }, 180s));
    peer.join();
    EXPECT_TRUE(atPeer == out) << "the device got " << atPeer.size() << " of " << out.size() << " bytes";
    EXPECT_TRUE(received == in) << "the port got " << received.size() << " of " << in.size() << " bytes";
    port.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PairRate,
    ::testing::Values(RateRow{"at_9600", br9600, 9600, 4096},
                      RateRow{"at_115200_large", br115200, 115200, 64 * 1024},
                      RateRow{"at_56000_a_rate_without_its_own_constant", br56000, 56000, 16384}),
    [](const auto& info) { return std::string(info.param.name); });

class PairApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        h = api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << api.GetLastError();
        COMMTIMEOUTS t;
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutConstant = 1000;
        t.WriteTotalTimeoutMultiplier = 10;
        api.SetCommTimeouts(h, &t);
        event = api.CreateEvent(TRUE, FALSE);
    }
    void TearDown() override
    {
        if (h != INVALID_HANDLE_VALUE)
            api.CloseHandle(h);
        api.CloseHandle(event);
    }

    // Starts a wait; true when it is pending.
    bool StartWait(DWORD& mask)
    {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        if (api.WaitCommEvent(h, &mask, &overlapped))
            return false;
        return api.GetLastError() == ERROR_IO_PENDING;
    }

    SerialApi& api = DefaultSerialApi();
    Pty pty;
    HANDLE h = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped;
};

// What the driver holds, in DCB terms, read beside the layer (Pty.h).
struct DriverLine {
    int error;  // 0, or why it could not be read
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
};

DriverLine ReadDriverLine(const Pty& pty)
{
    DriverLine line{};
    serialio::Termios2 t;
    line.error = pty.DriverTermios(t);
    if (line.error != 0)
        return line;
    line.baud = t.ospeed;
    const uint32_t sizes[] = {CS5, CS6, CS7, CS8};
    for (int i = 0; i < 4; ++i)
        if ((t.cflag & CSIZE) == sizes[i])
            line.byteSize = BYTE(5 + i);
    if (!(t.cflag & PARENB))
        line.parity = NOPARITY;
    else if (t.cflag & CMSPAR)
        line.parity = (t.cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        line.parity = (t.cflag & PARODD) ? ODDPARITY : EVENPARITY;
    line.stopBits = (t.cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    return line;
}

TEST_F(PairApi, the_settings_read_back_are_what_the_driver_applied)
{
    struct Row {
        DWORD baud;
        BYTE byteSize;
        BYTE parity;
    };
    // 128000 and 256000 lie beyond a standard UART's clock: its driver
    // applies another rate, and that is the one to report.
    const Row rows[] = {{9600, 8, NOPARITY}, {115200, 7, EVENPARITY}, {56000, 8, MARKPARITY},
                        {128000, 8, NOPARITY}, {256000, 8, NOPARITY}, {110, 8, NOPARITY}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        DCB d;
        ASSERT_TRUE(api.GetCommState(h, &d));
        d.BaudRate = row.baud;
        d.ByteSize = row.byteSize;
        d.Parity = row.parity;
        d.StopBits = ONESTOPBIT;
        ASSERT_TRUE(api.SetCommState(h, &d)) << api.GetLastError();
        DCB back;
        ASSERT_TRUE(api.GetCommState(h, &back));
        const DriverLine driver = ReadDriverLine(pty);
        ASSERT_EQ(driver.error, 0) << "cannot read the driver's settings: " << std::strerror(driver.error);
        EXPECT_EQ(back.BaudRate, driver.baud);
        EXPECT_EQ(back.ByteSize, driver.byteSize);
        EXPECT_EQ(back.Parity, driver.parity);
        EXPECT_EQ(back.StopBits, driver.stopBits);
        if (row.baud == 9600 || row.baud == 115200) {
            EXPECT_EQ(back.BaudRate, row.baud);  // every driver has these
        }
    }
}

// Another process of ours: this program started again with
// ORB_OPEN_PROBE=PATH tries to open PATH through the layer before any test
// runs and exits with the error code (0: it opened).
const bool kOpenProbe = [] {
    const char* path = getenv("ORB_OPEN_PROBE");
    if (!path)
        return false;
    SerialApi& api = DefaultSerialApi();
    HANDLE h = api.CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    _exit(h == INVALID_HANDLE_VALUE ? int(api.GetLastError()) : 0);
}();

int OpenFromAnotherProcess(const std::string& path)
{
    std::string probe = "ORB_OPEN_PROBE=" + path;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(probe.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, self, nullptr, nullptr, argv, env.data()) != 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PairApi, a_second_process_cannot_open_the_port_while_it_is_open)
{
    EXPECT_EQ(OpenFromAnotherProcess(pty.Path()), int(ERROR_ACCESS_DENIED));
    api.CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(OpenFromAnotherProcess(pty.Path()), 0);  // free again once we closed it
}

// What the driver of `path` says of its output, for a failure's message.
std::string DriverOutput(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "driver not readable";
    int queued = -1;
    unsigned int lsr = 0;
    const bool haveQueue = ioctl(fd, TIOCOUTQ, &queued) == 0;
    const bool haveLsr = ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
    ::close(fd);
    return "driver holds " + (haveQueue ? std::to_string(queued) : std::string("?")) +
           " bytes, transmitter " + (haveLsr ? ((lsr & TIOCSER_TEMT) ? "empty" : "busy") : "not reported");
}

TEST_F(PairApi, tx_empty_comes_once_when_the_output_has_drained)
{
    api.SetCommMask(h, EV_TXEMPTY);
    DWORD mask = 0;
    // Nothing was written: nothing to report.
    ASSERT_TRUE(StartWait(mask));
    EXPECT_EQ(api.WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    const std::string data = Pattern(4000, 3);
    std::string atPeer;
    std::thread reader([&] { atPeer = pty.Receive(data.size(), 20000); });
    DWORD written = 0;
    OVERLAPPED ov;
    EXPECT_TRUE(api.WriteFile(h, data.data(), DWORD(data.size()), &written, &ov));
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(api.WaitForSingleObject(event, 20000), WAIT_OBJECT_0) << DriverOutput(pty.Path());
    EXPECT_EQ(mask, EV_TXEMPTY);
    reader.join();
    EXPECT_EQ(atPeer.size(), data.size());
    DWORD errors = 0;
    COMSTAT stat;
    api.ClearCommError(h, &errors, &stat);
    EXPECT_EQ(stat.cbOutQue, 0u);
    // Reported once: no further wake-up while nothing is written, for
    // longer than any poll period.
    ASSERT_TRUE(StartWait(mask));
    const TIdleCost cost =
        OtherThreadsCostWhile([&] { EXPECT_EQ(api.WaitForSingleObject(event, 1500), WAIT_TIMEOUT); });
    EXPECT_TRUE(cost.UnderATenth()) << cost;
    api.SetCommMask(h, 0);
    api.WaitForSingleObject(event, 5000);
}

// A break from the far end, as the driver reports it. Only the virtual
// machine rig can make one: its cable puts a break on the line when asked
// (QEMU's telnet back end turns it into a break of the emulated port).
bool FarEndBreak(const std::string& node)
{
    return VmRig::Tell("break " + node);
}

// Why no break can come from the far end of the line `node` here; empty
// when one can.
std::string NoFarEndBreak(const std::string& node)
{
    if (!VmRig::Present() || !Pty::OnRealPair())
        return "needs the virtual machine rig (serial/tests/vm), whose cable sends a break";
    // QEMU's FTDI model takes the break from the cable (the bytes around it
    // arrive without the telnet command), but ftdi_sio counts none:
    // TIOCGICOUNT's brk stays 0. The model seems to send it in a status
    // packet without data, and ftdi_sio takes a break only with data.
    if (node.find("ttyUSB") != std::string::npos)
        return "QEMU's FTDI adapter hands no break to ftdi_sio that the driver reports";
    return "";
}

// The driver's own count of breaks received on `path` (-1: it keeps none).
int DriverBreaks(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    serial_icounter_struct counts{};
    const bool counted = fd >= 0 && ioctl(fd, TIOCGICOUNT, &counts) == 0;
    if (fd >= 0)
        ::close(fd);
    return counted ? counts.brk : -1;
}

// The bytes around a break as a raw terminal hands them on: the break
// itself comes as one NUL byte between them.
const std::string kAroundTheBreak("before\0after", 12);

TEST_F(PairApi, a_break_from_the_far_end_wakes_the_wait_and_is_in_the_errors)
{
    if (const std::string why = NoFarEndBreak(pty.Path()); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(api.SetCommMask(h, EV_BREAK));
    ASSERT_TRUE(pty.Send("before"));
    DWORD errors = 0;
    COMSTAT stat;
    for (int i = 0; i < 500 && (api.ClearCommError(h, &errors, &stat), stat.cbInQue < 6); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stat.cbInQue, 6u);
    DWORD mask = 0;
    ASSERT_TRUE(StartWait(mask));
    const int breaksBefore = DriverBreaks(pty.Path());
    ASSERT_TRUE(FarEndBreak(pty.Path()));
    ASSERT_EQ(api.WaitForSingleObject(event, 10000), WAIT_OBJECT_0)
        << "no break reported; the driver counted " << breaksBefore << " breaks before, "
        << DriverBreaks(pty.Path()) << " after";
    EXPECT_EQ(mask, DWORD(EV_BREAK));
    ASSERT_TRUE(api.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, DWORD(CE_BREAK));
    ASSERT_TRUE(pty.Send("after"));
    std::string got;
    for (int i = 0; i < 50 && got.size() < kAroundTheBreak.size(); ++i) {
        char buf[64];
        DWORD n = 0;
        OVERLAPPED ov;
        if (api.ReadFile(h, buf, sizeof buf, &n, &ov))
            got.append(buf, n);
    }
    EXPECT_EQ(got, kAroundTheBreak);
}

TEST(PairBreak, a_break_from_the_far_end_reaches_on_break_and_the_bytes_around_it_arrive)
{
    Pty peer;
    ASSERT_TRUE(peer.Ok());
    if (const std::string why = NoFarEndBreak(peer.Path()); !why.empty())
        GTEST_SKIP() << why;
    ui::BindToCurrentThread();
    TComm port(nullptr);
    port.SetDeviceName(peer.Path());
    port.SetBaudRate(br115200);
    int breaks = 0;
    std::string received;
    port.OnBreak = [&](TComponent*) { ++breaks; };
    port.OnRxChar = [&](TComponent*, uint32_t) {
        int32_t n = port.InQueCount();
        std::string chunk(size_t(std::max(n, 0)), '\0');
        int32_t got = n > 0 ? port.Read(chunk.data(), uint32_t(n)) : 0;
        received.append(chunk.data(), size_t(std::max(got, 0)));
    };
    port.Open();
    ASSERT_TRUE(port.Enabled());
    ASSERT_TRUE(peer.Send("before"));
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= 6; }, 10s));
    ASSERT_TRUE(FarEndBreak(peer.Path()));
    EXPECT_TRUE(PumpUntil([&] { return breaks > 0; }, 10s)) << "no break reported";
    ASSERT_TRUE(peer.Send("after"));
    EXPECT_TRUE(PumpUntil([&] { return received.size() >= kAroundTheBreak.size(); }, 10s));
    EXPECT_EQ(received, kAroundTheBreak);
    EXPECT_EQ(breaks, 1);
    port.Close();
}

TEST_F(PairApi, break_on_the_line_is_accepted_by_the_driver_and_ends_cleanly)
{
    // The bytes after a break arrive whole. The break sent here does not
    // cross the virtual machine's cable (QEMU's back ends carry no break out
    // of the guest); one coming in is tested above with the rig's cable.
    ASSERT_TRUE(api.EscapeCommFunction(h, SETBREAK)) << api.GetLastError();
    ASSERT_TRUE(api.EscapeCommFunction(h, CLRBREAK)) << api.GetLastError();
    DWORD written = 0;
    OVERLAPPED ov;
    EXPECT_TRUE(api.WriteFile(h, "after", 5, &written, &ov));
    // A real receiver may read the break as one NUL byte first.
    std::string got = pty.Receive(5);
    if (got.size() == 5 && got[0] == '\0')
        got = got.substr(1) + pty.Receive(1);
    EXPECT_EQ(got, "after");
}

}  // namespace

namespace {

// The adapter pulled out while the component writes (the virtual machine
// rig pulls it when asked).
TEST(PairUnplug, writing_when_the_adapter_goes_ends_with_a_short_count_and_the_port_closes_cleanly)
{
    if (!VmRig::Present() || !Pty::OnRealPair())
        GTEST_SKIP() << "needs the virtual machine rig (serial/tests/vm), which unplugs the adapter";
    ui::BindToCurrentThread();
    const std::string node = Pty::RealPair().first;
    {
        TPatientComm port(nullptr);
        port.SetDeviceName(node);
        port.SetBaudRate(br115200);
        int errors = 0;
        port.OnError = [&](TComponent*, int32_t) { ++errors; };
        port.Open();
        ASSERT_TRUE(port.Enabled());
        // Time-outs far beyond the bound on the calls after the unplug, so
        // that a call that waits for them shows however busy the machine is.
        ASSERT_TRUE(port.LengthenTimeouts());
        // The device reads, so the line keeps moving; the port writes in
        // small pieces until one is cut short. (QEMU's adapter stalls the
        // machine when far more is in flight than the cable holds, so no
        // single long write.)
        Pty peer;
        ASSERT_TRUE(peer.Ok());
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop)
                peer.Receive(1 << 20, 50);
        });
        const std::string piece(1024, 'u');
        std::atomic<int32_t> last{-2};
        std::atomic<int> pieces{0};
        std::thread writer([&] {
            for (int i = 0; i < 150; ++i) {
                last = port.Write(piece.data(), uint32_t(piece.size()));
                ++pieces;
                if (last != int32_t(piece.size()))
                    return;
                std::this_thread::sleep_for(10ms);
            }
        });
        EXPECT_TRUE(PumpUntil([&] { return pieces > 0; }, 10s));
        EXPECT_TRUE(VmRig::Ask("unplug", node));
        writer.join();
        stop = true;
        reader.join();
        EXPECT_LT(pieces.load(), 150) << "every write went through";
        EXPECT_GE(last.load(), 0);
        EXPECT_LT(last.load(), int32_t(piece.size()));
        EXPECT_TRUE(PumpUntil([&] { return errors >= 1; }, 10s));
        // Gone is gone: later calls end at once, and nothing spins.
        const TIdleCost cost = OtherThreadsCostWhile([] { PumpUntil([] { return false; }, 3s); });
        EXPECT_TRUE(cost.UnderATenth()) << cost;
        EXPECT_EQ(errors, 1);
        auto start = std::chrono::steady_clock::now();
        EXPECT_LE(port.Write("x", 1), 0);
        char c;
        EXPECT_LE(port.Read(&c, 1), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        port.Close();
        EXPECT_FALSE(port.Enabled());
    }
    EXPECT_EQ(DescriptorsOn(node), 0);
    ASSERT_TRUE(VmRig::Ask("plug", node));
    // Back: it opens and carries bytes again.
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    TComm port(nullptr);
    port.SetDeviceName(node);
    port.SetBaudRate(br115200);
    port.Open();
    ASSERT_TRUE(port.Enabled());
    EXPECT_EQ(port.Write("again", 5), 5);
    EXPECT_EQ(pty.Receive(5), "again");
}

}  // namespace
