// Whether this user can open a serial port, and if not, why and what fixes
// it: the check made before a run, the reason given when an open failed, and
// the look after a write failed ("was the adapter pulled out?").
//
// Any thread; no state; nothing raises. The texts are the operator's: the
// system's own words for the reason, one sentence for the fix.
#pragma once

#include <cstdint>
#include <string>

namespace orb {

enum class TPortAccessKind {
    pkOpenable,  // nothing is known against opening it
    pkMissing,   // no such port
    pkDenied,    // this user may not open it
    pkInUse,     // another program holds it
    pkNotSerial, // it opens, but it is no serial port
    pkOther,     // any other failure; `reason` says which
};

struct TPortAccess {
    TPortAccessKind kind = TPortAccessKind::pkOpenable;
    // The system's text, without a full stop; empty for pkOpenable, pkInUse
    // and pkNotSerial, which have words of their own.
    std::string reason;
    // One sentence the operator can act on ("Add your user to the dialout
    // group."); empty when nothing is known to help.
    std::string fix;
};

// Looks at the port `name` without opening it: an open raises the modem
// lines on some systems, and a run that cannot go on must leave the device
// as it was. A port held by another program may still look openable.
TPortAccess PortAccess(const std::string& name);

// Why an open of `name` failed, from the two codes the serial component kept
// of it (TThreadComm::LastOpenErrno and LastOpenError); each system reads
// the one its serial layer sets. Both 0: the device opened but is no serial
// port.
TPortAccess PortOpenFailed(const std::string& name, int openErrno, std::uint32_t openError);

// False when the port `name` no longer exists: after its writes failed, the
// sign that the device's adapter was pulled out.
bool PortStillThere(const std::string& name);

}  // namespace orb
