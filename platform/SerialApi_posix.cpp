// The serial functions on Linux, over termios, ioctl, epoll and eventfd.
//
// Principles of operation:
// - A handle is a number in a table of shared objects (ports and events), so
//   a thread still inside a call keeps its object alive when another thread
//   closes the handle; the descriptors close with the last user.
// - Each port reads arriving bytes into an input queue of its own, of the
//   size SetupComm gives. The count is exact (FIONREAD saturates on a
//   pseudo-terminal) and reading stops while the queue is full, so the
//   kernel's buffer fills and flow control holds the sender back.
// - ReadFile and WriteFile complete before they return, within the port's
//   time-outs. One that fails after moving bytes (a purge of its own
//   direction, a close, a hang-up) reports itself pending, and
//   GetOverlappedResult gives the count with the failure: no byte taken
//   from the input queue and no count of bytes sent is lost.
// - WaitCommEvent is the only call that stays pending; the thread
//   that waits for its event (WaitForSingleObject, GetOverlappedResult) does
//   the waiting itself in epoll_wait, on the device edge-triggered and on an
//   eventfd through which other threads wake it (SetCommMask, PurgeComm,
//   CloseHandle, new events found by another call).
// - A hang-up marks the port dead: the device leaves the epoll set, EV_ERR is
//   reported once, later reads and writes fail at once, and a wait sleeps
//   until the handle is closed. Nothing ever waits level-triggered on a
//   device that keeps signalling, so nothing spins.
// - Modem-line changes, breaks and line errors come from the driver's
//   counters (TIOCGICOUNT), read whenever the port is looked at. No
//   descriptor signals a modem-line change, so where the driver counts
//   (8250 UARTs, USB serial adapters, CDC-ACM, which has no CTS to report)
//   a thread per port waits in TIOCMIWAIT and wakes the waiting thread; a
//   signal ends it at close. Where the driver does not (pseudo-terminals),
//   a change is seen when something else wakes the port: data, output
//   drained, any call. Line errors arrive with a byte (a break or a bad
//   byte reads as 0, an overrun comes with the byte after it), whose
//   arrival wakes the port; a full kernel buffer (CE_RXOVER) is seen at
//   the next look.
// - Pseudo-terminals have no modem lines and no break: the layer keeps the
//   state that was asked for, and the test hook supplies what they cannot.
//
// The parts, one file each: the handle table, the events and the last error
// (SerialHandles_posix.cpp); one port's queue, pending events, line counters
// and output drain (SerialPort_posix.cpp); the monitor's wait
// (SerialWait_posix.cpp); the DCB <-> termios translation, pure functions
// (SerialDcb.cpp); the termios2 calls (SerialTermios2.cpp); and here the
// calls that open, configure, read and write a port.
#include "platform/SerialDcb.h"
#include "platform/SerialPort_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace orb {
namespace serialio {
namespace {

// While a reader or writer waits on the device it looks again this often
// for purges, closes and bytes that the waiting monitor took.
constexpr int kSliceMs = 20;

// Ends a read or write that moved `moved` bytes. One that failed after
// moving bytes reports itself pending, and GetOverlappedResult gives the
// count with the failure, as Windows reports an overlapped transfer that
// failed: a caller that stops at a failed call loses no count.
BOOL Finish(OVERLAPPED* overlapped, DWORD error, DWORD moved, DWORD* out)
{
    if (overlapped) {
        overlapped->Internal = error;
        overlapped->InternalHigh = moved;
    }
    if (error && moved > 0 && overlapped) {
        if (out)
            *out = 0;
        SignalEvent(overlapped->hEvent);
        return Fail(ERROR_IO_PENDING);
    }
    if (out)
        *out = moved;
    return error ? Fail(error) : TRUE;
}

}  // namespace

HANDLE PosixSerialApi::CreateFile(const std::string& fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                  DWORD creationDisposition, DWORD /*flagsAndAttributes*/)
{
    if (creationDisposition != OPEN_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int access = O_RDWR;
    if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE)) == GENERIC_READ)
        access = O_RDONLY;
    else if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE)) == GENERIC_WRITE)
        access = O_WRONLY;
    auto port = std::make_shared<Port>();
    port->name = fileName;
    port->fd = ::open(fileName.c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->fd < 0) {
        FailErrno();
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(port->fd, &st) != 0) {
        FailErrno();
        return INVALID_HANDLE_VALUE;
    }
    // Anything but a character device is handed back as it is: the caller
    // learns what it is from GetFileType.
    if (S_ISCHR(st.st_mode) && !SetUpDevice(*port))
        return INVALID_HANDLE_VALUE;
    return Insert(port);
}

