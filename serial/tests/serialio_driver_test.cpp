// The Linux serial layer against what the driver itself holds and does, on
// the pair of Pty.h (a pseudo-terminal here; the device side is what the
// layer opens).
#include "platform/SerialApi_posix.h"
#include "serial/Comm.h"
#include "serial/tests/Pty.h"
#include "testsupport/Waits.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

using namespace orb;
using namespace std::chrono_literals;

namespace {

// The component with its port's read time-out lengthened, where a test
// tells a purge from that time-out by the clock: a long one lets the bound
// be wide.
class TPatientComm : public TComm {
public:
    using TComm::TComm;
    bool LengthenReadTimeout()
    {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutConstant = 60000;
        t.WriteTotalTimeoutMultiplier = 100;
        return Api().SetCommTimeouts(Handle(), &t);
    }
};

// The same through the component, whose Write and Read stop at a failed
// call of the driver and return what it reported.
class CommDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui::BindToCurrentThread();
        ui::SetWakeHandler(nullptr);
        ASSERT_TRUE(pty.Ok());
        port = std::make_unique<TPatientComm>(nullptr);
        port->SetDeviceName(pty.Path());
        port->SetBaudRate(br115200);
        port->Open();
        ASSERT_TRUE(port->Enabled());
    }
    void TearDown() override { port.reset(); }

    bool InQueueBecomes(int32_t n)
    {
        return orb::test::Eventually([&] { return port->InQueCount() == n; });
    }

    Pty pty;
    std::unique_ptr<TPatientComm> port;
};

TEST_F(CommDriver, a_read_purged_after_taking_bytes_returns_them)
{
    ASSERT_TRUE(port->LengthenReadTimeout());
    ASSERT_TRUE(pty.Send("ab"));
    ASSERT_TRUE(InQueueBecomes(2));
    char buf[4] = {};
    auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] { return port->Read(buf, 4); });
    ASSERT_TRUE(InQueueBecomes(0));  // taken; the read waits for two more
    port->PurgeIn();
    EXPECT_EQ(reader.get(), 2);
    // Ended by the purge, not by the read's time-out, which would return
    // the two bytes all the same.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST_F(CommDriver, a_write_purged_in_the_middle_returns_the_count_sent)
{
    std::string big(256 * 1024, 'w');  // far more than the terminal holds
    auto writer = std::async(std::launch::async, [&] { return port->Write(big.data(), uint32_t(big.size())); });
    ASSERT_EQ(pty.Receive(1).size(), 1u);  // under way
    port->PurgeOut();
    int32_t written = writer.get();
    EXPECT_GT(written, 0);
    EXPECT_LT(written, int32_t(big.size()));
}

// A pseudo-terminal's driver keeps 8 data bits and no parity, whatever it
// is asked for; a UART driver takes both.
bool IsPseudoTerminal(const std::string& path)
{
    return path.rfind("/dev/pts/", 0) == 0;
}

class SerialDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        // Opened before the layer's exclusive open, which would refuse it.
        probe = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        h = api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << api.GetLastError();
    }
    void TearDown() override
    {
        if (h != INVALID_HANDLE_VALUE)
            api.CloseHandle(h);
        if (probe >= 0)
            ::close(probe);
    }

    DWORD InQueue()
    {
        DWORD errors;
        COMSTAT stat;
        api.ClearCommError(h, &errors, &stat);
        return stat.cbInQue;
    }
    bool InQueueBecomes(DWORD n)
    {
        return orb::test::Eventually([&] { return InQueue() == n; });
    }
    // Long time-outs: a read or write ends by its purge or its bytes, never
    // by its clock.
    void PatientTimeouts()
    {
        COMMTIMEOUTS t;
        t.ReadTotalTimeoutConstant = 10000;
        t.WriteTotalTimeoutConstant = 10000;
        ASSERT_TRUE(api.SetCommTimeouts(h, &t));
    }

    serialio::Termios2 Held()
    {
        serialio::Termios2 t;
        EXPECT_EQ(serialio::GetTermios2(probe, t), 0);
        return t;
    }

    SerialApi& api = DefaultSerialApi();
    Pty pty;
    int probe = -1;
    HANDLE h = INVALID_HANDLE_VALUE;
};

