// The line settings in both shapes: the DCB that callers of the serial
// functions fill, and the terminal settings (termios2) the Linux driver
// holds. Pure functions: every field is checked by a table, no device.
#pragma once

#include "platform/SerialApi.h"
#include "platform/SerialApi_posix.h"

#include <optional>

namespace orb::serialio {

// `current` changed to what `dcb` asks for: the rate (any rate, through
// BOTHER), character size, parity, stop bits, CRTSCTS, INPCK, IXON, IXOFF
// and the XON/XOFF characters; CLOCAL and CREAD on; every other bit of
// `current` stays. Empty when no driver could take the DCB (a size other
// than 5 to 8, rate 0, an unknown parity or stop-bit value, 1.5 stop bits
// with more than 5 data bits, 2 with 5, equal XON and XOFF characters with
// software flow control): the caller's ERROR_INVALID_PARAMETER.
std::optional<Termios2> TermiosFromDcb(const DCB& dcb, const Termios2& current);

// The DCB that describes the settings `t` the driver holds. Fields that
// termios has no place for (DTR control, DSR flow and sensitivity, the
// error, end and event characters, the XON/XOFF limits, fNull,
// fTXContinueOnXoff, fAbortOnError) come from `asked`, the DCB last set.
DCB DcbFromTermios(const Termios2& t, const DCB& asked);

}  // namespace orb::serialio