DWORD PosixSerialApi::GetFileType(HANDLE file)
{
    auto port = Find<Port>(file);
    if (!port) {
        Fail(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    struct stat st;
    if (fstat(port->fd, &st) != 0) {
        FailErrno();
        return FILE_TYPE_UNKNOWN;
    }
    ClearLastError();
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL PosixSerialApi::CloseHandle(HANDLE object)
{
    std::shared_ptr<Object> removed = Remove(object);
    if (!removed)
        return Fail(ERROR_INVALID_HANDLE);
    if (auto port = std::dynamic_pointer_cast<Port>(removed)) {
        {
            std::lock_guard lock(port->m);
            port->closed = true;
            ++port->rxAbortGeneration;
            ++port->txAbortGeneration;
            if (port->wait.active)
                port->Complete(0, ERROR_OPERATION_ABORTED);
            port->Wake();
        }
        StopModemWatch(*port);
    }
    return TRUE;
}

BOOL PosixSerialApi::SetupComm(HANDLE file, DWORD inQueue, DWORD /*outQueue*/)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    if (inQueue == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port->m);
    port->Resize(inQueue);
    port->Wake();  // more room: the waiting side reads again
    return TRUE;
}

BOOL PosixSerialApi::GetCommState(HANDLE file, DCB* dcb)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    // What the driver holds now; a hung-up port reports what it last held.
    Termios2 t;
    if (!port->dead && GetTermios2(port->fd, t) == 0)
        port->dcb = DcbFromTermios(t, port->dcb);
    *dcb = port->dcb;
    return TRUE;
}

BOOL PosixSerialApi::SetCommState(HANDLE file, const DCB* dcb)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    if (port->dead)
        return Fail(ERROR_BAD_COMMAND);
    Termios2 current;
    if (int e = GetTermios2(port->fd, current))
        return Fail(ErrorFromErrno(e));
    std::optional<Termios2> t = TermiosFromDcb(*dcb, current);
    if (!t)
        return Fail(ERROR_INVALID_PARAMETER);
    if (int e = SetTermios2(port->fd, *t))
        return Fail(ErrorFromErrno(e));
    // The driver may not take every field (a pseudo-terminal keeps 8 data
    // bits and no parity, a UART rounds its rate): the caller sees what it
    // applied, read back.
    Termios2 applied;
    port->dcb = GetTermios2(port->fd, applied) == 0 ? DcbFromTermios(applied, *dcb) : *dcb;
    if (dcb->fDtrControl != DTR_CONTROL_HANDSHAKE)
        port->SetLine(TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE, port->dtr);
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE || dcb->fRtsControl == RTS_CONTROL_DISABLE)
        port->SetLine(TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE, port->rts);
    return TRUE;
}

BOOL PosixSerialApi::SetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    port->timeouts = *timeouts;
    return TRUE;
}

