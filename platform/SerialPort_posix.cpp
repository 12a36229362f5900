// One open port: its input queue, the events it owes a waiting caller, its
// line counters and the drain of its output. Every member but Wake runs
// with the port's mutex held.
#include "platform/SerialDcb.h"
#include "platform/SerialPort_posix.h"

#include <linux/serial.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orb::serialio {
namespace {

std::atomic<SerialOutputProbe> gOutputProbe{nullptr};

bool ReadLineCounts(int fd, LineCounts& out)
{
    serial_icounter_struct k{};
    if (ioctl(fd, TIOCGICOUNT, &k) != 0)
        return false;
    out.cts = k.cts;
    out.dsr = k.dsr;
    out.rng = k.rng;
    out.dcd = k.dcd;
    out.frame = k.frame;
    out.overrun = k.overrun;
    out.parity = k.parity;
    out.brk = k.brk;
    out.bufOverrun = k.buf_overrun;
    return true;
}

}  // namespace

OutputState ProbeOutput(int fd)
{
    if (SerialOutputProbe probe = gOutputProbe.load())
        return probe(fd);
    OutputState state;
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0)
        state.queued = std::max(queued, 0);
    unsigned int lsr = 0;
    if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0)
        state.transmitterEmpty = (lsr & TIOCSER_TEMT) ? 1 : 0;
    return state;
}

bool OutputDrained(const OutputState& state, bool& transmitterTells)
{
    if (state.transmitterEmpty == 1)
        transmitterTells = true;
    const bool queueEmpty = state.queued <= 0;  // no answer: nothing to wait for
    if (transmitterTells && state.transmitterEmpty >= 0)
        return queueEmpty && state.transmitterEmpty == 1;
    return queueEmpty;
}

