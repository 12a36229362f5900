// Private parts of the Linux serial layer that tests reach: its test hook,
// the kernel's terminal settings and line counters in our own types.
#pragma once

#include "platform/SerialApi.h"

#include <cstdint>
#include <string>

namespace orb {

// A pseudo-terminal has no modem lines, no break and no line errors. This
// hook makes the layer behave as if the port named `deviceName` (as given to
// CreateFile) had seen them: `errors` (CE_ bits) are added to what
// ClearCommError reports, `events` (EV_ bits, filtered by the port's mask)
// complete a pending WaitCommEvent, and with `setModem` the modem input
// lines become `modemStatus` (MS_ bits). Returns false when no port of that
// name is open.
struct SerialLineEvent {
    DWORD events = 0;
    DWORD errors = 0;
    bool setModem = false;
    DWORD modemStatus = 0;
};
bool InjectSerialLineEvent(const std::string& deviceName, const SerialLineEvent& event);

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

}  // namespace serialio
}  // namespace orb