BOOL PosixSerialApi::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    port->Fill();
    if (errors)
        *errors = port->errors;
    port->errors = 0;
    if (stat) {
        *stat = COMSTAT{};
        stat->cbInQue = DWORD(port->count);
        // Nothing written since the output was last seen empty: it still is.
        if (port->txPending && !port->dead)
            stat->cbOutQue = DWORD(std::max(ProbeOutput(port->fd).queued, 0));
        if (port->dcb.fOutxCtsFlow || port->dcb.fOutxDsrFlow) {
            DWORD modem = port->ModemIn();
            stat->fCtsHold = port->dcb.fOutxCtsFlow && !(modem & MS_CTS_ON);
            stat->fDsrHold = port->dcb.fOutxDsrFlow && !(modem & MS_DSR_ON);
        }
        stat->fXoffHold = port->outputStopped;
    }
    port->Evaluate();
    return TRUE;
}

BOOL PosixSerialApi::PurgeComm(HANDLE file, DWORD flags)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    if (flags & PURGE_RXCLEAR) {
        port->head = port->count = 0;
        port->pending &= ~(EV_RXCHAR | EV_RXFLAG);
        if (!port->dead)
            tcflush(port->fd, TCIFLUSH);
    }
    if ((flags & PURGE_TXCLEAR) && !port->dead)
        tcflush(port->fd, TCOFLUSH);
    if (flags & PURGE_RXABORT)
        ++port->rxAbortGeneration;
    if (flags & PURGE_TXABORT)
        ++port->txAbortGeneration;
    port->Wake();
    return TRUE;
}

BOOL PosixSerialApi::EscapeCommFunction(HANDLE file, DWORD function)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    if (port->dead)
        return Fail(ERROR_BAD_COMMAND);
    switch (function) {
    case SETRTS:
    case CLRRTS:
        return port->SetLine(TIOCM_RTS, function == SETRTS, port->rts);
    case SETDTR:
    case CLRDTR:
        return port->SetLine(TIOCM_DTR, function == SETDTR, port->dtr);
    case SETBREAK:
    case CLRBREAK:
        if (ioctl(port->fd, function == SETBREAK ? TIOCSBRK : TIOCCBRK) != 0 && !LacksTheLine(errno))
            return FailErrno();
        port->breakOn = function == SETBREAK;
        return TRUE;
    case SETXOFF:
    case SETXON:
        // TCOOFF/TCOON hold and release our own output; TCIOFF/TCION
        // would send a STOP or START byte to the other side instead.
        if (tcflow(port->fd, function == SETXOFF ? TCOOFF : TCOON) != 0)
            return FailErrno();
        port->outputStopped = function == SETXOFF;
        if (function == SETXON) {
            port->txLook = {};  // released: the drain watch starts over
            port->Wake();
        }
        return TRUE;
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL PosixSerialApi::GetCommModemStatus(HANDLE file, DWORD* modemStat)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    std::lock_guard lock(port->m);
    if (port->dead)
        return Fail(ERROR_BAD_COMMAND);
    *modemStat = port->ModemIn();
    return TRUE;
}

BOOL PosixSerialApi::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    auto* out = static_cast<uint8_t*>(buffer);
    DWORD got = 0;
    std::unique_lock lock(port->m);
    const COMMTIMEOUTS t = port->timeouts;
    const unsigned generation = port->rxAbortGeneration;
    const bool immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                           t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
    const uint64_t total = firstByte ? t.ReadTotalTimeoutConstant
                                     : uint64_t(t.ReadTotalTimeoutMultiplier) * toRead + t.ReadTotalTimeoutConstant;
    const bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(total);
    auto lastByte = start;
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        if (port->count < toRead - got)
            port->Fill();
        DWORD taken = DWORD(port->Take(out + got, toRead - got));
        if (taken) {
            got += taken;
            lastByte = Clock::now();
            port->Fill();  // room again: take what the kernel held back
        }
        if (got == toRead || immediate || (firstByte && got > 0))
            break;
        if (port->closed || port->rxAbortGeneration != generation) {
            error = ERROR_OPERATION_ABORTED;
            break;
        }
        if (port->dead) {
            if (got == 0)
                error = ERROR_BAD_COMMAND;
            break;
        }
        auto now = Clock::now();
        if (total > 0 && now >= deadline)
            break;
        if (useInterval && got > 0 && now - lastByte >= std::chrono::milliseconds(t.ReadIntervalTimeout))
            break;
        int ms = Remaining(deadline, total > 0, kSliceMs);
        lock.unlock();
        pollfd p{port->fd, POLLIN, 0};
        ::poll(&p, 1, ms);
        lock.lock();
    }
    // Everything read: no wake-up is owed for bytes nobody has to fetch.
    if (port->count == 0)
        port->pending &= ~EV_RXCHAR;
    port->Evaluate();
    return Finish(overlapped, error, got, read);
}

