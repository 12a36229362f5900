// The Linux serial layer on real pseudo-terminals.
#include "platform/SerialApi_posix.h"
#include "serial/tests/Pty.h"
#include "testsupport/Waits.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using namespace orb;
using namespace std::chrono_literals;

namespace {

// Each test gets its own pseudo-terminal, opened through the serial layer, and one event that its
// waits share. A test that closes h itself must set it back to INVALID_HANDLE_VALUE, or TearDown
// closes the same handle again.
class SerialIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        h = api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << api.GetLastError();
        COMMTIMEOUTS t;
        t.ReadIntervalTimeout = MAXDWORD;
        // In milliseconds: a read that finds nothing lasts about this long, which the time-out
        // test measures.
        t.ReadTotalTimeoutConstant = 1000;
        // Write time-outs grow with the length: three bytes that cannot leave add 303 ms before
        // WriteFile gives up.
        t.WriteTotalTimeoutMultiplier = 101;
        api.SetCommTimeouts(h, &t);
        event = api.CreateEvent(TRUE, FALSE);
    }
    void TearDown() override
    {
        // The port goes before the event, because a wait still pending on the port refers to that
        // event.
        if (h != INVALID_HANDLE_VALUE)
            api.CloseHandle(h);
        api.CloseHandle(event);
    }

    // ClearCommError also clears the collected line errors, so a test that checks errors must not
    // ask for the count first.
    DWORD InQueue()
    {
        DWORD errors;
        COMSTAT stat;
        api.ClearCommError(h, &errors, &stat);
        return stat.cbInQue;
    }
    // Bytes cross the pseudo-terminal in their own time, so the count is polled. It must equal n
    // exactly; a count that has gone past n does not pass.
    bool InQueueBecomes(DWORD n)
    {
        return orb::test::Eventually([&] { return InQueue() == n; });
    }
    // Starts a wait; true when it is pending.
    bool StartWait(DWORD& mask)
    {
        // The wait finishes after this call returns and then writes to mask and overlapped, so
        // both must outlive it; that is why overlapped is a member. Nothing here resets the event,
        // yet tests expect WAIT_TIMEOUT after an earlier signal: starting a wait has to clear it.
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        if (api.WaitCommEvent(h, &mask, &overlapped))
            return false;
        return api.GetLastError() == ERROR_IO_PENDING;
    }
    // Relies on ReadFile to finish before it returns, so got is final without a wait on ov. A
    // short or failed read shows as a shorter string in the caller's comparison.
    std::string ReadAll(DWORD n)
    {
        std::string out(n, '\0');
        DWORD got = 0;
        OVERLAPPED ov;
        api.ReadFile(h, out.data(), n, &got, &ov);
        out.resize(got);
        return out;
    }

    SerialApi& api = DefaultSerialApi();
    Pty pty;
    HANDLE h = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped;
};

TEST_F(SerialIo, the_line_settings_read_back_are_the_drivers_and_every_rate_reaches_it)
{
    ORB_PTY_ONLY("a UART's clock limits its rates (the 8250 here stops at 115200); "
                 "PairApi.the_settings_read_back_are_what_the_driver_applied checks a real driver");
    // 14400, 56000, 128000 and 256000 have no B constant in Linux's termios, so these rates reach
    // the driver only as plain numbers.
    const DWORD rates[] = {110, 300, 14400, 56000, 115200, 128000, 256000};
    for (DWORD rate : rates) {
        DCB d;
        ASSERT_TRUE(api.GetCommState(h, &d));
        d.BaudRate = rate;
        // The pseudo-terminal overrides size and parity although the call succeeds. Reading back
        // something other than what was asked shows that GetCommState asks the driver and does not
        // echo the last DCB.
        d.ByteSize = 7;
        d.Parity = MARKPARITY;
        d.StopBits = TWOSTOPBITS;
        ASSERT_TRUE(api.SetCommState(h, &d)) << rate;
        DCB back;
        api.GetCommState(h, &back);
        EXPECT_EQ(back.BaudRate, rate);
        EXPECT_EQ(back.ByteSize, 8);  // the pseudo-terminal keeps 8, no parity
        EXPECT_EQ(back.Parity, NOPARITY);
        EXPECT_EQ(back.StopBits, TWOSTOPBITS);
        // Looks at the driver past the serial layer, so a rate that is merely remembered by
        // GetCommState would not pass.
        serialio::Termios2 t;
        ASSERT_EQ(pty.DriverTermios(t), 0);
        EXPECT_EQ(t.ospeed, rate);
    }
}

