// Private parts of the Linux serial layer that tests reach: its test hook,
// the kernel's terminal settings and line counters in our own types.
#pragma once

#include "platform/SerialApi.h"

#include <cstdint>
#include <string>

namespace orb {

namespace serialio {

// The terminal settings in the kernel's own layout (struct termios2), kept
// apart because <asm/termbits.h> and <termios.h> cannot meet in one file.
struct Termios2 {
    uint32_t iflag = 0;
    uint32_t oflag = 0;
    uint32_t cflag = 0;
    uint32_t lflag = 0;
    uint8_t line = 0;
    uint8_t cc[19] = {};
    uint32_t ispeed = 0;
    uint32_t ospeed = 0;
};

// 0 or an errno value.
int GetTermios2(int fd, Termios2& t);
// Sets `t` as it is: a rate in bit/s needs BOTHER in the cflag (see
// TermiosFromDcb).
int SetTermios2(int fd, const Termios2& t);

// The line counters of a UART driver (TIOCGICOUNT), as far as events and
// errors come from them.
struct LineCounts {
    int cts = 0;
    int dsr = 0;
    int rng = 0;
    int dcd = 0;
    int frame = 0;
    int overrun = 0;
    int parity = 0;
    int brk = 0;
    int bufOverrun = 0;
};

struct LineChanges {
    DWORD events = 0;  // EV_ bits
    DWORD errors = 0;  // CE_ bits
};

// What the driver saw between two looks at its counters.
LineChanges LineChangesBetween(const LineCounts& before, const LineCounts& now);

// What a driver tells of its output: the bytes it holds (TIOCOUTQ; -1: it
// cannot tell) and whether its transmitter is empty (TIOCSERGETLSR: 1 or 0;
// -1: no answer).
struct OutputState {
    int queued = -1;
    int transmitterEmpty = -1;
};

// Whether the output has drained: the driver holds nothing and, where it
// reports its transmitter, that is empty too. The transmitter's report is
// believed only once it has said "empty" on this port (`transmitterTells`,
// kept by the caller): a USB adapter's report is what its last status
// packet said, and an adapter that never sends the bit (QEMU's FTDI model)
// would hold the event back for ever.
bool OutputDrained(const OutputState& state, bool& transmitterTells);

// The watch over an output that drains without an event of its own: what
// the last look saw queued in the driver, when the next look by the clock
// is due (milliseconds on the steady clock; -1: not yet looked) and how long
// that look waits. `queued` of kFreshOutput: written since.
constexpr uint32_t kFreshOutput = 0xFFFFFFFFu;
struct DrainLook {
    uint32_t queued = kFreshOutput;
    int64_t dueMs = -1;
    int64_t waitMs = 0;
};

// The longest wait between two looks at an output that does not move.
constexpr int64_t kLongestDrainWaitMs = 60000;

// The watch after a look at `nowMs` that found `queuedNow` bytes not yet
// drained. While the count moves, the next look is due after the wire time
// of what is queued plus a UART's FIFO and shift register (at least 1 ms,
// at most 1 s). A look that finds nothing moved after that time waits twice
// as long for the next one, up to kLongestDrainWaitMs: a slow far end or
// flow control may hold the output for any time, and not every driver wakes
// the port when it lets go (seen on an FTDI adapter).
// The event then comes at most as late as the output had already been held,
// and an output held for ever costs one look a minute.
DrainLook NextDrainLook(const DrainLook& last, uint32_t queuedNow, int64_t nowMs, uint32_t baud);

}  // namespace serialio

// A pseudo-terminal has no modem lines, no break and no line errors. This
// hook makes the layer behave as if the port named `deviceName` (as given to
// CreateFile) had seen them: `errors` (CE_ bits) are added to what
// ClearCommError reports, `events` (EV_ bits, filtered by the port's mask)
// complete a pending WaitCommEvent, and with `setModem` the modem input
// lines become `modemStatus` (MS_ bits). `counts` move the driver's line
// counters as a UART's would, and the port is woken the way its modem-line
// watch wakes it: the events and errors then come from the counters, with
// no data arriving; with `quietCounts` nothing is woken, as by a driver that
// counts without telling. Returns false when no port of that name is open.
struct SerialLineEvent {
    DWORD events = 0;
    DWORD errors = 0;
    bool setModem = false;
    DWORD modemStatus = 0;
    serialio::LineCounts counts;
    bool quietCounts = false;
};
bool InjectSerialLineEvent(const std::string& deviceName, const SerialLineEvent& event);

// Test seam of the output drain: the call that tells what the driver holds
// (SerialOutputState) instead of TIOCOUTQ and TIOCSERGETLSR, for every
// port, also at open. nullptr restores the driver's answers.
using SerialOutputProbe = serialio::OutputState (*)(int fd);
void SetSerialOutputProbeForTests(SerialOutputProbe probe);

// Test seam of the modem-line watch: the call it blocks in instead of
// TIOCMIWAIT (0: a line changed; -1 with errno), for ports opened from now
// on, also those whose driver counts nothing. nullptr restores TIOCMIWAIT.
using SerialModemWait = int (*)(int fd);
void SetSerialModemWaitForTests(SerialModemWait wait);

}  // namespace orb