BOOL PosixSerialApi::WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
               OVERLAPPED* overlapped)
{
    auto port = TtyPort(file);
    if (!port)
        return FALSE;
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::unique_lock lock(port->m);
    const COMMTIMEOUTS t = port->timeouts;
    const unsigned generation = port->txAbortGeneration;
    const uint64_t total = uint64_t(t.WriteTotalTimeoutMultiplier) * toWrite + t.WriteTotalTimeoutConstant;
    const auto deadline = Clock::now() + std::chrono::milliseconds(total);
    DWORD sent = 0;
    DWORD error = ERROR_SUCCESS;
    while (sent < toWrite) {
        if (port->closed || port->txAbortGeneration != generation) {
            error = ERROR_OPERATION_ABORTED;
            break;
        }
        if (port->dead) {
            error = ERROR_BAD_COMMAND;
            break;
        }
        ssize_t r = ::write(port->fd, in + sent, toWrite - sent);
        if (r > 0) {
            sent += DWORD(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            port->HangUp();
            port->Evaluate();
            error = ERROR_BAD_COMMAND;
            break;
        }
        if (total > 0 && Clock::now() >= deadline)
            break;  // timed out: the count written so far is the result
        int ms = Remaining(deadline, total > 0, kSliceMs);
        lock.unlock();
        pollfd p{port->fd, POLLOUT, 0};
        ::poll(&p, 1, ms);
        lock.lock();
    }
    if (sent > 0 && !port->dead) {
        port->txPending = true;
        port->txLook = {};  // fresh: the watch starts over
        port->CheckTxEmpty();
        port->Evaluate();
        port->Wake();  // a waiting thread starts watching the output drain
    }
    return Finish(overlapped, error, sent, written);
}

DWORD PosixSerialApi::GetLastError()
{
    return LastError();
}

}  // namespace serialio

SerialApi& DefaultSerialApi()
{
    static serialio::PosixSerialApi* api = new serialio::PosixSerialApi;
    return *api;
}

bool InjectSerialLineEvent(const std::string& deviceName, const SerialLineEvent& event)
{
    std::vector<std::shared_ptr<serialio::Port>> ports = serialio::PortsNamed(deviceName);
    for (auto& port : ports) {
        std::lock_guard lock(port->m);
        port->errors |= event.errors;
        if (event.setModem) {
            port->modemIn = event.modemStatus;
            port->modemInjected = true;
        }
        port->pending |= event.events & port->mask;
        port->Evaluate();
        const serialio::LineCounts& c = event.counts;
        if (c.cts || c.dsr || c.rng || c.dcd || c.frame || c.overrun || c.parity || c.brk || c.bufOverrun) {
            serialio::LineCounts& sum = port->injectedCounts;
            sum.cts += c.cts;
            sum.dsr += c.dsr;
            sum.rng += c.rng;
            sum.dcd += c.dcd;
            sum.frame += c.frame;
            sum.overrun += c.overrun;
            sum.parity += c.parity;
            sum.brk += c.brk;
            sum.bufOverrun += c.bufOverrun;
            port->countsInjected = true;
            if (!event.quietCounts)
                port->Wake();
        }
    }
    return !ports.empty();
}

}  // namespace orb
