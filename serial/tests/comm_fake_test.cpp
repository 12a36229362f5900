// The serial port component against a scripted fake of the serial
// functions: exact calls, their order, and the failure messages.
#include "serial/Comm.h"
#include "serial/tests/FakeSerialApi.h"
#include "testsupport/Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace orb;
using Strings = std::vector<std::string>;

namespace {

using orb::test::Eventually;

// A driver DCB whose every flag is on and whose flow-control fields are
// unusual, so a field the component must leave alone shows if it was touched.
DCB DriverDcb()
{
    DCB d;
    // 1234 is none of the rates the component can set, so a rate that Open failed to write would
    // show up in the DCB.
    d.BaudRate = 1234;
    d.fBinary = 1;
    d.fParity = 1;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 1;
    d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 1;
    // The one flow flag left at 0. With fOutX at 1 beside it, a component that swapped the two
    // XON/XOFF flags would be caught, and it matches the last entry of DcbExpect's default flow
    // array.
    d.fInX = 0;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fRtsControl = RTS_CONTROL_TOGGLE;
    // CommDcb expects this still to be 1 after Open, so the component has to build on the DCB it
    // read from the driver and not on an empty one.
    d.fAbortOnError = 1;
    return d;
}

// Every suite here builds on this fixture. The test's own thread plays the UI thread, the
// component runs its real monitor thread, and the fake records the calls of both. A test scripts
// the fake, acts on the port, then compares the recorded calls or the notifications.
class CommFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Monitor wake-ups are dispatched to the UI thread, so the test thread has to be bound as
        // that thread before a port can open. A test then lets the queued calls run with
        // ui::WaitUntil.
        ui::BindToCurrentThread();
        ui::SetWakeHandler(nullptr);
        // Has to be in place before Open, which reads the driver's state, changes the fields it
        // owns and writes the result back.
        fake.driverDcb = DriverDcb();
        port = std::make_unique<TComm>(nullptr, fake);
    }
    void TearDown() override
    {
        // Destroying the port closes it and ends its monitor, so no thread is left using the fake
        // when the next test starts.
        port.reset();
        ui::SetWakeHandler(nullptr);
    }

    // Open returns before the monitor thread has necessarily reached its first wait. Waiting for
    // it here keeps its start-up calls out of the log that the test looks at, since they are all
    // made before ClearCalls. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void OpenPort()
    {
        port->Open();
        ASSERT_TRUE(Eventually([&] { return fake.WaitPending(); }));
        fake.ClearCalls();
    }

    // Declared before the port so that it is destroyed after it: closing the port still calls into
    // the fake.
    FakeSerialApi fake;
    std::unique_ptr<TComm> port;
};

