// The DCB <-> termios2 translation. Only the kernel's <asm/termbits.h> is
// included: it names BOTHER, and it cannot meet <termios.h>.
#include "platform/SerialDcb.h"

#include <asm/termbits.h>

namespace orb::serialio {
namespace {

struct DataBitsRule {
    BYTE byteSize;
    uint32_t flag;
};
constexpr DataBitsRule kDataBits[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

struct ParityRule {
    BYTE parity;
    uint32_t flags;
};
// Mark and space are a parity bit that is always 1 or always 0: CMSPAR
// with PARODD choosing which.
constexpr ParityRule kParity[] = {
    {NOPARITY, 0},
    {ODDPARITY, PARENB | PARODD},
    {EVENPARITY, PARENB},
    {MARKPARITY, PARENB | CMSPAR | PARODD},
    {SPACEPARITY, PARENB | CMSPAR},
};
constexpr uint32_t kParityBits = PARENB | PARODD | CMSPAR;

const DataBitsRule* DataBitsOf(BYTE byteSize)
{
    for (const auto& r : kDataBits)
        if (r.byteSize == byteSize)
            return &r;
    return nullptr;
}

const ParityRule* ParityOf(BYTE parity)
{
    for (const auto& r : kParity)
        if (r.parity == parity)
            return &r;
    return nullptr;
}

}  // namespace

std::optional<Termios2> TermiosFromDcb(const DCB& dcb, const Termios2& current)
{
    const DataBitsRule* size = DataBitsOf(dcb.ByteSize);
    const ParityRule* parity = ParityOf(dcb.Parity);
    if (!size || !parity || dcb.BaudRate == 0 || dcb.StopBits > TWOSTOPBITS)
        return std::nullopt;
    // One CSTOPB stands for both: a UART sends 1.5 stop bits with 5 data
    // bits and 2 with more, so the other pairings cannot be had.
    if ((dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) || (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5))
        return std::nullopt;
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)
        return std::nullopt;

    Termios2 t = current;
    t.cflag &= ~(CSIZE | kParityBits | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    t.cflag |= size->flag | parity->flags | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    if (dcb.StopBits != ONESTOPBIT)
        t.cflag |= CSTOPB;
    // Linux has one switch for both directions of the RTS/CTS handshake.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        t.cflag |= CRTSCTS;
    t.iflag &= ~(INPCK | IXON | IXOFF | IXANY);
    if (dcb.fParity)
        t.iflag |= INPCK;
    if (dcb.fOutX)
        t.iflag |= IXON;
    if (dcb.fInX)
        t.iflag |= IXOFF;
    t.cc[VSTART] = static_cast<uint8_t>(dcb.XonChar);
    t.cc[VSTOP] = static_cast<uint8_t>(dcb.XoffChar);
    t.ispeed = dcb.BaudRate;
    t.ospeed = dcb.BaudRate;
    return t;
}

DCB DcbFromTermios(const Termios2& t, const DCB& asked)
{
    DCB d = asked;
    d.fBinary = 1;  // the only mode there is
    // The kernel keeps the rate in bit/s beside the B-code, whichever way
    // it was set.
    d.BaudRate = t.ospeed;
    for (const auto& r : kDataBits)
        if ((t.cflag & CSIZE) == r.flag)
            d.ByteSize = r.byteSize;
    d.Parity = NOPARITY;
    if (t.cflag & PARENB)
        for (const auto& r : kParity)
            if ((t.cflag & kParityBits) == r.flags)
                d.Parity = r.parity;
    if (!(t.cflag & CSTOPB))
        d.StopBits = ONESTOPBIT;
    else
        d.StopBits = d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    d.fParity = (t.iflag & INPCK) != 0;
    const bool handshake = (t.cflag & CRTSCTS) != 0;
    d.fOutxCtsFlow = handshake;
    if (handshake)
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (asked.fRtsControl == RTS_CONTROL_HANDSHAKE)
        d.fRtsControl = RTS_CONTROL_ENABLE;  // a handshake the driver dropped leaves RTS simply on
    d.fOutX = (t.iflag & IXON) != 0;
    d.fInX = (t.iflag & IXOFF) != 0;
    d.XonChar = char(t.cc[VSTART]);
    d.XoffChar = char(t.cc[VSTOP]);
    return d;
}

}  // namespace orb::serialio