bool LacksTheLine(int e)
{
    return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

LineChanges LineChangesBetween(const LineCounts& before, const LineCounts& now)
{
    struct Rule {
        int LineCounts::*field;
        DWORD event;
        DWORD error;
    };
    static constexpr Rule kRules[] = {
        {&LineCounts::brk, EV_BREAK, CE_BREAK},
        {&LineCounts::frame, EV_ERR, CE_FRAME},
        {&LineCounts::parity, EV_ERR, CE_RXPARITY},
        {&LineCounts::overrun, EV_ERR, CE_OVERRUN},
        // The UART's own receiver was too slow: CE_OVERRUN. The kernel's
        // buffer was full: CE_RXOVER, the input queue overflowed.
        {&LineCounts::bufOverrun, EV_ERR, CE_RXOVER},
        {&LineCounts::cts, EV_CTS, 0},
        {&LineCounts::dsr, EV_DSR, 0},
        {&LineCounts::rng, EV_RING, 0},
        {&LineCounts::dcd, EV_RLSD, 0},
    };
    LineChanges changes;
    for (const Rule& rule : kRules) {
        if (now.*rule.field != before.*rule.field) {
            changes.events |= rule.event;
            changes.errors |= rule.error;
        }
    }
    return changes;
}

Port::~Port()
{
    StopModemWatch(*this);
    if (isTty && fd >= 0 && haveOriginal)
        SetTermios2(fd, original);  // a port gone (hung up) takes nothing, harmlessly
    if (isTty && fd >= 0)
        ioctl(fd, TIOCNXCL);
    for (int d : {fd, epfd, wakefd})
        if (d >= 0)
            ::close(d);
}

void Port::Wake() const
{
    if (wakefd < 0)
        return;
    uint64_t one = 1;
    ssize_t r = ::write(wakefd, &one, sizeof one);
    (void)r;  // a full counter already wakes the waiter
}

void Port::HangUp()
{
    if (dead)
        return;
    dead = true;
    if (epfd >= 0)
        epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    errors |= CE_IOE;
    pending |= EV_ERR & mask;
}

void Port::Fill()
{
    if (dead || closed || !isTty)
        return;
    bool added = false;
    while (count < queue.size()) {
        size_t tail = Tail();
        size_t room = std::min(queue.size() - count, queue.size() - tail);
        ssize_t r = ::read(fd, queue.data() + tail, room);
        if (r > 0) {
            if (std::memchr(queue.data() + tail, static_cast<uint8_t>(dcb.EvtChar), size_t(r)))
                pending |= EV_RXFLAG & mask;
            count += size_t(r);
            added = true;
            // A short read emptied the terminal; whatever comes later
            // raises a new edge.
            if (size_t(r) < room)
                break;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        HangUp();  // read()==0 or EIO: the other end is gone
        break;
    }
    if (added)
        pending |= EV_RXCHAR & mask;
    ReadCounters();
}

// Real UARTs count breaks, line errors and modem-line changes.
void Port::ReadCounters()
{
    if (dead)
        return;
    LineCounts now;
    if (haveCounters && !ReadLineCounts(fd, now)) {
        haveCounters = false;
        return;
    }
    if (!haveCounters && !countsInjected)
        return;
    for (int LineCounts::*field : {&LineCounts::cts, &LineCounts::dsr, &LineCounts::rng, &LineCounts::dcd,
                                   &LineCounts::frame, &LineCounts::overrun, &LineCounts::parity,
                                   &LineCounts::brk, &LineCounts::bufOverrun})
        now.*field += injectedCounts.*field;
    LineChanges changes = LineChangesBetween(counters, now);
    pending |= changes.events & mask;
    errors |= changes.errors;
    counters = now;
}

DrainLook NextDrainLook(const DrainLook& last, uint32_t queuedNow, int64_t nowMs, uint32_t baud)
{
    if (queuedNow == last.queued) {
        if (last.dueMs >= 0 && nowMs < last.dueMs)
            return last;  // looked early (another wake-up): not yet a verdict
        const int64_t wait = std::clamp<int64_t>(last.waitMs * 2, 1, kLongestDrainWaitMs);
        return {queuedNow, nowMs + wait, wait};
    }
    constexpr uint64_t kFifoAndShift = 17;  // a 16550's FIFO and its shift register
    const uint64_t bits = (uint64_t(queuedNow) + kFifoAndShift) * 10;
    const uint64_t ms = (bits * 1000 + std::max<uint32_t>(baud, 1) - 1) / std::max<uint32_t>(baud, 1);
    const int64_t wait = int64_t(std::clamp<uint64_t>(ms, 1, 1000));
    return {queuedNow, nowMs + wait, wait};
}

// Drained: the driver holds no byte (TIOCOUTQ) and, where it reports one
// that it believes, its transmitter is empty (a UART's TIOCSERGETLSR).
void Port::CheckTxEmpty()
{
    if (!txPending || dead)
        return;
    const OutputState state = ProbeOutput(fd);
    if (OutputDrained(state, transmitterTells)) {
        txPending = false;
        txLook = {};
        pending |= EV_TXEMPTY & mask;
        return;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    txLook = NextDrainLook(txLook, uint32_t(std::max(state.queued, 0)), now, dcb.BaudRate);
}

void Port::Complete(DWORD events, DWORD error)
{
    *wait.maskOut = events;
    wait.overlapped->Internal = error;
    wait.overlapped->InternalHigh = 0;
    std::shared_ptr<Event> ev = std::move(wait.event);
    wait = {};
    {
        std::lock_guard lock(ev->m);
        ev->signaled = true;
        ev->driver.reset();
    }
    ev->cv.notify_all();
    Wake();
}

void Port::Evaluate()
{
    if (!wait.active)
        return;
    DWORD ev = pending & mask;
    if (ev) {
        pending &= ~ev;
        Complete(ev, ERROR_SUCCESS);
    }
}

size_t Port::Take(uint8_t* out, size_t max)
{
    size_t taken = 0;
    while (taken < max && count > 0) {
        size_t n = std::min({max - taken, count, queue.size() - head});
        std::memcpy(out + taken, queue.data() + head, n);
        head = (head + n) % queue.size();
        count -= n;
        taken += n;
    }
    if (count == 0)
        head = 0;
    return taken;
}

void Port::Resize(size_t capacity)
{
    std::vector<uint8_t> next(std::max(capacity, count));
    size_t n = count;
    Take(next.data(), n);
    queue = std::move(next);
    head = 0;
    count = n;
}

DWORD Port::ModemIn()
{
    if (modemInjected || dead)
        return modemIn;
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0)
        return modemIn;  // no modem lines: the kept state
    struct LineBit {
        int line;
        DWORD status;
    };
    static constexpr LineBit kLines[] = {
        {TIOCM_CTS, MS_CTS_ON}, {TIOCM_DSR, MS_DSR_ON}, {TIOCM_RI, MS_RING_ON}, {TIOCM_CD, MS_RLSD_ON}};
    DWORD status = 0;
    for (const auto& l : kLines)
        if (bits & l.line)
            status |= l.status;
    return status;
}

BOOL Port::SetLine(int line, bool on, bool& kept)
{
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !LacksTheLine(errno))
        return FailErrno();
    kept = on;
    return TRUE;
}

bool SetUpDevice(Port& port)
{
    if (flock(port.fd, LOCK_EX | LOCK_NB) != 0) {
        FailErrno();
        return false;
    }
    termios raw;
    port.isTty = tcgetattr(port.fd, &raw) == 0;
    if (!port.isTty)
        return true;  // a character device, but no terminal: comm calls fail
    port.haveOriginal = GetTermios2(port.fd, port.original) == 0;
    // Root passes TIOCEXCL; the lock above is what keeps other users out.
    ioctl(port.fd, TIOCEXCL);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(port.fd, TCSANOW, &raw) != 0) {
        FailErrno();
        return false;
    }
    Termios2 t;
    if (int e = GetTermios2(port.fd, t)) {
        Fail(ErrorFromErrno(e));
        return false;
    }
    // What the driver holds, and for what termios cannot tell, the lines on
    // and the limits a Windows driver reports by default.
    DCB start;
    start.fDtrControl = DTR_CONTROL_ENABLE;
    start.fRtsControl = RTS_CONTROL_ENABLE;
    start.XonLim = 2048;
    start.XoffLim = 512;
    port.dcb = DcbFromTermios(t, start);

    port.haveCounters = ReadLineCounts(port.fd, port.counters);
    OutputDrained(ProbeOutput(port.fd), port.transmitterTells);

    port.epfd = epoll_create1(EPOLL_CLOEXEC);
    port.wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port.epfd < 0 || port.wakefd < 0) {
        FailErrno();
        return false;
    }
    // The device edge-triggered: a hang-up that keeps signalling must not
    // wake us again and again. Every wake-up reads until EAGAIN.
    epoll_event dev{};
    dev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    dev.data.fd = port.fd;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = port.wakefd;
    if (epoll_ctl(port.epfd, EPOLL_CTL_ADD, port.fd, &dev) != 0 ||
        epoll_ctl(port.epfd, EPOLL_CTL_ADD, port.wakefd, &wake) != 0) {
        FailErrno();
        return false;
    }
    StartModemWatch(port);
    return true;
}

std::shared_ptr<Port> TtyPort(HANDLE file)
{
    auto port = Find<Port>(file);
    if (!port) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!port->isTty) {
        Fail(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return port;
}

}  // namespace orb::serialio

void orb::SetSerialOutputProbeForTests(SerialOutputProbe probe)
{
    serialio::gOutputProbe = probe;
}