TEST_F(SerialIo, impossible_line_settings_are_refused)
{
    struct Row {
        const char* name;
        BYTE byteSize;
        BYTE stopBits;
    };
    // Termios cannot express any of these: its sizes start at 5 bits, and its single stop-bit flag
    // means one and a half with 5 data bits and two with more on a usual UART.
    const Row rows[] = {{"four_data_bits", 4, ONESTOPBIT},
                        {"one_and_a_half_stop_bits_with_8_data_bits", 8, ONE5STOPBITS},
                        {"two_stop_bits_with_5_data_bits", 5, TWOSTOPBITS}};
    for (const Row& row : rows) {
        DCB d;
        api.GetCommState(h, &d);
        DCB before = d;
        d.ByteSize = row.byteSize;
        d.StopBits = row.stopBits;
        EXPECT_FALSE(api.SetCommState(h, &d)) << row.name;
        EXPECT_EQ(api.GetLastError(), ERROR_INVALID_PARAMETER) << row.name;
        // A refusal must leave the line as it was, so the size is read again and compared with the
        // one from before the call.
        DCB after;
        api.GetCommState(h, &after);
        EXPECT_EQ(after.ByteSize, before.ByteSize) << row.name;
    }
}

TEST_F(SerialIo, the_input_count_is_exact_beyond_what_the_terminal_reports)
{
    // The kernel's terminal buffer holds 4096 bytes, so 6000 can be counted only if the layer
    // moves them into its own queue, which is made large enough here.
    api.SetupComm(h, 8192, 2048);
    std::string data;
    // The pattern repeats every 26 bytes and 4096 is not a multiple of 26, so a lost or doubled
    // buffer of that size would shift the letters and fail the comparison.
    for (int i = 0; i < 6000; ++i)
        data += char('a' + i % 26);
    ASSERT_TRUE(pty.Send(data));
    EXPECT_TRUE(InQueueBecomes(6000));
    EXPECT_EQ(ReadAll(6000), data);
    EXPECT_EQ(InQueue(), 0u);
}

TEST_F(SerialIo, a_full_input_queue_holds_the_rest_back_in_order)
{
    api.SetupComm(h, 100, 2048);
    std::string data;
    // Covers each byte value: 0 to 255, then 0 to 43 again. Control characters such as XON, XOFF
    // and carriage return must come through unchanged.
    for (int i = 0; i < 300; ++i)
        data += char(i);
    ASSERT_TRUE(pty.Send(data));
    ASSERT_TRUE(InQueueBecomes(100));
    // Gives a queue that ignores its limit time to grow past 100 before the second look.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(InQueue(), 100u);
    std::string got;
    // Each read empties the queue and lets the next 100 bytes in, so three rounds bring all 300.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(InQueueBecomes(100));
        got += ReadAll(100);
    }
    EXPECT_EQ(got, data);
}

TEST_F(SerialIo, a_read_with_nothing_waiting_returns_after_the_time_out_with_what_came)
{
    char buf[8];
    DWORD got = 99;
    OVERLAPPED ov;
    auto start = std::chrono::steady_clock::now();
    // A time-out is a success with a count of zero, not an error; got starts at 99 to show that
    // the call writes it.
    EXPECT_TRUE(api.ReadFile(h, buf, sizeof buf, &got, &ov));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

TEST_F(SerialIo, the_event_character_and_received_bytes_complete_a_wait)
{
    DCB d;
    api.GetCommState(h, &d);
    d.EvtChar = '\n';
    ASSERT_TRUE(api.SetCommState(h, &d));
    // EV_RXFLAG stands for the arrival of EvtChar, so the character has to be set in the DCB as
    // well as the event in the mask.
    api.SetCommMask(h, EV_RXCHAR | EV_RXFLAG);
    DWORD mask = 0;
    ASSERT_TRUE(StartWait(mask));
    ASSERT_TRUE(pty.Send("ab\n"));
    // A real line may deliver the bytes one by one, each its own wake-up.
    DWORD seen = 0;
    // The first pass uses the wait started above; later passes start their own. If the three bytes
    // arrive singly, the first two wake-ups bring only EV_RXCHAR and the third adds EV_RXFLAG.
    for (int i = 0; i < 3 && !(seen & EV_RXFLAG); ++i) {
        if (i > 0 && !StartWait(mask)) {
            seen |= mask;  // it ended at once
            continue;
        }
        if (api.WaitForSingleObject(event, 5000) != WAIT_OBJECT_0)
            break;
        seen |= mask;
    }
    EXPECT_EQ(seen, EV_RXCHAR | EV_RXFLAG);
    ASSERT_TRUE(InQueueBecomes(3));
    EXPECT_EQ(ReadAll(3), "ab\n");
    // Everything was read: nothing is owed, the next wait stays pending.
    ASSERT_TRUE(StartWait(mask));
    EXPECT_EQ(api.WaitForSingleObject(event, 200), WAIT_TIMEOUT);
    // Ends the pending wait here, since it refers to the local mask, which is gone by the time
    // TearDown runs.
    api.SetCommMask(h, 0);
}

TEST_F(SerialIo, a_mask_of_zero_ends_a_pending_wait_and_one_about_to_start)
{
    api.SetCommMask(h, EV_RXCHAR);
    // Neither 0 nor a mask in use here, so the check for 0 below shows that the ended wait wrote
    // its result.
    DWORD mask = 99;
    ASSERT_TRUE(StartWait(mask));
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        api.SetCommMask(h, 0);
    });
    EXPECT_EQ(api.WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    closer.join();
    EXPECT_EQ(mask, 0u);
    // Set while nobody waited: the next wait ends at once instead of sleeping.
    api.SetCommMask(h, 0);
    EXPECT_FALSE(api.WaitCommEvent(h, &mask, &overlapped));
    // The error tells a cancelled wait from a pending one, which also returns FALSE but with
    // ERROR_IO_PENDING.
    EXPECT_EQ(api.GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(SerialIo, closing_the_handle_ends_a_pending_wait)
{
    api.SetCommMask(h, EV_RXCHAR);
    DWORD mask = 0;
    ASSERT_TRUE(StartWait(mask));
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        api.CloseHandle(h);
    });
    DWORD n;
    // With TRUE this blocks until the wait is over, so a close that left the wait pending would
    // hang the test here.
    EXPECT_FALSE(api.GetOverlappedResult(h, &overlapped, &n, TRUE));
    closer.join();
    // Only after the join, because the closer thread reads h; TearDown then skips the handle.
    h = INVALID_HANDLE_VALUE;
}