// Pins the whole call sequence of one Open and one Close. The mask goes to the driver twice: first
// with all nine events, 0x1ff, and at the end with the chosen ones, evRxChar and evError, which is
// 0x81. SetupComm comes twice as well, once as part of applying the line settings and once as a
// step of Open itself.
TEST_F(CommFake, open_calls_the_driver_in_the_fixed_order_and_close_stops_the_monitor_first)
{
    port->SetDeviceName("COM3");
    port->SetMonitorEvents(CommEvents({evRxChar, evError}));
    port->SetBaudRate(br115200);
    // Stored only: the driver's time-outs below stay the fixed ones.
    port->SetReadTimeout(5);
    port->SetWriteTimeout(6);
    fake.ClearCalls();
    port->Open();
    EXPECT_EQ(fake.Calls(), (Strings{"CreateFile(COM3,0xc0000000,0,3,0x40000080)", "GetFileType",
                                     "SetCommMask(0x1ff)", "SetCommTimeouts", "SetupComm(4096,2048)",
                                     "GetCommState", "SetCommState(115200)", "SetupComm(4096,2048)",
                                     "SetCommMask(0x81)"}));
    // Had the stored values 5 and 6 leaked into the driver's time-outs, they would show in this
    // block, which expects 1000 for reads and 0 for the write constant.
    EXPECT_EQ(fake.lastTimeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(fake.lastTimeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(fake.lastTimeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(fake.lastTimeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_TRUE(port->Enabled());
    ASSERT_TRUE(Eventually([&] { return fake.WaitPending(); }));

    fake.ClearCalls();
    port->Close();
    // This list leaves out the calls the monitor makes as it ends, and the unfiltered one below
    // has them too. The zero mask comes first because it is what gets the monitor out of its
    // pending wait.
    EXPECT_EQ(fake.Calls(true), (Strings{"SetCommMask(0x0)", "CloseHandle(port)"}));
    // The monitor's end (its event, the purge) comes before the handle closes.
    Strings all = fake.Calls(false);
    // Gives the index of the first matching call, or all.size() when there is none. A missing call
    // therefore fails the check in which it stands on the left, and that is why the purge is used
    // on both sides: were it missing, the first two checks would pass but the last would not.
    auto at = [&](const std::string& s) { return std::find(all.begin(), all.end(), s) - all.begin(); };
    EXPECT_LT(at("SetCommMask(0x0)"), at("PurgeComm(0xf)"));
    EXPECT_LT(at("CloseHandle(event)"), at("PurgeComm(0xf)"));
    EXPECT_LT(at("PurgeComm(0xf)"), at("CloseHandle(port)"));
    EXPECT_FALSE(port->Enabled());
}

// One way for Open to go wrong and the state it leaves. enabled and monitored are separate because
// a failure after the handle is stored leaves the port open, with or without a running monitor,
// and Close then has different work to do.
struct OpenFailureRow {
    // Also used as the test's name suffix, so it may hold only letters, digits and underscores and
    // must be unique among the rows.
    const char* name;
    std::function<void(FakeSerialApi&)> script;
    const char* message;  // "" when Open returns quietly
    bool enabled;
    bool monitored;
};
// googletest finds this by argument-dependent lookup. Without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const OpenFailureRow& row, std::ostream* os) { *os << row.name; }

class CommOpenFailure : public CommFake, public ::testing::WithParamInterface<OpenFailureRow> {};

// Runs Open against the scripted failure, then proves that Close can still tidy up from that
// state. The port lock is taken on another thread because a lock that lets its owner in again
// would hide one that was never released. If it were still held, get() would hang and not report a
// failure.
TEST_P(CommOpenFailure, leaves_the_state_of_the_table)
{
    const OpenFailureRow& row = GetParam();
    row.script(fake);
    std::string message;
    try {
        port->Open();
    } catch (const ECommError& e) {
        // When Open returns quietly the string stays empty, which is how a row with "" says that
        // no exception is expected. An exception of another type is not caught here and fails the
        // test.
        message = e.Message();
    }
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(port->Enabled(), row.enabled);
    if (row.monitored) {
        EXPECT_TRUE(Eventually([&] { return fake.WaitPending(); }));
    }
    // The port lock was released on the way out.
    std::async(std::launch::async, [&] { port->Lock(); port->Unlock(); }).get();

    fake.ClearCalls();
    port->Close();
    // Stays empty for a port that never became enabled: its Close must not touch the driver. An
    // open port without a monitor skips the zero mask, as there is no wait to end.
    Strings expected;
    if (row.enabled && row.monitored)
        expected = {"SetCommMask(0x0)", "CloseHandle(port)"};
    else if (row.enabled)
        expected = {"CloseHandle(port)"};
    EXPECT_EQ(fake.Calls(), expected);
    if (!row.monitored) {
        EXPECT_EQ(fake.Count("WaitCommEvent"), 0);
    }
    EXPECT_FALSE(port->Enabled());
    // A closed port answers -1 to a write, even when the Open before it failed half-way.
    EXPECT_EQ(port->Write("x", 1), -1);
}

// The third argument of FailCall picks which call fails. SetupComm is called twice by Open: the
// first refusal, while settings are applied, is ignored, and the second raises but leaves the port
// open and monitored. Refused time-outs or line settings raise before the monitor is started, so
// the port is enabled with nothing watching it.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommOpenFailure,
    ::testing::Values(
        OpenFailureRow{"device_cannot_be_opened", [](FakeSerialApi& f) { f.FailCall("CreateFile", 2); }, "",
                       false, false},
        OpenFailureRow{"not_a_character_device", [](FakeSerialApi& f) { f.fileType = FILE_TYPE_DISK; }, "",
                       false, false},
        OpenFailureRow{"timeouts_refused", [](FakeSerialApi& f) { f.FailCall("SetCommTimeouts", 31); },
                       "Error updating CommTimeouts (Error: 31)", true, false},
        OpenFailureRow{"line_settings_refused", [](FakeSerialApi& f) { f.FailCall("SetCommState", 87); },
                       "Error updating DataControlBlock (Error: 87)", true, false},
        OpenFailureRow{"buffers_refused", [](FakeSerialApi& f) { f.FailCall("SetupComm", 5, 2); },
                       "Error initializing Read/Write Buffers (Error: 5)", true, true},
        OpenFailureRow{"buffers_refused_while_applying_settings_is_ignored",
                       [](FakeSerialApi& f) { f.FailCall("SetupComm", 5, 1); }, "", true, true},
        OpenFailureRow{"driver_state_unreadable_is_ignored",
                       [](FakeSerialApi& f) { f.FailCall("GetCommState", 1); }, "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The second Open has to be refused before it reaches the driver, so that the running monitor and
// the handle in use are not disturbed.
TEST_F(CommFake, open_on_an_open_port_raises_and_changes_nothing)
{
    OpenPort();
    try {
        port->Open();
        FAIL() << "no failure";
    } catch (const ECommError& e) {
        EXPECT_EQ(e.Message(), "Port already assigned (open) (Error: -1)");
        // -1 marks a failure found by the component itself. A failure of the driver carries the
        // code the driver gave, such as 31 or 87 in the rows above.
        EXPECT_EQ(e.Code(), -1);
    }
    // CheckOpen raises when the port is already open and passes when it is closed, not the other
    // way round.
    EXPECT_THROW(port->CheckOpen(), ECommError);
    // The unfiltered list, so the monitor thread made no call either. With its wait still pending,
    // the refused Open did not wake it.
    EXPECT_EQ(fake.Calls(false), Strings{});
    EXPECT_TRUE(port->Enabled());
    EXPECT_TRUE(fake.WaitPending());
    port->Close();
    EXPECT_NO_THROW(port->CheckOpen());
}

// What Open should hand to the driver. The defaults describe a component with no property changed,
// on top of DriverDcb, so a row needs to name only the fields its setting affects.
struct DcbExpect {
    DWORD baud = 9600;
    BYTE parity = NOPARITY;
    BYTE stopBits = ONESTOPBIT;
    BYTE byteSize = 8;
    // Bit 0 is fParity and bit 4 is fNull, the order of the option bits in TCommOptions. DriverDcb
    // has all five on, so the default of 0 also proves that Open clears the ones not asked for.
    TCommOptions flags = 0;  // fParity, fDsrSensitivity, fTXContinueOnXoff, fErrorChar, fNull
    // Flow fields: outxCts, outxDsr, dtrControl, rtsControl, outX, inX; the
    // driver's values unless set.
    DWORD flow[6] = {1, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, 1, 0};
};

struct DcbRow {
    const char* name;
    std::function<void(TThreadComm&)> settings;
    DcbExpect expect;
};
void PrintTo(const DcbRow& row, std::ostream* os) { *os << row.name; }

class CommDcb : public CommFake, public ::testing::WithParamInterface<DcbRow> {};

// The settings are made while the port is closed, where they are only stored, so what the fake
// received in SetCommState is the work of Open alone.
TEST_P(CommDcb, open_puts_the_settings_into_the_dcb)
{
    GetParam().settings(*port);
    port->Open();
    const DCB& d = fake.lastDcb;
    const DcbExpect& e = GetParam().expect;
    EXPECT_EQ(d.BaudRate, e.baud);
    EXPECT_EQ(d.Parity, e.parity);
    EXPECT_EQ(d.StopBits, e.stopBits);
    EXPECT_EQ(d.ByteSize, e.byteSize);
    // Packs the five flags into one number that can be compared with the options directly. Parity
    // check and null strip, for example, give 1 | 1 << 4 = 0x11.
    TCommOptions flags = TCommOptions(d.fParity | d.fDsrSensitivity << 1 | d.fTXContinueOnXoff << 2 |
                                      d.fErrorChar << 3 | d.fNull << 4);
    EXPECT_EQ(flags, e.flags);
    DWORD flow[6] = {d.fOutxCtsFlow, d.fOutxDsrFlow, d.fDtrControl, d.fRtsControl, d.fOutX, d.fInX};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(flow[i], e.flow[i]) << "flow field " << i;
    // The limits and the two flags below are the same for every row: no setting in the table may
    // influence them.
    EXPECT_EQ(d.XonLim, 1024);
    EXPECT_EQ(d.XoffLim, 1024);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fAbortOnError, 1u);
}

// Starts from the default expectation and applies one change, so that a row reads as its
// difference from the defaults.
DcbExpect With(std::function<void(DcbExpect&)> change)
{
    DcbExpect e;
    change(e);
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommDcb,
    ::testing::Values(
        DcbRow{"defaults", [](TThreadComm&) {}, DcbExpect{}},
        DcbRow{"parity_check_and_null_strip_on_the_rest_off",
               [](TThreadComm& p) { p.SetOptions(CommOptions({coParityCheck, coNullStrip})); },
               With([](DcbExpect& e) { e.flags = 0x11; })},
        DcbRow{"every_option", [](TThreadComm& p) { p.SetOptions(0x1F); },
               With([](DcbExpect& e) { e.flags = 0x1F; })},
        DcbRow{"odd_parity_is_1", [](TThreadComm& p) { p.SetParity(paOdd); },
               With([](DcbExpect& e) { e.parity = 1; })},
        DcbRow{"even_parity_is_2", [](TThreadComm& p) { p.SetParity(paEven); },
               With([](DcbExpect& e) { e.parity = 2; })},
        DcbRow{"mark_parity_is_3", [](TThreadComm& p) { p.SetParity(paMark); },
               With([](DcbExpect& e) { e.parity = 3; })},
        DcbRow{"space_parity_is_4", [](TThreadComm& p) { p.SetParity(paSpace); },
               With([](DcbExpect& e) { e.parity = 4; })},
        DcbRow{"one_and_a_half_stop_bits_with_5_data_bits",
               [](TThreadComm& p) { p.SetStopBits(sb15); p.SetDataBits(da5); },
               With([](DcbExpect& e) { e.stopBits = 1; e.byteSize = 5; })},
        DcbRow{"two_stop_bits_with_4_data_bits",
               [](TThreadComm& p) { p.SetStopBits(sb20); p.SetDataBits(da4); },
               With([](DcbExpect& e) { e.stopBits = 2; e.byteSize = 4; })},
        DcbRow{"seven_data_bits", [](TThreadComm& p) { p.SetDataBits(da7); },
               With([](DcbExpect& e) { e.byteSize = 7; })},
        DcbRow{"no_flow_control", [](TThreadComm& p) { p.SetFlowControl(fcNone); },
               With([](DcbExpect& e) {
                   // fcNone is not the same as the default: the default keeps what the driver had,
                   // while fcNone overwrites all six fields. The driver's handshake on DTR and
                   // toggle on RTS both become a plain enable.
                   DWORD f[6] = {0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 0, 0};
                   std::copy(f, f + 6, e.flow);
               })},
        DcbRow{"rts_cts_handshake", [](TThreadComm& p) { p.SetFlowControl(fcCTS); },
               With([](DcbExpect& e) {
                   // Only the CTS and RTS pair does the handshake. DSR is turned off although the
                   // driver had it on, and DTR is simply kept enabled.
                   DWORD f[6] = {1, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, 0, 0};
                   std::copy(f, f + 6, e.flow);
               })},
        DcbRow{"dtr_dsr_handshake", [](TThreadComm& p) { p.SetFlowControl(fcDTR); },
               With([](DcbExpect& e) {
                   // The mirror image of the CTS row: DSR and DTR do the handshake, CTS is turned
                   // off and RTS is kept enabled.
                   DWORD f[6] = {0, 1, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, 0, 0};
                   std::copy(f, f + 6, e.flow);
               })},
        DcbRow{"xon_xoff", [](TThreadComm& p) { p.SetFlowControl(fcSoftware); },
               With([](DcbExpect& e) {
                   // Both directions are switched on together. The last entry is the flag that
                   // DriverDcb leaves off, so this row alone shows it being set.
                   DWORD f[6] = {0, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 1, 1};
                   std::copy(f, f + 6, e.flow);
               })}),
    [](const auto& info) { return std::string(info.param.name); });

// The table is indexed by the enum member, from br110 = 0 to br256000 = 14, so its order has to
// follow the enum. The port is open, so every SetBaudRate goes straight through to SetCommState
// and can be read back from the fake.
TEST_F(CommFake, every_baud_rate_member_puts_its_rate_into_the_dcb)
{
    const DWORD rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                           19200, 38400, 56000, 57600, 115200, 128000, 256000};
    port->Open();
    for (int m = br256000; m >= br110; --m) {  // from the far end: each is a change
        port->SetBaudRate(TBaudRate(m));
        EXPECT_EQ(fake.lastDcb.BaudRate, rates[m]) << "member " << m;
    }
}

TEST_F(CommFake, the_special_characters_go_into_the_dcb)
{
    // A reference into the port, not a copy: what is set through it is what the Open below sends
    // to the driver.
    TCommEventChars& c = port->EventChars();
    EXPECT_EQ(c.XOnChar(), 17);
    EXPECT_EQ(c.XOffChar(), 19);
    c.SetErrorChar('?');
    c.SetEofChar(0x1A);
    c.SetEvtChar('\n');
    port->Open();
    const DCB& d = fake.lastDcb;
    EXPECT_EQ(d.XonChar, 17);
    EXPECT_EQ(d.XoffChar, 19);
    EXPECT_EQ(d.ErrorChar, '?');
    EXPECT_EQ(d.EofChar, 0x1A);
    EXPECT_EQ(d.EvtChar, '\n');

    // A second component on the same fake. It stays closed, so the log, cleared after the first
    // port's Open, must remain empty when the characters are copied into it.
    TComm other(nullptr, fake);
    fake.ClearCalls();
    other.EventChars().Assign(c);  // copies all five, applies nothing
    EXPECT_EQ(other.EventChars().EvtChar(), '\n');
    EXPECT_EQ(other.EventChars().EofChar(), 0x1A);
    EXPECT_EQ(fake.Calls(), Strings{});
}

// Checks the write time-out, which the driver works out as the multiplier times the byte count
// plus the constant. Twice the wire time governs only at 110 bit/s: 1270 bits take 11546 ms,
// doubled 23092, over 127 bytes at least 182 ms a byte. At 300 bit/s the same sum gives 67, so
// from there on the floor of 100 ms a byte is the stricter bound.
TEST_F(CommFake, at_every_rate_a_full_command_line_gets_twice_its_wire_time_and_one_byte_a_latency)
{
    const DWORD rates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                           19200, 38400, 56000, 57600, 115200, 128000, 256000};
    constexpr uint64_t kCommandLine = 126 + 1;  // the longest text and its CR, one Write
    constexpr uint64_t kBitsPerByte = 10;       // start, 8 data, stop
    for (int m = br110; m <= br256000; ++m) {
        // Set while closed, so the rate is only stored and the time-outs come from the Open that
        // follows.
        port->SetBaudRate(TBaudRate(m));
        port->Open();
        const uint64_t perByte = fake.lastTimeouts.WriteTotalTimeoutMultiplier;
        // Adding rates[m] - 1 before dividing rounds up to a whole millisecond. At 9600 bit/s,
        // 1270000 / 9600 is 132.3 and becomes 133, so the bound is never too lenient through
        // rounding.
        const uint64_t wireMs = (kCommandLine * kBitsPerByte * 1000 + rates[m] - 1) / rates[m];
        EXPECT_GE(perByte * kCommandLine, 2 * wireMs) << rates[m] << " bit/s";
        // A driver's or a USB adapter's latency, even for one byte.
        EXPECT_GE(perByte, 100u) << rates[m] << " bit/s";
        // With no constant part, the whole allowance has to come from the multiplier and grows
        // with the length of the write.
        EXPECT_EQ(fake.lastTimeouts.WriteTotalTimeoutConstant, 0u);
        // The next round opens again, and Open on a port that is already open raises.
        port->Close();
    }
}

// One property write, made on an open or a closed port, with the driver calls it may cause. An
// empty list means that the write must not reach the driver.
struct ReapplyRow {
    const char* name;
    bool open;
    std::function<void(TThreadComm&)> action;
    Strings calls;
    // May be null when the calls alone tell the outcome. The test asks before it calls it, because
    // calling an empty std::function throws.
    std::function<bool(TThreadComm&)> check;
};
void PrintTo(const ReapplyRow& row, std::ostream* os) { *os << row.name; }

class CommReapply : public CommFake, public ::testing::WithParamInterface<ReapplyRow> {};

TEST_P(CommReapply, a_property_write_reaches_the_driver_as_the_table_says)
{
    const ReapplyRow& row = GetParam();
    // OpenPort clears the log itself once the monitor is waiting. In both cases the log therefore
    // starts empty just before the action.
    if (row.open)
        OpenPort();
    else
        fake.ClearCalls();
    row.action(*port);
    EXPECT_EQ(fake.Calls(), row.calls);
    if (row.check) {
        EXPECT_TRUE(row.check(*port));
    }
}

// Applying any line setting repeats the whole sequence: size the buffers, read the driver's DCB,
// write it back. The rate is 9600 because the rows that use this list leave the default rate
// alone.
const Strings kReapplied9600 = {"SetupComm(4096,2048)", "GetCommState", "SetCommState(9600)"};

// Three kinds of behaviour are told apart. Line settings are applied at once while open, but
// setting the current rate or options again does nothing; a special character is applied even when
// unchanged. The name, buffer sizes, suspend time and event mask are frozen while open. The
// time-outs are stored at any time and never cause a call.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommReapply,
    ::testing::Values(
        ReapplyRow{"baud_rate_equal_to_the_current_one_does_nothing", true,
                   [](TThreadComm& p) { p.SetBaudRate(br9600); }, {}, nullptr},
        ReapplyRow{"new_baud_rate_while_closed_is_only_stored", false,
                   [](TThreadComm& p) { p.SetBaudRate(br57600); }, {},
                   [](TThreadComm& p) { return p.BaudRate() == br57600; }},
        ReapplyRow{"new_baud_rate_while_open_is_applied_at_once", true,
                   [](TThreadComm& p) { p.SetBaudRate(br19200); },
                   {"SetupComm(4096,2048)", "GetCommState", "SetCommState(19200)"}, nullptr},
        ReapplyRow{"new_parity_while_open_is_applied_at_once", true,
                   [](TThreadComm& p) { p.SetParity(paSpace); }, kReapplied9600, nullptr},
        ReapplyRow{"options_equal_to_the_current_ones_do_nothing", true,
                   [](TThreadComm& p) { p.SetOptions(0); }, {}, nullptr},
        ReapplyRow{"flow_control_while_open_is_applied_at_once", true,
                   [](TThreadComm& p) { p.SetFlowControl(fcCTS); }, kReapplied9600, nullptr},
        ReapplyRow{"an_unchanged_xon_char_while_open_is_applied_again", true,
                   [](TThreadComm& p) { p.EventChars().SetXOnChar(17); }, kReapplied9600, nullptr},
        ReapplyRow{"an_event_char_while_open_is_applied", true,
                   [](TThreadComm& p) { p.EventChars().SetEvtChar('\r'); }, kReapplied9600, nullptr},
        ReapplyRow{"a_special_char_while_closed_is_only_stored", false,
                   [](TThreadComm& p) { p.EventChars().SetXOffChar(1); }, {},
                   [](TThreadComm& p) { return p.EventChars().XOffChar() == 1; }},
        ReapplyRow{"device_name_while_open_is_ignored", true,
                   [](TThreadComm& p) { p.SetDeviceName("COM9"); }, {},
                   [](TThreadComm& p) { return p.DeviceName() == "Com2"; }},
        ReapplyRow{"frozen_sizes_and_events_while_open_are_ignored", true,
                   [](TThreadComm& p) {
                       p.SetReadBufSize(1);
                       p.SetWriteBufSize(1);
                       p.SetSuspendTime(9);
                       p.SetMonitorEvents(0);
                   },
                   {},
                   [](TThreadComm& p) {
                       // These are the component's defaults, so all four writes above must have
                       // been dropped and not kept for the next Open.
                       return p.ReadBufSize() == 4096 && p.WriteBufSize() == 2048 && p.SuspendTime() == 5 &&
                              p.MonitorEvents() == 0x1FF;
                   }},
        ReapplyRow{"time_outs_are_stored_and_reach_nothing", true,
                   [](TThreadComm& p) {
                       // Unlike the frozen properties, these are accepted while the port is open:
                       // the getters return the new values although no driver call is made.
                       p.SetReadTimeout(5);
                       p.SetWriteTimeout(6);
                   },
                   {}, [](TThreadComm& p) { return p.ReadTimeout() == 5 && p.WriteTimeout() == 6; }}),
    [](const auto& info) { return std::string(info.param.name); });

// An enum value outside its table, cast from a plain number. unchanged asks the getter whether the
// old value survived.
struct BeyondRow {
    const char* name;
    std::function<void(TThreadComm&)> set;  // a value past the last member
    std::function<bool(TThreadComm&)> unchanged;
};
void PrintTo(const BeyondRow& row, std::ostream* os) { *os << row.name; }

class CommBeyond : public CommFake, public ::testing::WithParamInterface<BeyondRow> {};

// Run under AddressSanitizer, a value read past a table shows here.
TEST_P(CommBeyond, a_value_past_the_last_member_is_refused_open_or_closed)
{
    // Closed comes first, since a new fixture starts closed. The second pass opens the port and
    // leaves it open for the Close after the loop.
    for (bool open : {false, true}) {
        if (open)
            OpenPort();
        fake.ClearCalls();
        try {
            GetParam().set(*port);
            ADD_FAILURE() << (open ? "open" : "closed") << ": no failure";
        } catch (const ECommError& e) {
            // The same text as when the driver refuses the settings with 87, yet the log below
            // stays empty: the component makes this refusal itself, before any call.
            EXPECT_EQ(e.Message(), "Error updating DataControlBlock (Error: 87)");
        }
        EXPECT_TRUE(GetParam().unchanged(*port)) << (open ? "open" : "closed");
        EXPECT_EQ(fake.Calls(), Strings{}) << (open ? "open" : "closed");
    }
    // Still the old settings at the next open.
    port->Close();
    port->Open();
    // A refused rate that had been stored all the same would reach the driver here, as Open
    // applies whatever is stored.
    EXPECT_EQ(fake.lastDcb.BaudRate, 9600u);
}

// Most rows take the first number after the last member. The baud rates run from 0 to 14, so 15 is
// the nearest miss, and 255 lies far outside the table.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommBeyond,
    ::testing::Values(
        BeyondRow{"baud_rate_15", [](TThreadComm& p) { p.SetBaudRate(TBaudRate(15)); },
                  [](TThreadComm& p) { return p.BaudRate() == br9600; }},
        BeyondRow{"baud_rate_255", [](TThreadComm& p) { p.SetBaudRate(TBaudRate(255)); },
                  [](TThreadComm& p) { return p.BaudRate() == br9600; }},
        BeyondRow{"parity_5", [](TThreadComm& p) { p.SetParity(TParity(5)); },
                  [](TThreadComm& p) { return p.Parity() == paNone; }},
        BeyondRow{"stop_bits_3", [](TThreadComm& p) { p.SetStopBits(TStopBits(3)); },
                  [](TThreadComm& p) { return p.StopBits() == sb10; }},
        BeyondRow{"data_bits_5", [](TThreadComm& p) { p.SetDataBits(TDataBits(5)); },
                  [](TThreadComm& p) { return p.DataBits() == da8; }},
        BeyondRow{"flow_control_5", [](TThreadComm& p) { p.SetFlowControl(TFlowControl(5)); },
                  [](TThreadComm& p) { return p.FlowControl() == fcDefault; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is frozen only while the port is open. Close has to lift that, or the next Open would
// use the old device.
TEST_F(CommFake, a_device_name_set_after_close_is_used_by_the_next_open)
{
    OpenPort();
    port->Close();
    port->SetDeviceName("COM7");
    fake.ClearCalls();
    port->Open();
    // Stops the test before the index below would read from an empty list.
    ASSERT_FALSE(fake.Calls().empty());
    EXPECT_EQ(fake.Calls()[0], "CreateFile(COM7,0xc0000000,0,3,0x40000080)");
}

struct LineRow {
    const char* name;
    std::function<void(TThreadComm&)> action;
    Strings calls;
};
void PrintTo(const LineRow& row, std::ostream* os) { *os << row.name; }

class CommLines : public CommFake, public ::testing::WithParamInterface<LineRow> {};

// The log is compared in full, so a line operation may make no call beyond the ones in its row.
TEST_P(CommLines, a_line_operation_makes_these_calls)
{
    OpenPort();
    GetParam().action(*port);
    EXPECT_EQ(fake.Calls(), GetParam().calls);
}

// Changing the break state either way also discards what is queued in both directions: 0xf is the
// mask of PurgeIn, 0xa, joined with that of PurgeOut, 0x5. The other line operations leave the
// queues alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommLines,
    ::testing::Values(
        LineRow{"dtr_on", [](TThreadComm& p) { p.SetDTRState(true); }, {"EscapeCommFunction(5)"}},
        LineRow{"dtr_off", [](TThreadComm& p) { p.SetDTRState(false); }, {"EscapeCommFunction(6)"}},
        LineRow{"rts_on", [](TThreadComm& p) { p.SetRTSState(true); }, {"EscapeCommFunction(3)"}},
        LineRow{"rts_off", [](TThreadComm& p) { p.SetRTSState(false); }, {"EscapeCommFunction(4)"}},
        LineRow{"xon", [](TThreadComm& p) { p.SetXONState(true); }, {"EscapeCommFunction(2)"}},
        LineRow{"xoff", [](TThreadComm& p) { p.SetXONState(false); }, {"EscapeCommFunction(1)"}},
        LineRow{"break_on_then_purge", [](TThreadComm& p) { p.SetBREAKState(true); },
                {"EscapeCommFunction(8)", "PurgeComm(0xf)"}},
        LineRow{"break_off_then_purge", [](TThreadComm& p) { p.SetBREAKState(false); },
                {"EscapeCommFunction(9)", "PurgeComm(0xf)"}},
        LineRow{"purge_in", [](TThreadComm& p) { p.PurgeIn(); }, {"PurgeComm(0xa)"}},
        LineRow{"purge_out", [](TThreadComm& p) { p.PurgeOut(); }, {"PurgeComm(0x5)"}},
        LineRow{"escape_passes_the_code_on", [](TThreadComm& p) { p.EscapeComm(7); }, {"EscapeCommFunction(7)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An action on the port that has to raise. open is both the state before the action and the one
// expected after it, because a failed operation must not close the port.
struct FailureRow {
    const char* name;
    bool open;
    std::function<void(FakeSerialApi&)> script;
    std::function<void(TThreadComm&)> action;
    const char* message;
};
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class CommFailure : public CommFake, public ::testing::WithParamInterface<FailureRow> {};

// As in the table for Open, the lock is tried from another thread at the end. A failure path that
// kept it would make the test hang there.
TEST_P(CommFailure, raises_the_message_with_its_code_and_releases_the_lock)
{
    const FailureRow& row = GetParam();
    if (row.open)
        OpenPort();
    // Scripted only after OpenPort, so that the failure strikes the action and not the opening.
    row.script(fake);
    try {
        row.action(*port);
        FAIL() << "no failure";
    } catch (const ECommError& e) {
        EXPECT_EQ(e.Message(), row.message);
    }
    EXPECT_EQ(port->Enabled(), row.open);
    std::async(std::launch::async, [&] { port->Lock(); port->Unlock(); }).get();
}

// Line operations raise on a closed port, even one that only switches a break off. PurgeIn,
// PurgeOut, Read and Write do not raise there.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommFailure,
    ::testing::Values(
        FailureRow{"rts_on_a_closed_port", false, [](FakeSerialApi&) {},
                   [](TThreadComm& p) { p.SetRTSState(true); }, "Port not open (Error: -1)"},
        FailureRow{"break_on_a_closed_port", false, [](FakeSerialApi&) {},
                   [](TThreadComm& p) { p.SetBREAKState(false); }, "Port not open (Error: -1)"},
        FailureRow{"escape_refused", true, [](FakeSerialApi& f) { f.FailCall("EscapeCommFunction", 22); },
                   [](TThreadComm& p) { p.SetDTRState(true); }, "EscapeCommFunction failure (Error: 22)"},
        FailureRow{"new_baud_rate_refused", true, [](FakeSerialApi& f) { f.FailCall("SetCommState", 87); },
                   [](TThreadComm& p) { p.SetBaudRate(br256000); }, "Error updating DataControlBlock (Error: 87)"},
        FailureRow{"special_char_refused", true, [](FakeSerialApi& f) { f.FailCall("SetCommState", 31); },
                   [](TThreadComm& p) { p.EventChars().SetXOnChar(1); },
                   "Error updating DataControlBlock (Error: 31)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommFake, modem_state_indexes_pick_their_line)
{
    OpenPort();
    // The 0 in front only shifts the table, so that each line stands at the index GetModemState
    // uses for it, 1 to 4.
    const DWORD lines[] = {0, MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
    // Goes one past the valid range on both sides. With one line on at a time, each index must
    // answer for its own line and for no other.
    for (int index = 0; index <= 5; ++index) {
        for (int on = 1; on <= 4; ++on) {
            fake.modemStatus = lines[on];
            EXPECT_EQ(port->GetModemState(index), index == on) << "index " << index << " line " << on;
        }
    }
    // All four lines on at once, so a false answer for 0 and 5 can only come from the index being
    // out of range.
    fake.modemStatus = 0xF0;
    EXPECT_FALSE(port->GetModemState(0));
    EXPECT_FALSE(port->GetModemState(5));
    // Makes just the next status call fail. The answer is then a plain false, the same as for a
    // line that is off, and no exception.
    fake.FailCall("GetCommModemStatus", 1, fake.Count("GetCommModemStatus") + 1);
    EXPECT_FALSE(port->GetModemState(1));
}

// Here an index out of range does not answer false as in GetModemState: -1, 0 and 6 report the CTS
// hold, just like 1.
TEST_F(CommFake, com_state_indexes_pick_their_hold_flag)
{
    OpenPort();
    struct Row {
        std::function<void(COMSTAT&)> set;
        std::vector<int> indexes;  // those that report it
    };
    const Row rows[] = {
        {[](COMSTAT& s) { s.fCtsHold = 1; }, {-1, 0, 1, 6}},
        {[](COMSTAT& s) { s.fDsrHold = 1; }, {2}},
        {[](COMSTAT& s) { s.fRlsdHold = 1; }, {3}},
        {[](COMSTAT& s) { s.fXoffHold = 1; }, {4}},
        {[](COMSTAT& s) { s.fXoffSent = 1; }, {5}},
    };
    for (const Row& row : rows) {
        // Starts each row from an empty status, so the flag of the row before cannot answer for
        // this one.
        fake.clearStat = COMSTAT{};
        row.set(fake.clearStat);
        for (int index = -1; index <= 6; ++index) {
            bool expected = std::count(row.indexes.begin(), row.indexes.end(), index) > 0;
            EXPECT_EQ(port->GetComState(index), expected) << "index " << index;
        }
    }
}

// -1 tells a closed port from an open one that moved no bytes, which gives 0. Purging and closing
// are quietly ignored, so callers may close twice.
TEST_F(CommFake, a_closed_port_answers_without_calling_the_driver)
{
    fake.ClearCalls();
    char buffer[4];
    EXPECT_EQ(port->Write("ab", 2), -1);
    EXPECT_EQ(port->Read(buffer, 4), -1);
    EXPECT_EQ(port->InQueCount(), -1);
    EXPECT_EQ(port->OutQueCount(), -1);
    EXPECT_FALSE(port->GetModemState(1));
    EXPECT_FALSE(port->GetComState(1));
    port->PurgeIn();
    port->PurgeOut();
    port->Close();
    port->Close();
    // The unfiltered list: no call at all may go out, from any thread.
    EXPECT_EQ(fake.Calls(false), Strings{});
}

// One Read or Write with the driver's scripted answers. result is the number of bytes reported,
// also when the transfer failed part of the way.
struct TransferRow {
    const char* name;
    bool write;
    uint32_t count;
    std::function<void(FakeSerialApi&)> script;
    int32_t result;
    Strings calls;
};
void PrintTo(const TransferRow& row, std::ostream* os) { *os << row.name; }

class CommTransfer : public CommFake, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(CommTransfer, returns_the_count_the_driver_reports)
{
    const TransferRow& row = GetParam();
    OpenPort();
    // The script comes after OpenPort so that it affects only the transfer under test.
    row.script(fake);
    char buffer[16] = "0123456789";
    int32_t result = row.write ? port->Write(buffer, row.count) : port->Read(buffer, row.count);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(fake.Calls(), row.calls);
}

// A write starts with WriteFile, a read with ClearCommError. A failed transfer returns the bytes
// moved so far and then clears the error, except for a read refused at once, which returns 0
// without clearing. A read of 0 bytes never calls ReadFile.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommTransfer,
    ::testing::Values(
        TransferRow{"write_done_at_once", true, 5, [](FakeSerialApi& f) { f.transferred = 5; }, 5, {"WriteFile(5)"}},
        TransferRow{"write_pending_waits_until_done", true, 5,
                    [](FakeSerialApi& f) {
                        f.ioPending = true;
                        // Two polls answer that the write is not complete and the third delivers
                        // the count, which makes the three waits listed below.
                        f.incompletePolls = 2;
                        f.transferred = 5;
                    },
                    5,
                    {"WriteFile(5)", "GetOverlappedResult(wait)", "GetOverlappedResult(wait)",
                     "GetOverlappedResult(wait)"}},
        TransferRow{"write_pending_then_failed_clears_errors", true, 5,
                    [](FakeSerialApi& f) {
                        f.ioPending = true;
                        // Two of the five bytes went out before the abort. The caller gets 2 and
                        // not an error value, so a short count is its only sign of the failure.
                        f.transferred = 2;
                        f.resultError = ERROR_OPERATION_ABORTED;
                    },
                    2, {"WriteFile(5)", "GetOverlappedResult(wait)", "ClearCommError"}},
        TransferRow{"write_failed_at_once_gives_0", true, 5, [](FakeSerialApi& f) { f.FailCall("WriteFile", 22); },
                    0, {"WriteFile(5)", "ClearCommError"}},
        TransferRow{"read_done_at_once", false, 5, [](FakeSerialApi& f) { f.transferred = 3; }, 3,
                    {"ClearCommError", "ReadFile(5)"}},
        TransferRow{"read_pending_waits_until_done", false, 5,
                    [](FakeSerialApi& f) {
                        f.ioPending = true;
                        // One incomplete poll, then the result: two waits in the list.
                        f.incompletePolls = 1;
                        f.transferred = 4;
                    },
                    4, {"ClearCommError", "ReadFile(5)", "GetOverlappedResult(wait)", "GetOverlappedResult(wait)"}},
        TransferRow{"read_pending_then_failed_clears_errors", false, 5,
                    [](FakeSerialApi& f) {
                        f.ioPending = true;
                        f.transferred = 1;
                        f.resultError = ERROR_OPERATION_ABORTED;
                    },
                    1, {"ClearCommError", "ReadFile(5)", "GetOverlappedResult(wait)", "ClearCommError"}},
        TransferRow{"read_failed_at_once_gives_0_without_clearing", false, 5,
                    [](FakeSerialApi& f) { f.FailCall("ReadFile", 22); }, 0, {"ClearCommError", "ReadFile(5)"}},
        TransferRow{"read_of_0_bytes_reads_nothing", false, 0, [](FakeSerialApi&) {}, 0,
                    {"ClearCommError", "ClearCommError"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each count makes its own call, and one call is enough for it. The two numbers are therefore not
// a snapshot of the same moment.
TEST_F(CommFake, queue_counts_come_from_one_clear_comm_error)
{
    OpenPort();
    fake.clearStat.cbInQue = 7;
    fake.clearStat.cbOutQue = 3;
    EXPECT_EQ(port->InQueCount(), 7);
    EXPECT_EQ(port->OutQueCount(), 3);
    EXPECT_EQ(fake.Calls(), (Strings{"ClearCommError", "ClearCommError"}));
}

// A mask as the monitor would deliver it, the bytes waiting at that moment, and the notifications
// expected in order.
struct EventRow {
    const char* name;
    DWORD mask;
    DWORD inQueue;
    Strings notifications;
};
void PrintTo(const EventRow& row, std::ostream* os) { *os << row.name; }

class CommWakeUp : public CommFake, public ::testing::WithParamInterface<EventRow> {
protected:
    // Binds every notification to a handler that appends its name and arguments to seen, so one
    // list shows both what was called and in which order. The handlers hold seen by reference.
    void BindAll(Strings& seen)
    {
        auto simple = [&](const char* name) {
            return [&seen, name, this](TComponent* sender) {
                // HandleCommEvent is given a null sender in these tests, yet the handlers must see
                // the port as theirs.
                EXPECT_EQ(sender, port.get());
                seen.push_back(name);
            };
        };
        port->OnBreak = simple("Break");
        port->OnCts = simple("Cts");
        port->OnDsr = simple("Dsr");
        port->OnRing = simple("Ring");
        port->OnRlsd = simple("Rlsd");
        port->OnRxFlag = simple("RxFlag");
        port->OnTxEmpty = simple("TxEmpty");
        port->OnError = [&](TComponent*, int32_t errors) { seen.push_back("Error " + std::to_string(errors)); };
        port->OnRxChar = [&](TComponent*, uint32_t count) { seen.push_back("RxChar " + std::to_string(count)); };
        port->OnComStatEvent = [&](TComponent*, uint32_t status, COMSTAT stat) {
            seen.push_back("ComStat " + std::to_string(status) + " " + std::to_string(stat.cbInQue));
        };
    }
};

TEST_P(CommWakeUp, a_wake_up_calls_the_notifications_in_the_fixed_order)
{
    const EventRow& row = GetParam();
    OpenPort();
    Strings seen;
    BindAll(seen);
    fake.clearErrors = CE_FRAME;
    fake.clearStat.cbInQue = row.inQueue;
    // Called directly on the test's thread and not through the monitor, so the notifications have
    // all run when it returns.
    port->HandleCommEvent(nullptr, row.mask);
    EXPECT_EQ(seen, row.notifications);
    // One ClearCommError has to supply the error flags, the byte count and the status together. A
    // second call would find the errors already cleared by the first.
    EXPECT_EQ(fake.Calls(), Strings{"ClearCommError"});
}

// The status notification comes last and on every wake-up, even with no event bit. RxChar needs
// both its bit and a byte in the queue: with the bit and 0 bytes it is left out, and so it is with
// 3 bytes but no bit. In the first row EV_RXCHAR | EV_ERR is 1 + 128 = 129.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommWakeUp,
    ::testing::Values(
        EventRow{"error_before_received_bytes_and_status_last", EV_RXCHAR | EV_ERR, 5,
                 {"Error 8", "RxChar 5", "ComStat 129 5"}},
        EventRow{"all_nine", 0x1FF, 1,
                 {"Break", "Cts", "Dsr", "Error 8", "Ring", "Rlsd", "RxChar 1", "RxFlag", "TxEmpty", "ComStat 511 1"}},
        EventRow{"received_bytes_already_read_elsewhere", EV_RXCHAR, 0, {"ComStat 1 0"}},
        EventRow{"no_event_bits", 0, 3, {"ComStat 0 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommFake, with_only_rx_char_bound_other_events_call_nothing)
{
    OpenPort();
    int calls = 0;
    port->OnRxChar = [&](TComponent*, uint32_t) { ++calls; };
    fake.clearStat.cbInQue = 2;
    // Eight events with no handler bound: each has to be skipped, since calling an empty
    // std::function throws. The two queued bytes must not trigger OnRxChar either, because its bit
    // is missing.
    port->HandleCommEvent(nullptr, 0x1FF & ~EV_RXCHAR);
    EXPECT_EQ(calls, 0);
    port->HandleCommEvent(nullptr, EV_RXCHAR);
    EXPECT_EQ(calls, 1);
}

// The component's own event set is turned into the driver's mask bit by bit. An empty set gives 0.
TEST_F(CommFake, the_monitor_mask_is_the_or_of_the_event_bits)
{
    EXPECT_EQ(CommEventMask(kAllCommEvents), 0x1FFu);
    EXPECT_EQ(CommEventMask(CommEvents({evRxChar, evError})), 0x81u);
    EXPECT_EQ(CommEventMask(CommEvents({evBreak, evTxEmpty})), EV_BREAK | EV_TXEMPTY);
    EXPECT_EQ(CommEventMask(0), 0u);
}

TEST_F(CommFake, a_monitor_wake_up_is_dispatched_on_the_ui_thread)
{
    OpenPort();
    std::atomic<int> calls{0};
    bool onUi = false;
    port->OnRxChar = [&](TComponent*, uint32_t count) {
        onUi = ui::IsUiThread();
        EXPECT_EQ(count, 4u);
        ++calls;
    };
    fake.clearStat.cbInQue = 4;
    // Ends the monitor's pending wait on its own thread. The handler then runs only when this
    // thread lets queued calls run, inside WaitUntil below.
    fake.Fire(EV_RXCHAR);
    ui::WaitUntil([&] { return calls == 1; });
    EXPECT_TRUE(onUi);
    // After the dispatch the monitor has to reset its event before it waits again. An event left
    // signalled would end the next wait at once.
    EXPECT_TRUE(Eventually([&] { return fake.Count("ResetEvent") == 1 && fake.WaitPending(); }));
}

TEST_F(CommFake, a_handler_that_raises_loses_only_its_own_wake_up)
{
    OpenPort();
    int calls = 0;
    port->OnRxChar = [&](TComponent*, uint32_t) {
        ++calls;
        // Thrown inside the queued call on the UI thread. It must neither end the monitor nor
        // escape from the WaitUntil below.
        throw Exception("handler failed");
    };
    fake.clearStat.cbInQue = 1;
    // The second round is the real check: it is reached only if the monitor outlived the exception
    // of the first and went back to waiting.
    for (int round = 1; round <= 2; ++round) {
        fake.Fire(EV_RXCHAR);
        ui::WaitUntil([&] { return calls == round; });
    }
    EXPECT_TRUE(Eventually([&] { return fake.WaitPending(); }));
    port->Close();
    EXPECT_FALSE(port->Enabled());
}

TEST_F(CommFake, close_on_the_ui_thread_while_a_dispatch_is_queued_runs_no_notification)
{
    OpenPort();
    std::atomic<bool> queued{false};
    // The handler is called when something is queued for the UI thread. The test only notes that
    // and does not run the queue, so the dispatch is still pending when Close starts.
    ui::SetWakeHandler([&] { queued = true; });
    int calls = 0;
    port->OnComStatEvent = [&](TComponent*, uint32_t, COMSTAT) { ++calls; };
    fake.Fire(EV_RXCHAR);
    ASSERT_TRUE(Eventually([&] { return queued.load(); }));
    port->Close();  // would deadlock if the wait did not drain the queued call
    // The queued call was taken off the queue during Close, but the port was already closing, so
    // the user's handler must not be called any more.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(port->Enabled());
    EXPECT_EQ(fake.Count("CloseHandle(port)"), 1);
}

// Close runs here inside the very dispatch that the monitor is waiting for, so it cannot wait for
// the monitor to end. The port counts as closed at once, while the handle may follow a little
// later.
TEST_F(CommFake, close_from_inside_a_handler_ends_the_monitor_and_closes_the_handle)
{
    OpenPort();
    int calls = 0;
    bool enabledAfterClose = true;
    port->OnError = [&](TComponent*, int32_t) {
        ++calls;
        port->Close();
        enabledAfterClose = port->Enabled();
    };
    port->OnComStatEvent = [&](TComponent*, uint32_t, COMSTAT) { ++calls; };
    fake.Fire(EV_ERR);
    ui::WaitUntil([&] { return calls > 0; });
    EXPECT_FALSE(enabledAfterClose);
    EXPECT_EQ(calls, 1);  // nothing after the Close
    // Waited for, and not checked directly, because the handle closes only after the monitor has
    // finished, which may be after the handler has returned.
    EXPECT_TRUE(Eventually([&] { return fake.Count("CloseHandle(port)") == 1; }));
    Strings all = fake.Calls(false);
    EXPECT_LT(std::find(all.begin(), all.end(), "PurgeComm(0xf)"),
              std::find(all.begin(), all.end(), "CloseHandle(port)"));
    port.reset();
    // Destroying the port after such a Close must not close the handle a second time.
    EXPECT_EQ(fake.Count("CloseHandle(port)"), 1);
}

TEST_F(CommFake, destroying_an_open_port_closes_it_and_ends_the_monitor)
{
    OpenPort();
    port.reset();
    Strings calls = fake.Calls(false);
    // The monitor's purge shows that the destructor ended it properly and did not just drop the
    // handle.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "PurgeComm(0xf)"), calls.end());
    EXPECT_EQ(fake.Count("CloseHandle(port)"), 1);
    EXPECT_EQ(fake.Count("CloseHandle(event)"), 3);  // the monitor's and the two transfer events
}

TEST_F(CommFake, a_port_owned_by_a_component_dies_with_it)
{
    auto owner = std::make_unique<TComponent>(nullptr);
    // The owner deletes this port, so the test must not. The fixture's own port shares the fake
    // but is never opened here, so the one closed handle counted below belongs to this one.
    auto* owned = new TComm(owner.get(), fake);
    owned->Open();
    ASSERT_TRUE(Eventually([&] { return fake.WaitPending(); }));
    fake.ClearCalls();
    owner.reset();
    EXPECT_EQ(fake.Count("CloseHandle(port)"), 1);
}

}  // namespace

namespace {

// An adapter pulled out on Windows: every WaitCommEvent fails at once.
TEST_F(CommFake, a_wait_that_fails_outright_again_and_again_is_the_port_lost_reported_once_and_never_a_spin)
{
    OpenPort();
    std::vector<int32_t> errors;
    port->OnError = [&](TComponent*, int32_t flags) { errors.push_back(flags); };
    // The monitor is waiting; the next waits fail.
    fake.FailCall("WaitCommEvent", ERROR_BAD_COMMAND, fake.Count("WaitCommEvent") + 1, true);
    fake.Fire(0);  // ends the pending wait: no event, the loop goes round
    // The rhythm compared below holds seven waits. Running on to twelve also shows that the loss
    // is not reported again as the failures go on.
    constexpr int kWaits = 12;
    ui::WaitUntil([&] { return fake.Count("WaitCommEvent") >= kWaits && !errors.empty(); });
    EXPECT_EQ(errors, std::vector<int32_t>{int32_t(CE_IOE)});

    // Between two failed waits there is always a pause, each twice the last
    // up to the longest; the lost port's report comes in place of the third.
    Strings calls = fake.Calls(false);
    std::vector<std::string> rhythm;
    // Keeps just the waits and the pauses, as other calls in between say nothing about spinning.
    // The numbers follow BackOffMs: failure 1 pauses 10 ms, failure 2 20 ms, failure 3 is reported
    // where its 40 ms would stand, failure 4 pauses 80 ms, and from failure 6 on it is 200 ms.
    for (const std::string& call : calls)
        if (call == "WaitCommEvent" || call.rfind("WaitForSingleObject(", 0) == 0)
            rhythm.push_back(call);
    // The first is the pause after the wake-up that reported nothing.
    const Strings expected = {"WaitForSingleObject(" + std::to_string(TCommEventThread::kQuietWakePauseMs) + ")",
                              "WaitCommEvent", "WaitForSingleObject(10)", "WaitCommEvent",
                              "WaitForSingleObject(20)", "WaitCommEvent",  // lost: reported
                              "WaitCommEvent", "WaitForSingleObject(80)", "WaitCommEvent",
                              "WaitForSingleObject(160)", "WaitCommEvent", "WaitForSingleObject(200)",
                              "WaitCommEvent"};
    // Has to stop the test when the list is too short, because the range built in the next check
    // would run past its end.
    ASSERT_GE(rhythm.size(), expected.size());
    // Only the beginning is compared: the monitor is still running and goes on adding waits and
    // pauses.
    EXPECT_EQ(Strings(rhythm.begin(), rhythm.begin() + long(expected.size())), expected);
    port->Close();
    EXPECT_FALSE(port->Enabled());
    // Closing a port that was lost must not add a second report.
    EXPECT_EQ(errors.size(), 1u);
}

// wine on a pseudo-terminal ends every wait at once reporting no event:
// dispatched like any wake-up, it is followed by a pause before the next
// wait, and a wake-up with an event is not.
TEST_F(CommFake, a_wake_up_that_reports_no_event_pauses_the_monitor_and_one_with_an_event_does_not)
{
    OpenPort();
    std::vector<uint32_t> masks;
    // The status notification is the one to watch here, since it also comes for a wake-up with
    // mask 0.
    port->OnComStatEvent = [&](TComponent*, uint32_t mask, COMSTAT) { masks.push_back(mask); };
    fake.clearStat.cbInQue = 3;
    fake.ClearCalls();
    fake.Fire(0);
    ui::WaitUntil([&] { return masks.size() == 1; });
    // The monitor has to be waiting again before the next Fire, so that this event ends a wait
    // that follows the pause.
    ASSERT_TRUE(Eventually([&] { return fake.WaitPending(); }));
    fake.Fire(EV_RXCHAR);
    ui::WaitUntil([&] { return masks.size() == 2; });
    ASSERT_TRUE(Eventually([&] { return fake.WaitPending(); }));
    EXPECT_EQ(masks, (std::vector<uint32_t>{0, EV_RXCHAR}));

    Strings rhythm;
    for (const std::string& call : fake.Calls(false))
        if (call == "WaitCommEvent" || call.rfind("WaitForSingleObject(", 0) == 0 || call == "ResetEvent")
            rhythm.push_back(call);
    // The first wake-up shows the quiet pause between its reset and the next wait. The second goes
    // from the reset straight into the wait, so received data is not held up.
    EXPECT_EQ(rhythm, (Strings{"ResetEvent", "WaitForSingleObject(" +
                                                  std::to_string(TCommEventThread::kQuietWakePauseMs) + ")",
                               "WaitCommEvent", "ResetEvent", "WaitCommEvent"}));
    port->Close();
}

// wine on a pseudo-terminal: a wait that asks for modem lines is refused at
// once with ERROR_NOT_SUPPORTED, every time. The monitor narrows its mask
// once, without a pause or a lost port, and received bytes still arrive.
TEST_F(CommFake, a_port_that_cannot_report_modem_lines_is_watched_for_the_other_events)
{
    OpenPort();
    // 0 means that the monitor still uses the full mask it was given.
    EXPECT_EQ(port->MonitorNarrowedTo(), 0u);
    std::vector<uint32_t> counts;
    std::vector<int32_t> errors;
    port->OnRxChar = [&](TComponent*, uint32_t count) { counts.push_back(count); };
    port->OnError = [&](TComponent*, int32_t flags) { errors.push_back(flags); };
    // Taken while the monitor sits in its first wait, so the next call is number waits + 1, and
    // that is the only one scripted to fail.
    const int waits = fake.Count("WaitCommEvent");
    fake.FailCall("WaitCommEvent", ERROR_NOT_SUPPORTED, waits + 1);
    fake.Fire(0);  // ends the pending wait; the next one is refused
    // Two more waits: the refused one and the repeat with the narrower mask, which has to be
    // accepted and left pending.
    ui::WaitUntil([&] { return fake.Count("WaitCommEvent") == waits + 2 && fake.WaitPending(); });
    fake.clearStat.cbInQue = 3;
    fake.Fire(EV_RXCHAR);
    ui::WaitUntil([&] { return !counts.empty(); });
    EXPECT_EQ(counts, std::vector<uint32_t>{3});
    EXPECT_TRUE(errors.empty());
    // The full mask 0x1ff without CTS, DSR, RLSD and RING, which leaves the 0xc7 looked for in the
    // calls below.
    const uint32_t narrowed = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_BREAK | EV_ERR;
    EXPECT_EQ(port->MonitorNarrowedTo(), narrowed);
    Strings calls = fake.Calls(false);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetCommMask(0xc7)"), 1);
    // Looks for the first back-off pause of 10 ms only. The pause after the wake-up without an
    // event is a normal part of this run.
    for (const std::string& call : calls)
        EXPECT_NE(call.rfind("WaitForSingleObject(10)", 0), 0u) << "a pause after the refusal";
    port->Close();
    // Narrowing belongs to one opening of the port. The next device may well report its modem
    // lines, so the mask must not stay reduced.
    port->Open();
    EXPECT_EQ(port->MonitorNarrowedTo(), 0u) << "a new Open starts with the full mask";
}

// The pause is 10 ms doubled for each further failure and capped at 200: the fifth gives 160, and
// the sixth would give 320 but is held at 200.
TEST(CommBackOff, the_pause_doubles_from_the_first_to_the_longest)
{
    const uint32_t expected[] = {10, 20, 40, 80, 160, 200, 200};
    // Failures are counted from 1, the table from 0.
    for (int failures = 1; failures <= 7; ++failures)
        EXPECT_EQ(TCommEventThread::BackOffMs(failures), expected[failures - 1]) << failures;
}

}  // namespace