// What the driver must hold, asked of a UART.
struct Expect {
    uint32_t speed;
    uint32_t size;
    uint32_t parity;  // of PARENB | PARODD | CMSPAR
    bool cstopb = false;
    bool crtscts = false;
    bool inpck = false;
    bool ixon = false;
    bool ixoff = false;
    uint8_t vstart = 17;
    uint8_t vstop = 19;
};

BYTE ByteSizeOf(uint32_t size)
{
    return size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
}

BYTE ParityOf(uint32_t bits)
{
    if (!(bits & PARENB))
        return NOPARITY;
    if (bits & CMSPAR)
        return (bits & PARODD) ? MARKPARITY : SPACEPARITY;
    return (bits & PARODD) ? ODDPARITY : EVENPARITY;
}

struct SettingsRow {
    const char* name;
    std::function<void(DCB&)> change;
    Expect expect;
};
void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }

class SerialDriverSettings : public SerialDriver, public ::testing::WithParamInterface<SettingsRow> {};

TEST_P(SerialDriverSettings, set_comm_state_reaches_the_driver_field_by_field)
{
    DCB d;
    ASSERT_TRUE(api.GetCommState(h, &d));
    d.XonChar = 17;
    d.XoffChar = 19;
    GetParam().change(d);
    ASSERT_TRUE(api.SetCommState(h, &d)) << api.GetLastError();
    const serialio::Termios2 t = Held();
    Expect e = GetParam().expect;
    if (IsPseudoTerminal(pty.Path())) {
        e.size = CS8;
        e.parity &= ~PARENB;
    }
    EXPECT_EQ(t.ospeed, e.speed);
    EXPECT_EQ(t.ispeed, e.speed);
    EXPECT_EQ(t.cflag & CSIZE, e.size);
    EXPECT_EQ(t.cflag & (PARENB | PARODD | CMSPAR), e.parity);
    EXPECT_EQ((t.cflag & CSTOPB) != 0, e.cstopb);
    EXPECT_EQ((t.cflag & CRTSCTS) != 0, e.crtscts);
    EXPECT_EQ(t.cflag & (CLOCAL | CREAD), uint32_t(CLOCAL | CREAD));
    EXPECT_EQ((t.iflag & INPCK) != 0, e.inpck);
    EXPECT_EQ((t.iflag & IXON) != 0, e.ixon);
    EXPECT_EQ((t.iflag & IXOFF) != 0, e.ixoff);
    EXPECT_EQ(t.cc[VSTART], e.vstart);
    EXPECT_EQ(t.cc[VSTOP], e.vstop);
    // GetCommState reports what the driver holds.
    DCB back;
    ASSERT_TRUE(api.GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, e.speed);
    EXPECT_EQ(back.ByteSize, ByteSizeOf(e.size));
    EXPECT_EQ(back.Parity, ParityOf(e.parity));
    EXPECT_EQ(back.StopBits, !e.cstopb ? ONESTOPBIT : e.size == CS5 ? ONE5STOPBITS : TWOSTOPBITS);
    EXPECT_EQ(bool(back.fOutxCtsFlow), e.crtscts);
    EXPECT_EQ(bool(back.fParity), e.inpck);
    EXPECT_EQ(bool(back.fOutX), e.ixon);
    EXPECT_EQ(bool(back.fInX), e.ixoff);
    EXPECT_EQ(BYTE(back.XonChar), e.vstart);
    EXPECT_EQ(BYTE(back.XoffChar), e.vstop);
    // Raw mode stays: no echo, no line editing, no output processing.
    EXPECT_EQ(t.lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.oflag & OPOST, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialDriverSettings,
    ::testing::Values(
        SettingsRow{"the_tools_8n1_at_115200",
                    [](DCB& d) { d.BaudRate = 115200; d.ByteSize = 8; d.Parity = NOPARITY; d.StopBits = ONESTOPBIT; },
                    Expect{115200, CS8, 0}},
        SettingsRow{"seven_even_two_with_parity_check_at_9600",
                    [](DCB& d) {
                        d.BaudRate = 9600;
                        d.ByteSize = 7;
                        d.Parity = EVENPARITY;
                        d.StopBits = TWOSTOPBITS;
                        d.fParity = 1;
                    },
                    [] { Expect e{9600, CS7, PARENB}; e.cstopb = e.inpck = true; return e; }()},
        SettingsRow{"five_mark_one_and_a_half_at_110",
                    [](DCB& d) { d.BaudRate = 110; d.ByteSize = 5; d.Parity = MARKPARITY; d.StopBits = ONE5STOPBITS; },
                    [] { Expect e{110, CS5, PARENB | PARODD | CMSPAR}; e.cstopb = true; return e; }()},
        SettingsRow{"six_odd_one_at_a_rate_of_no_b_code",
                    [](DCB& d) { d.BaudRate = 45450; d.ByteSize = 6; d.Parity = ODDPARITY; d.StopBits = ONESTOPBIT; },
                    Expect{45450, CS6, PARENB | PARODD}},
        SettingsRow{"rts_cts_handshake",
                    [](DCB& d) { d.BaudRate = 57600; d.ByteSize = 8; d.Parity = SPACEPARITY; d.fOutxCtsFlow = 1;
                                 d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
                    [] { Expect e{57600, CS8, PARENB | CMSPAR}; e.crtscts = true; return e; }()},
        SettingsRow{"xon_xoff_both_ways_with_other_characters",
                    [](DCB& d) { d.BaudRate = 19200; d.ByteSize = 8; d.Parity = NOPARITY; d.fOutX = d.fInX = 1;
                                 d.XonChar = 'Q'; d.XoffChar = 'S'; },
                    [] { Expect e{19200, CS8, 0}; e.ixon = e.ixoff = true; e.vstart = 'Q'; e.vstop = 'S'; return e; }()}),
    [](const auto& info) { return std::string(info.param.name); });

// How a read or write that ended reports itself: as done, or failed with
// the count it moved.
struct Outcome {
    BOOL done;
    DWORD error;  // after a pending report, GetOverlappedResult's
    DWORD count;
};

Outcome Collect(SerialApi& api, HANDLE h, BOOL done, DWORD count, OVERLAPPED& ov)
{
    if (done)
        return {TRUE, ERROR_SUCCESS, count};
    DWORD error = api.GetLastError();
    if (error != ERROR_IO_PENDING)
        return {FALSE, error, count};
    EXPECT_FALSE(api.GetOverlappedResult(h, &ov, &count, TRUE));
    return {FALSE, api.GetLastError(), count};
}

struct PurgeRow {
    const char* name;
    DWORD flags;
    bool reading;  // a read in progress; otherwise a write
    bool aborts;
};
void PrintTo(const PurgeRow& row, std::ostream* os) { *os << row.name; }

class SerialDriverPurge : public SerialDriver, public ::testing::WithParamInterface<PurgeRow> {};

TEST_P(SerialDriverPurge, aborts_only_its_own_direction_and_loses_no_byte)
{
    const PurgeRow& row = GetParam();
    PatientTimeouts();
    if (row.reading) {
        ASSERT_TRUE(pty.Send("ab"));
        ASSERT_TRUE(InQueueBecomes(2));
        char buf[4] = {};
        OVERLAPPED ov;
        auto reader = std::async(std::launch::async, [&] {
            DWORD got = 0;
            BOOL done = api.ReadFile(h, buf, 4, &got, &ov);
            return Collect(api, h, done, got, ov);
        });
        ASSERT_TRUE(InQueueBecomes(0));  // the read took "ab" and waits for more
        ASSERT_TRUE(api.PurgeComm(h, row.flags));
        if (row.aborts) {
            Outcome o = reader.get();
            EXPECT_EQ(o.error, ERROR_OPERATION_ABORTED);
            EXPECT_EQ(o.count, 2u);
            EXPECT_EQ(std::string(buf, 2), "ab");
        } else {
            ASSERT_TRUE(pty.Send("cd"));
            Outcome o = reader.get();
            EXPECT_TRUE(o.done) << o.error;
            EXPECT_EQ(o.count, 4u);
            EXPECT_EQ(std::string(buf, 4), "abcd");
        }
        return;
    }
    // Far more than the terminal holds: the write waits for the other side.
    std::string big(256 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    OVERLAPPED ov;
    auto writer = std::async(std::launch::async, [&] {
        DWORD sent = 0;
        BOOL done = api.WriteFile(h, big.data(), DWORD(big.size()), &sent, &ov);
        return Collect(api, h, done, sent, ov);
    });
    std::string received = pty.Receive(1);
    ASSERT_EQ(received.size(), 1u);  // the write is under way
    ASSERT_TRUE(api.PurgeComm(h, row.flags));
    if (row.aborts) {
        Outcome o = writer.get();
        EXPECT_EQ(o.error, ERROR_OPERATION_ABORTED);
        ASSERT_GT(o.count, 0u);
        ASSERT_LT(o.count, big.size());
        // Exactly the bytes counted reach the other side: the next byte
        // written comes right after them.
        received += pty.Receive(o.count - 1);
        EXPECT_EQ(received.size(), o.count);
        EXPECT_TRUE(received == big.substr(0, o.count));
        DWORD n = 0;
        OVERLAPPED next;
        EXPECT_TRUE(api.WriteFile(h, "#", 1, &n, &next));
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(pty.Receive(1), "#");
    } else {
        received += pty.Receive(big.size() - 1, 10000);
        Outcome o = writer.get();
        EXPECT_TRUE(o.done) << o.error;
        EXPECT_EQ(o.count, big.size());
        EXPECT_TRUE(received == big) << received.size() << " bytes came";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialDriverPurge,
    ::testing::Values(
        PurgeRow{"tx_abort_leaves_a_read_in_progress", PURGE_TXABORT | PURGE_TXCLEAR, true, false},
        PurgeRow{"rx_abort_ends_a_read_with_the_bytes_it_took", PURGE_RXABORT, true, true},
        PurgeRow{"rx_abort_leaves_a_write_in_progress", PURGE_RXABORT | PURGE_RXCLEAR, false, false},
        PurgeRow{"tx_abort_ends_a_write_with_the_count_sent", PURGE_TXABORT, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialDriver, a_read_ended_by_closing_the_handle_returns_the_bytes_it_took)
{
    PatientTimeouts();
    ASSERT_TRUE(pty.Send("xyz"));
    ASSERT_TRUE(InQueueBecomes(3));
    char buf[8] = {};
    OVERLAPPED ov;
    auto reader = std::async(std::launch::async, [&] {
        DWORD got = 0;
        BOOL done = api.ReadFile(h, buf, sizeof buf, &got, &ov);
        return Collect(api, h, done, got, ov);
    });
    ASSERT_TRUE(InQueueBecomes(0));
    // The handle stays in the table until CloseHandle: keep a copy to ask
    // for the result after it.
    HANDLE closing = h;
    h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(api.CloseHandle(closing));
    Outcome o = reader.get();
    EXPECT_EQ(o.count, 3u);
    EXPECT_EQ(std::string(buf, 3), "xyz");
}

TEST_F(SerialDriver, tx_empty_comes_once_the_driver_holds_no_more_output)
{
    HANDLE event = api.CreateEvent(TRUE, FALSE);
    ASSERT_TRUE(api.SetCommMask(h, EV_TXEMPTY));
    const std::string line(120, 'x');
    DWORD n = 0;
    OVERLAPPED wov;
    ASSERT_TRUE(api.WriteFile(h, line.data(), DWORD(line.size()), &n, &wov));
    ASSERT_EQ(n, line.size());
    OVERLAPPED ov;
    ov.hEvent = event;
    DWORD mask = 0;
    if (!api.WaitCommEvent(h, &mask, &ov)) {
        ASSERT_EQ(api.GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(api.WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(mask, EV_TXEMPTY);
    int queued = -1;
    EXPECT_EQ(ioctl(probe, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(pty.Receive(line.size()), line);
    api.CloseHandle(event);
}

// A driver whose output stands still for longer than its wire time and
// then drains without waking the port, as an FTDI adapter does behind a
// slow far end; the hook stands for its TIOCOUTQ and TIOCSERGETLSR.
struct StallRow {
    const char* name;
    int transmitterEmpty;  // what the transmitter report says throughout
};
void PrintTo(const StallRow& row, std::ostream* os) { *os << row.name; }

class SerialDriverStall : public SerialDriver, public ::testing::WithParamInterface<StallRow> {
protected:
    static inline std::atomic<int> held{0};
    static inline std::atomic<int> transmitter{-1};
    static inline std::atomic<int> looks{0};
    static serialio::OutputState Probe(int)
    {
        ++looks;
        return {held, transmitter};
    }
    void SetUp() override
    {
        held = 300;
        transmitter = GetParam().transmitterEmpty;
        looks = 0;
        SetSerialOutputProbeForTests(Probe);
        SerialDriver::SetUp();
    }
    void TearDown() override
    {
        SerialDriver::TearDown();
        SetSerialOutputProbeForTests(nullptr);
    }
};

TEST_P(SerialDriverStall, tx_empty_comes_when_an_output_that_stood_still_drains)
{
    HANDLE event = api.CreateEvent(TRUE, FALSE);
    ASSERT_TRUE(api.SetCommMask(h, EV_TXEMPTY));
    DWORD n = 0;
    OVERLAPPED wov;
    ASSERT_TRUE(api.WriteFile(h, "0123456789", 10, &n, &wov));
    OVERLAPPED ov;
    ov.hEvent = event;
    DWORD mask = 0;
    ASSERT_FALSE(api.WaitCommEvent(h, &mask, &ov));
    ASSERT_EQ(api.GetLastError(), ERROR_IO_PENDING);
    auto waiter = std::async(std::launch::async, [&] { return api.WaitForSingleObject(event, 20000); });
    // The far end takes nothing for a while: many times the wire time of
    // what is held, so the layer has judged the output stuck more than once.
    std::this_thread::sleep_for(1500ms);
    const int looksWhileHeld = looks;
    EXPECT_NE(waiter.wait_for(0s), std::future_status::ready) << "reported drained while held";
    // A look every wire time would be some 18 here; growing waits take few.
    EXPECT_LE(looksWhileHeld, 12);
    held = 0;  // drained, and nothing wakes the port
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "no event after the output drained";
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(mask, DWORD(EV_TXEMPTY));
    api.CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialDriverStall,
    ::testing::Values(StallRow{"no_transmitter_report", -1},
                      // QEMU's FTDI model never sets the bit in its status.
                      StallRow{"a_transmitter_report_that_never_says_empty", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CounterRow {
    const char* name;
    serialio::LineCounts moved;
    DWORD event;
    DWORD error;
};
void PrintTo(const CounterRow& row, std::ostream* os) { *os << row.name; }

serialio::LineCounts Moved(int serialio::LineCounts::*field)
{
    serialio::LineCounts c;
    c.*field = 1;
    return c;
}

class SerialDriverCounters : public SerialDriver, public ::testing::WithParamInterface<CounterRow> {};

// No emulated UART raises modem-status interrupts, and a pseudo-terminal
// counts nothing: the hook moves the counters and wakes the port the way
// its TIOCMIWAIT watch does on a real driver.
TEST_P(SerialDriverCounters, a_counter_that_moves_wakes_the_wait_without_data)
{
    const CounterRow& row = GetParam();
    HANDLE event = api.CreateEvent(TRUE, FALSE);
    ASSERT_TRUE(api.SetCommMask(h, EV_RXCHAR | EV_CTS | EV_DSR | EV_RING | EV_RLSD | EV_ERR | EV_BREAK));
    OVERLAPPED ov;
    ov.hEvent = event;
    DWORD mask = 0;
    ASSERT_FALSE(api.WaitCommEvent(h, &mask, &ov));
    ASSERT_EQ(api.GetLastError(), ERROR_IO_PENDING);
    auto waiter = std::async(std::launch::async, [&] { return api.WaitForSingleObject(event, 10000); });
    SerialLineEvent e;
    e.counts = row.moved;
    ASSERT_TRUE(InjectSerialLineEvent(pty.Path(), e));
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(mask, row.event);
    DWORD errors = 0;
    COMSTAT stat;
    ASSERT_TRUE(api.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, row.error);
    EXPECT_EQ(stat.cbInQue, 0u);
    api.CloseHandle(event);
}

using C = serialio::LineCounts;
INSTANTIATE_TEST_SUITE_P(
    Rows, SerialDriverCounters,
    ::testing::Values(CounterRow{"cts_change", Moved(&C::cts), EV_CTS, 0},
                      CounterRow{"dsr_change", Moved(&C::dsr), EV_DSR, 0},
                      CounterRow{"ring", Moved(&C::rng), EV_RING, 0},
                      CounterRow{"carrier_change", Moved(&C::dcd), EV_RLSD, 0},
                      CounterRow{"break", Moved(&C::brk), EV_BREAK, CE_BREAK},
                      CounterRow{"framing_error", Moved(&C::frame), EV_ERR, CE_FRAME},
                      CounterRow{"parity_error", Moved(&C::parity), EV_ERR, CE_RXPARITY},
                      CounterRow{"uart_overrun", Moved(&C::overrun), EV_ERR, CE_OVERRUN},
                      CounterRow{"kernel_buffer_overflow", Moved(&C::bufOverrun), EV_ERR, CE_RXOVER}),
    [](const auto& info) { return std::string(info.param.name); });

// The modem-line watch with its TIOCMIWAIT replaced: a pipe stands for the
// driver's modem-status interrupt (no emulated UART here raises one).
class SerialModemWatch : public ::testing::Test {
protected:
    static inline int changes[2] = {-1, -1};

    // Blocks until a byte comes through the pipe (a line changed) or a
    // signal ends the wait, as TIOCMIWAIT does.
    static int FakeWait(int)
    {
        pollfd p{changes[0], POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0)
            return -1;
        char c;
        return ::read(changes[0], &c, 1) == 1 ? 0 : -1;
    }

    void SetUp() override
    {
        ASSERT_EQ(pipe(changes), 0);
        SetSerialModemWaitForTests(FakeWait);
        ASSERT_TRUE(pty.Ok());
    }
    void TearDown() override
    {
        SetSerialModemWaitForTests(nullptr);
        for (int& fd : changes)
            ::close(fd);
    }

    static int Threads()
    {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

    HANDLE Open()
    {
        return api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    }

    SerialApi& api = DefaultSerialApi();
    Pty pty;
};

TEST_F(SerialModemWatch, a_line_change_wakes_the_waiting_monitor_without_data)
{
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = api.CreateEvent(TRUE, FALSE);
    ASSERT_TRUE(api.SetCommMask(h, EV_RXCHAR | EV_CTS));
    OVERLAPPED ov;
    ov.hEvent = event;
    DWORD mask = 0;
    ASSERT_FALSE(api.WaitCommEvent(h, &mask, &ov));
    ASSERT_EQ(api.GetLastError(), ERROR_IO_PENDING);
    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
        tid = gettid();
        return api.WaitForSingleObject(event, 10000);
    });
    // Asleep in the port's wait, after its last look at the counters.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
            std::string where;
            std::getline(wchan, where);
            if (tid && where.find("epoll") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }());
    // The driver counts the change but nothing readable tells of it...
    SerialLineEvent e;
    e.counts.cts = 1;
    e.quietCounts = true;
    ASSERT_TRUE(InjectSerialLineEvent(pty.Path(), e));
    // ...until the watch's wait returns.
    ASSERT_EQ(::write(changes[1], "c", 1), 1);
    // Woken by the watch, not by the last look at the end of its 10 s.
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(mask, DWORD(EV_CTS));
    api.CloseHandle(event);
    api.CloseHandle(h);
}

TEST_F(SerialModemWatch, closing_ends_the_watch_at_once_and_leaves_no_thread)
{
    // One open and close first: a runtime's own threads that start with the
    // first thread of the program (a sanitizer's) are then counted in before.
    HANDLE first = Open();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(api.CloseHandle(first));
    const int before = Threads();
    for (int i = 0; i < 20; ++i) {
        HANDLE h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Threads(), before + 1);
        // Closed at once or a little later: the signal that ends the wait
        // may come before the thread is inside it.
        if (i % 2)
            std::this_thread::sleep_for(2ms);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(api.CloseHandle(h));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(Threads(), before);
    }
}

}  // namespace
