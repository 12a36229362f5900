// The pure parts of the Linux serial layer, without a device: the DCB <->
// termios translation field by field, and the watch over a draining output. Only the kernel's <asm/termbits.h> names the bits here
// (it cannot meet <termios.h>).
#include "platform/SerialDcb.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>

#include <functional>
#include <string>

using namespace orb;
using namespace orb::serialio;

namespace {

// The driver's settings before the change: every bit the translation sets
// is off, every bit it clears is on, and bits it must leave alone are on
// (HUPCL, ICRNL, OPOST, ECHO, the line and the other control characters),
// so a touched or forgotten bit shows.
Termios2 Current()
{
    // The bits to be cleared and the ones to be kept are both set here, because a bit that starts
    // off could not show that it was lost or that nobody cleared it.
    Termios2 t;
    t.iflag = ICRNL | IXANY | IXON | IXOFF | INPCK;
    t.oflag = OPOST;
    // The rate sits twice in cflag, the output code in CBAUD and the input code IBSHIFT bits
    // higher. Both start as B9600, so a translation that replaces one and forgets the other fails
    // its row.
    t.cflag = B9600 | (B9600 << IBSHIFT) | CS6 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
    t.lflag = ECHO | ICANON;
    t.line = 3;
    // A different value in each slot shows a character that was overwritten or put in the wrong
    // place. sizeof serves as the element count, which holds as long as a control character is one
    // byte.
    for (size_t i = 0; i < sizeof t.cc; ++i)
        t.cc[i] = uint8_t(100 + i);
    // No row of DcbToTermios asks for 9600, so a speed field left as it was cannot pass by chance.
    t.ispeed = 9600;
    t.ospeed = 9600;
    return t;
}

// 8 data bits, no parity, one stop bit, no flow control.
DCB Plain(DWORD rate = 115200)
{
    DCB d;
    d.BaudRate = rate;
    d.fBinary = 1;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    // 17 and 19 are the ASCII codes DC1 and DC3, the usual XON and XOFF. Held and Reads repeat
    // them as defaults, so a change here must be made there too.
    d.XonChar = 17;
    d.XoffChar = 19;
    return d;
}

// What the driver must hold afterwards, field by field.
struct Held {
    // The defaults are the translation of Plain() at its default rate. A row that changes nothing
    // can therefore expect Held{}, and a new default in Plain() needs its counterpart here.
    uint32_t speed = 115200;
    uint32_t size = CS8;
    uint32_t parity = 0;  // of PARENB | PARODD | CMSPAR
    bool cstopb = false;
    bool crtscts = false;
    bool inpck = false;
    bool ixon = false;
    bool ixoff = false;
    uint8_t vstart = 17;
    uint8_t vstop = 19;
};

// One case: change edits a DCB made by Plain(), and held is the complete expectation, including
// the fields that the change should not affect.
struct ToTermiosRow {
    const char* name;
    std::function<void(DCB&)> change;
    Held held;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. Without it a failing case would print the raw bytes of the row instead of its name.
void PrintTo(const ToTermiosRow& row, std::ostream* os) { *os << row.name; }

// Builds an expectation from the defaults of Held, so that a row spells out just its differences:
// setting speed to 110 gives 110 bit/s, still with CS8, no parity and one stop bit.
Held With(std::function<void(Held&)> change)
{
    Held h;
    change(h);
    return h;
}

class DcbToTermios : public ::testing::TestWithParam<ToTermiosRow> {};

// The expected fields are compared first, then everything the translation has no business with is
// compared with the settings it started from.
TEST_P(DcbToTermios, sets_each_field_and_leaves_the_rest_alone)
{
    DCB d = Plain();
    GetParam().change(d);
    // Kept apart from the result, since the second half of the test needs the untouched settings
    // to compare with.
    const Termios2 before = Current();
    std::optional<Termios2> got = TermiosFromDcb(d, before);
    // An ASSERT, not an EXPECT: a refused DCB gives an empty optional, which must not be
    // dereferenced below.
    ASSERT_TRUE(got);
    const Termios2& t = *got;
    const Held& e = GetParam().held;
    EXPECT_EQ(t.ospeed, e.speed);
    EXPECT_EQ(t.ispeed, e.speed);
    // The kernel takes the speed fields at their word when the rate code is BOTHER. With a B-code
    // left here it would use the rate of that code, and the ospeed checked above would have no
    // effect.
    EXPECT_EQ(t.cflag & CBAUD, uint32_t(BOTHER)) << "the rate goes in bit/s";
    EXPECT_EQ((t.cflag >> IBSHIFT) & CBAUD, uint32_t(BOTHER)) << "the input rate too";
    EXPECT_EQ(t.cflag & CSIZE, e.size);
    // The three bits are compared as a group. Current() has all of them on, so even parity, which
    // expects PARENB alone, also proves that PARODD and CMSPAR were cleared.
    EXPECT_EQ(t.cflag & (PARENB | PARODD | CMSPAR), e.parity);
    EXPECT_EQ((t.cflag & CSTOPB) != 0, e.cstopb);
    EXPECT_EQ((t.cflag & CRTSCTS) != 0, e.crtscts);
    // Current() has both off, so the translation must add them whatever the DCB says: CREAD turns
    // the receiver on, and CLOCAL makes the driver ignore the carrier line.
    EXPECT_EQ(t.cflag & (CLOCAL | CREAD), uint32_t(CLOCAL | CREAD));
    EXPECT_EQ((t.iflag & INPCK) != 0, e.inpck);
    EXPECT_EQ((t.iflag & IXON) != 0, e.ixon);
    EXPECT_EQ((t.iflag & IXOFF) != 0, e.ixoff);
    // With IXANY any received character would restart a stopped output, not just the XON
    // character, so it must be off in every row, with software flow or without.
    EXPECT_EQ(t.iflag & IXANY, 0u);
    // Checked in the rows without software flow too: the characters go to the driver even while
    // IXON and IXOFF are off.
    EXPECT_EQ(t.cc[VSTART], e.vstart);
    EXPECT_EQ(t.cc[VSTOP], e.vstop);
    // Left alone.
    EXPECT_EQ(t.cflag & HUPCL, uint32_t(HUPCL));
    EXPECT_EQ(t.iflag & ICRNL, uint32_t(ICRNL));
    // OPOST, ECHO and ICANON come through unchanged, so the translation by itself does not make
    // the line raw. That has to be done in the settings passed to it.
    EXPECT_EQ(t.oflag, before.oflag);
    EXPECT_EQ(t.lflag, before.lflag);
    EXPECT_EQ(t.line, before.line);
    for (size_t i = 0; i < sizeof t.cc; ++i) {
        if (i == VSTART || i == VSTOP)
            continue;
        EXPECT_EQ(t.cc[i], before.cc[i]) << "control character " << i;
    }
}

// Most rows change one field; fields that depend on each other change together. CSTOPB means one
// and a half stop bits with CS5 and two with the larger sizes. With CMSPAR the parity bit is
// constant, and PARODD then chooses mark over space. The row names become part of the test names,
// so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, DcbToTermios,
    ::testing::Values(
        ToTermiosRow{"eight_none_one_at_115200", [](DCB&) {}, Held{}},
        ToTermiosRow{"a_standard_low_rate", [](DCB& d) { d.BaudRate = 110; },
                     With([](Held& h) { h.speed = 110; })},
        ToTermiosRow{"a_rate_of_no_b_code", [](DCB& d) { d.BaudRate = 250000; },
                     With([](Held& h) { h.speed = 250000; })},
        ToTermiosRow{"the_windows_rate_14400", [](DCB& d) { d.BaudRate = 14400; },
                     With([](Held& h) { h.speed = 14400; })},
        ToTermiosRow{"five_data_bits", [](DCB& d) { d.ByteSize = 5; }, With([](Held& h) { h.size = CS5; })},
        ToTermiosRow{"six_data_bits", [](DCB& d) { d.ByteSize = 6; }, With([](Held& h) { h.size = CS6; })},
        ToTermiosRow{"seven_data_bits", [](DCB& d) { d.ByteSize = 7; }, With([](Held& h) { h.size = CS7; })},
        ToTermiosRow{"odd_parity", [](DCB& d) { d.Parity = ODDPARITY; },
                     With([](Held& h) { h.parity = PARENB | PARODD; })},
        ToTermiosRow{"even_parity", [](DCB& d) { d.Parity = EVENPARITY; },
                     With([](Held& h) { h.parity = PARENB; })},
        ToTermiosRow{"mark_parity", [](DCB& d) { d.Parity = MARKPARITY; },
                     With([](Held& h) { h.parity = PARENB | CMSPAR | PARODD; })},
        ToTermiosRow{"space_parity", [](DCB& d) { d.Parity = SPACEPARITY; },
                     With([](Held& h) { h.parity = PARENB | CMSPAR; })},
        ToTermiosRow{"two_stop_bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; },
                     With([](Held& h) { h.cstopb = true; })},
        ToTermiosRow{"one_and_a_half_stop_bits_with_five_data_bits",
                     [](DCB& d) { d.StopBits = ONE5STOPBITS; d.ByteSize = 5; },
                     With([](Held& h) { h.cstopb = true; h.size = CS5; })},
        ToTermiosRow{"cts_output_flow", [](DCB& d) { d.fOutxCtsFlow = 1; },
                     With([](Held& h) { h.crtscts = true; })},
        ToTermiosRow{"rts_handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
                     With([](Held& h) { h.crtscts = true; })},
        ToTermiosRow{"rts_toggle_is_no_handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, Held{}},
        ToTermiosRow{"dsr_flow_and_dtr_handshake_have_no_termios_bit",
                     [](DCB& d) { d.fOutxDsrFlow = 1; d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, Held{}},
        ToTermiosRow{"parity_check", [](DCB& d) { d.fParity = 1; }, With([](Held& h) { h.inpck = true; })},
        ToTermiosRow{"xon_xoff_output", [](DCB& d) { d.fOutX = 1; }, With([](Held& h) { h.ixon = true; })},
        ToTermiosRow{"xon_xoff_input", [](DCB& d) { d.fInX = 1; }, With([](Held& h) { h.ixoff = true; })},
        ToTermiosRow{"xon_and_xoff_characters",
                     [](DCB& d) { d.fOutX = d.fInX = 1; d.XonChar = 'Q'; d.XoffChar = 'S'; },
                     With([](Held& h) { h.ixon = h.ixoff = true; h.vstart = 'Q'; h.vstop = 'S'; })}),
    [](const auto& info) { return std::string(info.param.name); });

// One DCB that must be turned down: change spoils a Plain() DCB that would otherwise be accepted.
// There is no expectation to hold, as every refusal looks the same, an empty optional.
struct RefusedRow {
    const char* name;
    std::function<void(DCB&)> change;
};
void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class DcbRefused : public ::testing::TestWithParam<RefusedRow> {};

// A refusal comes from the translation itself, before any driver is asked, and the settings passed
// in play no part in these rows.
TEST_P(DcbRefused, no_driver_could_take_it)
{
    DCB d = Plain();
    GetParam().change(d);
    EXPECT_FALSE(TermiosFromDcb(d, Current()));
}

// Parity 5 and stop bits 3 lie just past the last valid constants, SPACEPARITY (4) and TWOSTOPBITS
// (2). The two stop-bit pairs are refused because the single bit CSTOPB cannot say them: with five
// data bits it means one and a half, otherwise two. In the last row both characters become 17, so
// a received 17 could mean stop or go.
INSTANTIATE_TEST_SUITE_P(
    Rows, DcbRefused,
    ::testing::Values(
        RefusedRow{"rate_zero", [](DCB& d) { d.BaudRate = 0; }},
        RefusedRow{"four_data_bits", [](DCB& d) { d.ByteSize = 4; }},
        RefusedRow{"nine_data_bits", [](DCB& d) { d.ByteSize = 9; }},
        RefusedRow{"parity_5", [](DCB& d) { d.Parity = 5; }},
        RefusedRow{"stop_bits_3", [](DCB& d) { d.StopBits = 3; }},
        RefusedRow{"one_and_a_half_stop_bits_with_eight_data_bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
        RefusedRow{"two_stop_bits_with_five_data_bits",
                   [](DCB& d) { d.StopBits = TWOSTOPBITS; d.ByteSize = 5; }},
        RefusedRow{"software_flow_with_xon_equal_to_xoff",
                   [](DCB& d) { d.fInX = 1; d.XoffChar = d.XonChar; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the last row above: equal characters matter just when fInX or fOutX gives
// them a meaning. TEST uses DcbRefused as a plain name, while the rows are registered under
// Rows/DcbRefused, so the two do not collide.
TEST(DcbRefused, equal_xon_and_xoff_characters_without_software_flow_are_taken)
{
    DCB d = Plain();
    d.XonChar = d.XoffChar = 0;
    EXPECT_TRUE(TermiosFromDcb(d, Current()));
}

// A DCB whose fields termios has no place for are all unusual, so one the
// reading back forgets or overwrites shows.
DCB Asked()
{
    // A rate that differs from both the 9600 of Current() and the 115200 of Plain(), so the value
    // read back can be told from either.
    DCB d = Plain(4800);
    d.fOutxDsrFlow = 1;
    d.fDtrControl = DTR_CONTROL_HANDSHAKE;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fAbortOnError = 1;
    // The two limits differ from each other, as do the three characters below, so a swapped pair
    // shows as well as a lost value.
    d.XonLim = 1111;
    d.XoffLim = 2222;
    d.ErrorChar = 'E';
    d.EofChar = 'F';
    d.EvtChar = '\n';
    return d;
}

// Goes with Asked(): a field given an unusual value there needs its comparison here, or losing it
// would go unnoticed.
void ExpectKeptFromAsked(const DCB& got, const DCB& asked)
{
    EXPECT_EQ(got.fOutxDsrFlow, asked.fOutxDsrFlow);
    EXPECT_EQ(got.fDtrControl, asked.fDtrControl);
    EXPECT_EQ(got.fDsrSensitivity, asked.fDsrSensitivity);
    EXPECT_EQ(got.fTXContinueOnXoff, asked.fTXContinueOnXoff);
    EXPECT_EQ(got.fErrorChar, asked.fErrorChar);
    EXPECT_EQ(got.fNull, asked.fNull);
    EXPECT_EQ(got.fAbortOnError, asked.fAbortOnError);
    EXPECT_EQ(got.XonLim, asked.XonLim);
    EXPECT_EQ(got.XoffLim, asked.XoffLim);
    EXPECT_EQ(got.ErrorChar, asked.ErrorChar);
    EXPECT_EQ(got.EofChar, asked.EofChar);
    EXPECT_EQ(got.EvtChar, asked.EvtChar);
}

// What the DCB reads from the driver's settings.
struct Reads {
    // These four have no default, so each row names them first, as in Reads{4800, 8, NOPARITY,
    // ONESTOPBIT}. The defaults below are what Asked() gives when the driver changed nothing.
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    bool fParity = false;
    bool fOutxCtsFlow = false;
    DWORD fRtsControl = RTS_CONTROL_ENABLE;
    bool fOutX = false;
    bool fInX = false;
    char xon = 17;
    char xoff = 19;
};

// One case of a driver that holds something other than what it was asked for: driver edits the
// translated settings, and reads is what the DCB must then report.
struct FromTermiosRow {
    const char* name;
    std::function<void(Termios2&)> driver;  // what the driver holds, from 8N1 at 4800
    Reads reads;
};
void PrintTo(const FromTermiosRow& row, std::ostream* os) { *os << row.name; }

class DcbFromDriver : public ::testing::TestWithParam<FromTermiosRow> {};

// The reading back has two sources: what termios can express comes from the driver's settings,
// even where it contradicts the request, and the rest comes from the DCB that was asked for.
TEST_P(DcbFromDriver, reads_each_field_the_driver_holds_and_keeps_the_rest_as_asked)
{
    const DCB asked = Asked();
    // Starting from the translation of the same DCB makes a row's edit the sole difference between
    // what was asked and what the driver holds.
    Termios2 t = *TermiosFromDcb(asked, Current());
    GetParam().driver(t);
    const DCB got = DcbFromTermios(t, asked);
    const Reads& e = GetParam().reads;
    EXPECT_EQ(got.BaudRate, e.baud);
    EXPECT_EQ(got.ByteSize, e.byteSize);
    EXPECT_EQ(got.Parity, e.parity);
    EXPECT_EQ(got.StopBits, e.stopBits);
    EXPECT_EQ(bool(got.fParity), e.fParity);
    EXPECT_EQ(bool(got.fOutxCtsFlow), e.fOutxCtsFlow);
    EXPECT_EQ(got.fRtsControl, e.fRtsControl);
    EXPECT_EQ(bool(got.fOutX), e.fOutX);
    EXPECT_EQ(bool(got.fInX), e.fInX);
    EXPECT_EQ(got.XonChar, e.xon);
    EXPECT_EQ(got.XoffChar, e.xoff);
    EXPECT_EQ(got.fBinary, 1u);
    ExpectKeptFromAsked(got, asked);
}

// The size is a field of two bits, not a flag, so it must be cleared first. CS8 has both bits set,
// and OR-ing CS7 into it would leave CS8.
void SetSize(Termios2& t, uint32_t size) { t.cflag = (t.cflag & ~CSIZE) | size; }

INSTANTIATE_TEST_SUITE_P(
    Rows, DcbFromDriver,
    ::testing::Values(
        FromTermiosRow{"as_asked", [](Termios2&) {}, Reads{4800, 8, NOPARITY, ONESTOPBIT}},
        // The kernel turns an exact standard rate into its B-code and keeps
        // the rate in bit/s beside it.
        FromTermiosRow{"a_rate_the_kernel_holds_as_a_b_code",
                       [](Termios2& t) {
                           // Replaces BOTHER in the output and the input code, as the kernel
                           // would. A reading that relied on finding BOTHER there would miss the
                           // rate.
                           t.cflag = (t.cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | B115200 | (B115200 << IBSHIFT);
                           // The request said 4800, so a reading that copied the asked rate would
                           // fail here.
                           t.ispeed = t.ospeed = 115200;
                       },
                       Reads{115200, 8, NOPARITY, ONESTOPBIT}},
        FromTermiosRow{"a_rate_the_driver_rounded", [](Termios2& t) { t.ispeed = t.ospeed = 250050; },
                       Reads{250050, 8, NOPARITY, ONESTOPBIT}},
        FromTermiosRow{"seven_data_bits_even_parity",
                       [](Termios2& t) { SetSize(t, CS7); t.cflag |= PARENB; },
                       Reads{4800, 7, EVENPARITY, ONESTOPBIT}},
        FromTermiosRow{"six_data_bits_odd_parity",
                       [](Termios2& t) { SetSize(t, CS6); t.cflag |= PARENB | PARODD; },
                       Reads{4800, 6, ODDPARITY, ONESTOPBIT}},
        FromTermiosRow{"mark_parity", [](Termios2& t) { t.cflag |= PARENB | PARODD | CMSPAR; },
                       Reads{4800, 8, MARKPARITY, ONESTOPBIT}},
        FromTermiosRow{"space_parity", [](Termios2& t) { t.cflag |= PARENB | CMSPAR; },
                       Reads{4800, 8, SPACEPARITY, ONESTOPBIT}},
        // A pseudo-terminal keeps PARODD and CMSPAR but drops PARENB.
        FromTermiosRow{"parity_bits_without_parenb_are_no_parity",
                       [](Termios2& t) { t.cflag |= PARODD | CMSPAR; }, Reads{4800, 8, NOPARITY, ONESTOPBIT}},
        FromTermiosRow{"cstopb_with_eight_data_bits_is_two_stop_bits", [](Termios2& t) { t.cflag |= CSTOPB; },
                       Reads{4800, 8, NOPARITY, TWOSTOPBITS}},
        FromTermiosRow{"cstopb_with_five_data_bits_is_one_and_a_half",
                       [](Termios2& t) { SetSize(t, CS5); t.cflag |= CSTOPB; },
                       Reads{4800, 5, NOPARITY, ONE5STOPBITS}},
        FromTermiosRow{"parity_check", [](Termios2& t) { t.iflag |= INPCK; },
                       [] { Reads r{4800, 8, NOPARITY, ONESTOPBIT}; r.fParity = true; return r; }()},
        FromTermiosRow{"rts_cts_handshake", [](Termios2& t) { t.cflag |= CRTSCTS; },
                       [] {
                           // A lambda called on the spot, so that the row can set later members by
                           // name without spelling out the defaults before them.
                           Reads r{4800, 8, NOPARITY, ONESTOPBIT};
                           // The one bit CRTSCTS reads back as two DCB fields, CTS output flow and
                           // the RTS handshake. The request had neither, so both must come from
                           // the driver.
                           r.fOutxCtsFlow = true;
                           r.fRtsControl = RTS_CONTROL_HANDSHAKE;
                           return r;
                       }()},
        FromTermiosRow{"xon_xoff_both_ways_with_their_characters",
                       [](Termios2& t) { t.iflag |= IXON | IXOFF; t.cc[VSTART] = 'Q'; t.cc[VSTOP] = 'S'; },
                       [] {
                           Reads r{4800, 8, NOPARITY, ONESTOPBIT};
                           r.fOutX = r.fInX = true;
                           r.xon = 'Q';
                           r.xoff = 'S';
                           return r;
                       }()}),
    [](const auto& info) { return std::string(info.param.name); });

// The asked handshake cannot be passed on when CRTSCTS is gone, since the DCB would then claim a
// flow control that the driver does not do.
TEST(DcbFromDriver, a_handshake_the_driver_dropped_reads_as_rts_on)
{
    DCB asked = Plain();
    asked.fOutxCtsFlow = 1;
    asked.fRtsControl = RTS_CONTROL_HANDSHAKE;
    Termios2 t = *TermiosFromDcb(asked, Current());
    // Stands for a driver that accepted the settings but did not keep the handshake.
    t.cflag &= ~CRTSCTS;
    const DCB got = DcbFromTermios(t, asked);
    EXPECT_EQ(got.fOutxCtsFlow, 0u);
    EXPECT_EQ(got.fRtsControl, DWORD(RTS_CONTROL_ENABLE));
}

// With CRTSCTS off, termios cannot tell RTS on from RTS off, so the asked value is kept. Together
// with the test above: HANDSHAKE without the bit becomes ENABLE, and DISABLE stays as it is.
TEST(DcbFromDriver, rts_disabled_without_a_handshake_stays_disabled)
{
    DCB asked = Plain();
    asked.fRtsControl = RTS_CONTROL_DISABLE;
    const DCB got = DcbFromTermios(*TermiosFromDcb(asked, Current()), asked);
    EXPECT_EQ(got.fRtsControl, DWORD(RTS_CONTROL_DISABLE));
}

// One line of the truth table of OutputDrained. The state holds the bytes still queued and the
// transmitter's report: 1 for empty, 0 for not empty, and -1 in either place for no answer.
struct DrainedRow {
    const char* name;
    OutputState state;
    bool transmitterToldBefore;
    bool drained;
    bool transmitterTellsAfter;
};
void PrintTo(const DrainedRow& row, std::ostream* os) { *os << row.name; }

class OutputDrainedRows : public ::testing::TestWithParam<DrainedRow> {};

TEST_P(OutputDrainedRows, what_the_driver_tells)
{
    const DrainedRow& row = GetParam();
    // A copy, because OutputDrained takes this flag as input and also updates it: it remembers
    // whether this transmitter has ever reported empty.
    bool tells = row.transmitterToldBefore;
    EXPECT_EQ(OutputDrained(row.state, tells), row.drained);
    EXPECT_EQ(tells, row.transmitterTellsAfter);
}

// Bytes in the queue always mean not drained, even with the transmitter at 1. With an empty queue
// a report of 0 counts only if the transmitter has said empty before: {0, 0} is still sending when
// the flag is true and drained when it is false. Otherwise a driver that never sets the bit would
// keep the wait going for good.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutputDrainedRows,
    ::testing::Values(
        DrainedRow{"no_transmitter_report_an_empty_queue_is_drained", {0, -1}, false, true, false},
        DrainedRow{"no_transmitter_report_bytes_held", {5, -1}, false, false, false},
        DrainedRow{"no_queue_answer_is_nothing_to_wait_for", {-1, -1}, false, true, false},
        DrainedRow{"a_uart_still_sending_its_fifo", {0, 0}, true, false, true},
        DrainedRow{"a_uart_idle_with_bytes_still_queued", {3, 1}, true, false, true},
        DrainedRow{"a_uart_empty_in_both", {0, 1}, true, true, true},
        DrainedRow{"a_first_empty_report_is_believed_from_then_on", {0, 1}, false, true, true},
        DrainedRow{"a_report_that_never_said_empty_is_not_waited_for", {0, 0}, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One step of the watch. A DrainLook is the count seen, the absolute time of the next look and the
// length of the wait until then, so {50, 17, 6} after a look at 11 ms means 11 + 6 = 17.
struct DrainRow {
    const char* name;
    DrainLook last;
    uint32_t queuedNow;
    int64_t nowMs;
    uint32_t baud;
    DrainLook next;
};
void PrintTo(const DrainRow& row, std::ostream* os) { *os << row.name; }

class DrainWatch : public ::testing::TestWithParam<DrainRow> {};

// The time is an argument, so no row sleeps. If the count moved, the wait starts over from the
// wire time: 50 queued -> 67 characters -> 5.8 ms -> 6. If it stood still until the due time, the
// wait doubles, 6 -> 12, up to a minute: 40000 -> 60000, not 80000. A look before the due time
// changes nothing, so extra wake-ups do not lengthen the wait.
TEST_P(DrainWatch, the_next_look_by_the_clock)
{
    const DrainRow& row = GetParam();
    DrainLook next = NextDrainLook(row.last, row.queuedNow, row.nowMs, row.baud);
    EXPECT_EQ(next.queued, row.next.queued);
    EXPECT_EQ(next.dueMs, row.next.dueMs);
    EXPECT_EQ(next.waitMs, row.next.waitMs);
}

// At 115200 bit/s a character takes 1/11520 s; 17 more stand for a UART's
// FIFO and shift register: 100 queued -> 117 characters -> 10.2 ms -> 11.
INSTANTIATE_TEST_SUITE_P(
    Rows, DrainWatch,
    ::testing::Values(
        DrainRow{"a_fresh_write_is_looked_at_after_its_wire_time", {}, 100, 0, 115200, {100, 11, 11}},
        DrainRow{"a_count_that_moved_is_looked_at_after_the_rest", {100, 11, 11}, 50, 11, 115200, {50, 17, 6}},
        DrainRow{"an_early_look_that_saw_no_move_keeps_the_due_time", {50, 17, 6}, 50, 12, 115200, {50, 17, 6}},
        DrainRow{"no_move_after_the_wire_time_waits_twice_as_long", {50, 17, 6}, 50, 17, 115200, {50, 29, 12}},
        DrainRow{"a_held_output_is_looked_at_once_a_minute", {50, 100000, 40000}, 50, 100000, 115200,
                 {50, 160000, 60000}},
        DrainRow{"a_count_that_moves_again_restarts_short", {50, 160000, 60000}, 40, 120000, 115200,
                 {40, 120005, 5}},
        DrainRow{"an_empty_driver_with_a_full_transmitter_is_looked_at_again", {3, 5, 1}, 0, 5, 115200, {0, 7, 2}},
        DrainRow{"a_slow_rate_waits_at_most_a_second_while_the_count_moves", {}, 4000, 0, 110, {4000, 1000, 1000}},
        DrainRow{"a_fast_rate_waits_at_least_a_millisecond", {}, 0, 0, 4000000, {0, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DrainWatch, an_output_held_for_an_hour_is_looked_at_about_once_a_minute_and_never_given_up)
{
    // The driver holds 300 bytes that the far end does not take for an
    // hour; the watch follows its due times.
    DrainLook look = NextDrainLook({}, 300, 0, 9600);
    // 300 queued and 17 more are 317 characters, at 960 a second 330.2 ms, rounded up to 331.
    const int64_t firstWait = look.waitMs;
    int looks = 0;
    int64_t last = 0;
    // The bound on looks ends the loop if the due time ever stopped advancing, so the test would
    // fail below instead of hanging.
    while (look.dueMs < 3600 * 1000 && looks < 10000) {
        const int64_t now = look.dueMs;
        // Whenever the output drains, the next look sees it no later than
        // it had been held, plus the first wait, and never later than a minute.
        EXPECT_LE(now - last, std::min(last + firstWait, kLongestDrainWaitMs)) << "look " << looks;
        last = now;
        // Asked exactly at the due time with an unchanged count, so each call lengthens the wait
        // or keeps it at its limit.
        look = NextDrainLook(look, 300, now, 9600);
        ++looks;
    }
    EXPECT_GE(look.dueMs, 3600 * 1000);  // still looking
    // The waits 331, 662 and so on up to 42368 ms add up to 84405 ms after 7 passes of the loop.
    // Then 59 looks a minute apart go past the hour, 66 in all, which leaves a little room below
    // the bound.
    EXPECT_LE(looks, 70);                // 3600 looks at a second each
}

}  // namespace