TEST_F(SerialIo, modem_lines_and_break_on_a_terminal_without_them_are_kept)
{
    ORB_PTY_ONLY("a real port has modem lines and reports them");
    for (DWORD f : {SETRTS, CLRRTS, SETDTR, CLRDTR, SETBREAK, CLRBREAK})
        EXPECT_TRUE(api.EscapeCommFunction(h, f)) << f << " error " << api.GetLastError();
    EXPECT_FALSE(api.EscapeCommFunction(h, 77));
    DWORD status = 99;
    // The call succeeds with no input lines on, even after RTS and DTR were set: outputs do not
    // show up in this status.
    ASSERT_TRUE(api.GetCommModemStatus(h, &status));
    EXPECT_EQ(status, 0u);
}

TEST_F(SerialIo, injected_line_events_reach_the_wait_the_errors_and_the_modem_status)
{
    api.SetCommMask(h, EV_CTS | EV_ERR);
    DWORD mask = 0;
    ASSERT_TRUE(StartWait(mask));
    SerialLineEvent e;
    e.events = EV_CTS | EV_ERR | EV_RING;  // EV_RING is not in the mask
    e.errors = CE_FRAME;
    e.setModem = true;
    e.modemStatus = MS_CTS_ON | MS_RLSD_ON;
    // The event is addressed by device path, not by handle, and comes after StartWait so that it
    // has to complete a wait already pending.
    ASSERT_TRUE(InjectSerialLineEvent(pty.Path(), e));
    EXPECT_EQ(api.WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(mask, EV_CTS | EV_ERR);
    DWORD errors = 0;
    COMSTAT stat;
    api.ClearCommError(h, &errors, &stat);
    EXPECT_EQ(errors, CE_FRAME);
    api.ClearCommError(h, &errors, &stat);
    EXPECT_EQ(errors, 0u);  // read once, then cleared
    DWORD status = 0;
    api.GetCommModemStatus(h, &status);
    // Unlike the errors, the modem status is a level: it is still there after the event was
    // delivered.
    EXPECT_EQ(status, MS_CTS_ON | MS_RLSD_ON);
    EXPECT_FALSE(InjectSerialLineEvent("/dev/no-such-port", e));
}

TEST_F(SerialIo, xoff_holds_our_output_without_sending_a_stop_byte)
{
    ORB_PTY_ONLY("a real driver takes the bytes into its own buffer (the write completes) and holds them there; ftdi_sio lets its first packet go");
    ASSERT_TRUE(api.EscapeCommFunction(h, SETXOFF));
    DWORD written = 99;
    OVERLAPPED ov;
    EXPECT_TRUE(api.WriteFile(h, "abc", 3, &written, &ov));  // times out held
    EXPECT_EQ(written, 0u);
    // Waits up to 200 ms for a single byte, so either a leaked data byte or a stop byte would fail
    // the test.
    EXPECT_EQ(pty.Receive(1, 200), "");
    ASSERT_TRUE(api.EscapeCommFunction(h, SETXON));
    EXPECT_TRUE(api.WriteFile(h, "abc", 3, &written, &ov));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(pty.Receive(3), "abc");
}

TEST_F(SerialIo, a_hang_up_is_reported_once_and_later_calls_fail_at_once)
{
    ORB_PTY_ONLY("closing the far end of a real line hangs nothing up; the rig unplugs the adapter instead");
    api.SetCommMask(h, EV_RXCHAR | EV_ERR);
    ASSERT_TRUE(pty.Send("last"));
    ASSERT_TRUE(InQueueBecomes(4));
    DWORD mask = 0;
    // The bytes were reported by nobody yet: the first wait ends at once.
    if (StartWait(mask)) {
        ASSERT_EQ(api.WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(mask, EV_RXCHAR);
    // The four bytes are still unread, but they were reported once and must not complete another
    // wait.
    ASSERT_TRUE(StartWait(mask));
    pty.CloseMaster();
    EXPECT_EQ(api.WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(mask, EV_ERR);
    // The bytes that came before the hang-up can still be read.
    EXPECT_EQ(ReadAll(4), "last");
    // No second report: the next wait sleeps.
    ASSERT_TRUE(StartWait(mask));
    EXPECT_EQ(api.WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    // Time-outs far beyond the bound below, so that a call that waits for
    // them shows however busy the machine is.
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 60000;
    t.WriteTotalTimeoutConstant = 60000;
    api.SetCommTimeouts(h, &t);
    auto start = std::chrono::steady_clock::now();
    DWORD n = 99;
    OVERLAPPED ov;
    EXPECT_FALSE(api.WriteFile(h, "x", 1, &n, &ov));
    EXPECT_EQ(api.GetLastError(), ERROR_BAD_COMMAND);
    char c;
    // The queue was emptied above, so this read has nothing left to deliver and must fail instead
    // of waiting.
    EXPECT_FALSE(api.ReadFile(h, &c, 1, &n, &ov));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    api.SetCommMask(h, 0);
    // Lets the ended wait finish before the local mask goes out of scope.
    EXPECT_EQ(api.WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
}

struct OpenRow {
    const char* name;
    std::string path;
    bool opens;       // CreateFile gives a handle
    DWORD error;      // when it does not
    DWORD fileType;   // when it does
};

TEST(SerialIoOpen, devices_that_are_no_ports_are_refused_or_typed_and_leak_nothing)
{
    SerialApi& api = DefaultSerialApi();
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/serialio-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/disk-file";
    { std::ofstream(file) << "x"; }
    const OpenRow rows[] = {
        {"missing_name", std::string(dir) + "/none", false, ERROR_FILE_NOT_FOUND, 0},
        {"empty_name", "", false, ERROR_FILE_NOT_FOUND, 0},
        {"directory", dir, false, ERROR_ACCESS_DENIED, 0},
        {"regular_file", file, true, 0, FILE_TYPE_DISK},
        {"character_device_that_is_no_terminal", "/dev/null", true, 0, FILE_TYPE_CHAR},
    };
    for (const OpenRow& row : rows) {
        const int before = OpenDescriptors();
        HANDLE h = api.CreateFile(row.path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, row.opens) << row.name;
        if (h == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(api.GetLastError(), row.error) << row.name;
        } else {
            EXPECT_EQ(api.GetFileType(h), row.fileType) << row.name;
            api.CloseHandle(h);
        }
        // Holds for both outcomes: a refused open must give back whatever it opened on the way,
        // and CloseHandle the rest.
        EXPECT_EQ(OpenDescriptors(), before) << row.name;
    }
    ::unlink(file.c_str());
    ::rmdir(dir);
}

TEST(SerialIoOpen, a_port_held_by_another_process_or_handle_is_refused)
{
    SerialApi& api = DefaultSerialApi();
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // The child answers through ready once it has tried the lock, then blocks on release and so
    // keeps the port until told to go.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
        // A flock lock is advisory: it keeps out only those who ask for it, so the layer has to
        // check for one itself.
        char c = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        // Leaves without running the parent's exit handlers or flushing its copied output buffers
        // a second time.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const int before = OpenDescriptors();
    HANDLE h = api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(api.GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenDescriptors(), before);
    (void)!::write(release[1], "x", 1);
    // The lock goes when the child's descriptor closes, so its exit must be complete before the
    // port is opened again.
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);

    // Free again; a second handle of our own is refused while the first is open.
    h = api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE second = api.CreateFile(pty.Path(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    api.CloseHandle(h);
}

}  // namespace
