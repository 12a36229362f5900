// The Linux serial layer against what the driver itself holds and does, on
// the pair of Pty.h (a pseudo-terminal here; the device side is what the
// layer opens).
#include "platform/SerialApi_posix.h"
#include "serial/tests/Pty.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>

#include <functional>
#include <string>

using namespace orb;

namespace {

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

}  // namespace
