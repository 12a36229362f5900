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
//   time-outs. WaitCommEvent is the only call that stays pending; the thread
//   that waits for its event (WaitForSingleObject, GetOverlappedResult) does
//   the waiting itself in epoll_wait, on the device edge-triggered and on an
//   eventfd through which other threads wake it (SetCommMask, PurgeComm,
//   CloseHandle, new events found by another call).
// - A hang-up marks the port dead: the device leaves the epoll set, EV_ERR is
//   reported once, later reads and writes fail at once, and a wait sleeps
//   until the handle is closed. Nothing ever waits level-triggered on a
//   device that keeps signalling, so nothing spins.
// - Pseudo-terminals have no modem lines and no break: the layer keeps the
//   state that was asked for, and the test hook supplies what they cannot.
#include "platform/SerialApi_posix.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orb {
namespace {

using Clock = std::chrono::steady_clock;

thread_local DWORD tLastError = ERROR_SUCCESS;

BOOL Fail(DWORD code)
{
    tLastError = code;
    return FALSE;
}

struct ErrnoMapping {
    int errnoValue;
    DWORD error;
};
constexpr ErrnoMapping kErrnoMap[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ENXIO, ERROR_FILE_NOT_FOUND},    {ENODEV, ERROR_FILE_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_ACCESS_DENIED},     {EWOULDBLOCK, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},    {EROFS, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EIO, ERROR_BAD_COMMAND},         {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOTTY, ERROR_INVALID_FUNCTION},
};

DWORD ErrorFromErrno(int e)
{
    for (const auto& m : kErrnoMap)
        if (m.errnoValue == e)
            return m.error;
    return ERROR_GEN_FAILURE;
}

BOOL FailErrno()
{
    return Fail(ErrorFromErrno(errno));
}

// Answers of a device that has no modem lines or no break.
bool LacksTheLine(int e)
{
    return e == ENOTTY || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

struct Object {
    virtual ~Object() = default;
};

struct Port;

struct Event : Object {
    std::mutex m;
    std::condition_variable cv;
    bool signaled = false;
    bool manualReset = true;
    std::weak_ptr<Port> driver;  // the port whose pending wait completes this event
};

struct Port : Object {
    std::string name;
    int fd = -1;
    int epfd = -1;
    int wakefd = -1;
    bool isTty = false;

    std::mutex m;
    bool closed = false;
    bool dead = false;

    std::vector<uint8_t> queue = std::vector<uint8_t>(4096);
    size_t head = 0;
    size_t count = 0;

    DWORD mask = 0;
    DWORD pending = 0;  // events that happened while in the mask, not yet reported
    DWORD errors = 0;   // CE_ bits, cleared by ClearCommError
    bool abortNextWait = false;

    struct {
        bool active = false;
        DWORD* maskOut = nullptr;
        OVERLAPPED* overlapped = nullptr;
        std::shared_ptr<Event> event;
    } wait;

    DCB dcb;
    COMMTIMEOUTS timeouts;
    unsigned abortGeneration = 0;

    bool rts = true;
    bool dtr = true;
    bool breakOn = false;
    bool outputStopped = false;
    DWORD modemIn = 0;
    bool modemInjected = false;

    bool txPending = false;
    int txPollMs = 1;

    bool haveCounters = false;
    serial_icounter_struct counters{};

    ~Port() override
    {
        if (isTty && fd >= 0)
            ioctl(fd, TIOCNXCL);
        for (int d : {fd, epfd, wakefd})
            if (d >= 0)
                ::close(d);
    }

    void Wake() const
    {
        if (wakefd < 0)
            return;
        uint64_t one = 1;
        ssize_t r = ::write(wakefd, &one, sizeof one);
        (void)r;  // a full counter already wakes the waiter
    }

    // The rest runs with m held.

    void HangUp()
    {
        if (dead)
            return;
        dead = true;
        if (epfd >= 0)
            epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        errors |= CE_IOE;
        pending |= EV_ERR & mask;
    }

    size_t Tail() const { return (head + count) % queue.size(); }

    void Fill()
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

    // Real UARTs count breaks, line errors and modem-line changes; turn the
    // differences since the last look into events.
    void ReadCounters()
    {
        if (!haveCounters || dead)
            return;
        serial_icounter_struct now{};
        if (ioctl(fd, TIOCGICOUNT, &now) != 0) {
            haveCounters = false;
            return;
        }
        struct Rule {
            int serial_icounter_struct::*field;
            DWORD event;
            DWORD error;
        };
        static constexpr Rule kRules[] = {
            {&serial_icounter_struct::brk, EV_BREAK, CE_BREAK},
            {&serial_icounter_struct::frame, EV_ERR, CE_FRAME},
            {&serial_icounter_struct::parity, EV_ERR, CE_RXPARITY},
            {&serial_icounter_struct::overrun, EV_ERR, CE_OVERRUN},
            {&serial_icounter_struct::buf_overrun, EV_ERR, CE_OVERRUN},
            {&serial_icounter_struct::cts, EV_CTS, 0},
            {&serial_icounter_struct::dsr, EV_DSR, 0},
            {&serial_icounter_struct::rng, EV_RING, 0},
            {&serial_icounter_struct::dcd, EV_RLSD, 0},
        };
        for (const Rule& rule : kRules) {
            if (now.*rule.field != counters.*rule.field) {
                pending |= rule.event & mask;
                errors |= rule.error;
            }
        }
        counters = now;
    }

    void CheckTxEmpty()
    {
        if (!txPending || dead)
            return;
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) {
            txPending = false;
            pending |= EV_TXEMPTY & mask;
        }
    }

    void Complete(DWORD events, DWORD error)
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

    // Completes a pending wait when something it waits for has happened.
    void Evaluate()
    {
        if (!wait.active)
            return;
        DWORD ev = pending & mask;
        if (ev) {
            pending &= ~ev;
            Complete(ev, ERROR_SUCCESS);
        }
    }

    size_t Take(uint8_t* out, size_t max)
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

    void Resize(size_t capacity)
    {
        std::vector<uint8_t> next(std::max(capacity, count));
        size_t n = count;
        Take(next.data(), n);
        queue = std::move(next);
        head = 0;
        count = n;
    }
};

struct Table {
    std::mutex m;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = 0x1000;
};

Table& Objects()
{
    static Table* table = new Table;  // outlives every static user
    return *table;
}

HANDLE Insert(std::shared_ptr<Object> object)
{
    Table& t = Objects();
    std::lock_guard lock(t.m);
    uintptr_t id = t.next;
    t.next += 4;
    t.objects.emplace(id, std::move(object));
    return reinterpret_cast<HANDLE>(id);
}

template <class T>
std::shared_ptr<T> Find(HANDLE h)
{
    Table& t = Objects();
    std::lock_guard lock(t.m);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end())
        return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
}

std::shared_ptr<Object> Remove(HANDLE h)
{
    Table& t = Objects();
    std::lock_guard lock(t.m);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end())
        return nullptr;
    std::shared_ptr<Object> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

int Remaining(Clock::time_point deadline, bool limited, int slice)
{
    if (!limited)
        return slice;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return slice < 0 ? int(std::min<long long>(left, 1 << 30)) : int(std::min<long long>(left, slice));
}

// While a reader or writer waits on the device it looks again this often
// for purges, closes and bytes that the waiting monitor took.
constexpr int kSliceMs = 20;

struct DataBitsRule {
    BYTE byteSize;
    tcflag_t flag;
};
constexpr DataBitsRule kDataBits[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

struct ParityRule {
    BYTE parity;
    tcflag_t flags;
};
constexpr ParityRule kParity[] = {
    {NOPARITY, 0},
    {ODDPARITY, PARENB | PARODD},
    {EVENPARITY, PARENB},
    {MARKPARITY, PARENB | CMSPAR | PARODD},
    {SPACEPARITY, PARENB | CMSPAR},
};

class PosixSerialApi : public SerialApi {
public:
    HANDLE CreateFile(const std::string& fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                      DWORD creationDisposition, DWORD /*flagsAndAttributes*/) override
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

    DWORD GetFileType(HANDLE file) override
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
        tLastError = ERROR_SUCCESS;
        if (S_ISCHR(st.st_mode))
            return FILE_TYPE_CHAR;
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
            return FILE_TYPE_DISK;
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            return FILE_TYPE_PIPE;
        return FILE_TYPE_UNKNOWN;
    }

    BOOL CloseHandle(HANDLE object) override
    {
        std::shared_ptr<Object> removed = Remove(object);
        if (!removed)
            return Fail(ERROR_INVALID_HANDLE);
        if (auto port = std::dynamic_pointer_cast<Port>(removed)) {
            std::lock_guard lock(port->m);
            port->closed = true;
            ++port->abortGeneration;
            if (port->wait.active)
                port->Complete(0, ERROR_OPERATION_ABORTED);
            port->Wake();
        }
        return TRUE;
    }

    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD /*outQueue*/) override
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

    BOOL GetCommState(HANDLE file, DCB* dcb) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        std::lock_guard lock(port->m);
        *dcb = port->dcb;
        return TRUE;
    }

    BOOL SetCommState(HANDLE file, const DCB* dcb) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        std::lock_guard lock(port->m);
        if (port->dead)
            return Fail(ERROR_BAD_COMMAND);
        const DataBitsRule* size = nullptr;
        for (const auto& r : kDataBits)
            if (r.byteSize == dcb->ByteSize)
                size = &r;
        if (!size || dcb->BaudRate == 0 || dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS)
            return Fail(ERROR_INVALID_PARAMETER);
        // 1.5 stop bits exist only with 5 data bits, 2 only with more.
        if ((dcb->StopBits == ONE5STOPBITS && dcb->ByteSize != 5) ||
            (dcb->StopBits == TWOSTOPBITS && dcb->ByteSize == 5))
            return Fail(ERROR_INVALID_PARAMETER);
        if ((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar)
            return Fail(ERROR_INVALID_PARAMETER);

        serialio::Termios2 t;
        if (int e = serialio::GetTermios2(port->fd, t))
            return Fail(ErrorFromErrno(e));
        t.cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        t.cflag |= size->flag | kParity[dcb->Parity].flags | CLOCAL | CREAD;
        if (dcb->StopBits != ONESTOPBIT)
            t.cflag |= CSTOPB;
        if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)
            t.cflag |= CRTSCTS;
        t.iflag &= ~(INPCK | IXON | IXOFF | IXANY);
        if (dcb->fParity)
            t.iflag |= INPCK;
        if (dcb->fOutX)
            t.iflag |= IXON;
        if (dcb->fInX)
            t.iflag |= IXOFF;
        t.cc[VSTART] = static_cast<uint8_t>(dcb->XonChar);
        t.cc[VSTOP] = static_cast<uint8_t>(dcb->XoffChar);
        if (int e = serialio::SetTermios2(port->fd, t, dcb->BaudRate))
            return Fail(ErrorFromErrno(e));
        // The driver may not take every field (a pseudo-terminal keeps 8 data
        // bits, no parity): the state asked for is what the caller sees.
        port->dcb = *dcb;
        if (dcb->fDtrControl != DTR_CONTROL_HANDSHAKE)
            SetLine(*port, TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE, port->dtr);
        if (dcb->fRtsControl == RTS_CONTROL_ENABLE || dcb->fRtsControl == RTS_CONTROL_DISABLE)
            SetLine(*port, TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE, port->rts);
        return TRUE;
    }

    BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        std::lock_guard lock(port->m);
        port->timeouts = *timeouts;
        return TRUE;
    }

    BOOL SetCommMask(HANDLE file, DWORD eventMask) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        std::lock_guard lock(port->m);
        port->mask = eventMask;
        port->pending &= eventMask;
        if (port->wait.active) {
            port->Complete(0, ERROR_SUCCESS);
        } else {
            // A mask of 0 set while nobody waits still ends the next wait:
            // whoever stops a waiting thread this way may come a moment early.
            port->abortNextWait = eventMask == 0;
        }
        return TRUE;
    }

    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        std::lock_guard lock(port->m);
        if (port->wait.active || !overlapped)
            return Fail(ERROR_INVALID_PARAMETER);
        if (port->abortNextWait) {
            port->abortNextWait = false;
            return Fail(ERROR_OPERATION_ABORTED);
        }
        port->Fill();
        port->CheckTxEmpty();
        if (DWORD ev = port->pending & port->mask) {
            port->pending &= ~ev;
            *eventMask = ev;
            return TRUE;
        }
        auto event = Find<Event>(overlapped->hEvent);
        if (!event)
            return Fail(ERROR_INVALID_HANDLE);
        {
            std::lock_guard elock(event->m);
            event->signaled = false;
            event->driver = port;
        }
        port->wait.active = true;
        port->wait.maskOut = eventMask;
        port->wait.overlapped = overlapped;
        port->wait.event = event;
        overlapped->Internal = ERROR_IO_PENDING;
        return Fail(ERROR_IO_PENDING);
    }

    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) override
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
            int queued = 0;
            if (port->txPending && !port->dead && ioctl(port->fd, TIOCOUTQ, &queued) == 0)
                stat->cbOutQue = DWORD(std::max(queued, 0));
            if (port->dcb.fOutxCtsFlow || port->dcb.fOutxDsrFlow) {
                DWORD modem = ModemIn(*port);
                stat->fCtsHold = port->dcb.fOutxCtsFlow && !(modem & MS_CTS_ON);
                stat->fDsrHold = port->dcb.fOutxDsrFlow && !(modem & MS_DSR_ON);
            }
            stat->fXoffHold = port->outputStopped;
        }
        port->Evaluate();
        return TRUE;
    }

    BOOL PurgeComm(HANDLE file, DWORD flags) override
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
        if (flags & (PURGE_RXABORT | PURGE_TXABORT))
            ++port->abortGeneration;
        port->Wake();
        return TRUE;
    }

    BOOL EscapeCommFunction(HANDLE file, DWORD function) override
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
            return SetLine(*port, TIOCM_RTS, function == SETRTS, port->rts);
        case SETDTR:
        case CLRDTR:
            return SetLine(*port, TIOCM_DTR, function == SETDTR, port->dtr);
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
            return TRUE;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }

    BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        std::lock_guard lock(port->m);
        if (port->dead)
            return Fail(ERROR_BAD_COMMAND);
        *modemStat = ModemIn(*port);
        return TRUE;
    }

    BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        auto* out = static_cast<uint8_t*>(buffer);
        DWORD got = 0;
        std::unique_lock lock(port->m);
        const COMMTIMEOUTS t = port->timeouts;
        const unsigned generation = port->abortGeneration;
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
            if (port->closed || port->abortGeneration != generation) {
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
        if (read)
            *read = got;
        if (overlapped) {
            overlapped->Internal = error;
            overlapped->InternalHigh = got;
        }
        return error ? Fail(error) : TRUE;
    }

    BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED* overlapped) override
    {
        auto port = TtyPort(file);
        if (!port)
            return FALSE;
        const auto* in = static_cast<const uint8_t*>(buffer);
        std::unique_lock lock(port->m);
        const COMMTIMEOUTS t = port->timeouts;
        const unsigned generation = port->abortGeneration;
        const uint64_t total = uint64_t(t.WriteTotalTimeoutMultiplier) * toWrite + t.WriteTotalTimeoutConstant;
        const auto deadline = Clock::now() + std::chrono::milliseconds(total);
        DWORD sent = 0;
        DWORD error = ERROR_SUCCESS;
        while (sent < toWrite) {
            if (port->closed || port->abortGeneration != generation) {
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
            port->txPollMs = 1;
            port->CheckTxEmpty();
            port->Evaluate();
            port->Wake();  // a waiting thread starts watching the output drain
        }
        if (written)
            *written = sent;
        if (overlapped) {
            overlapped->Internal = error;
            overlapped->InternalHigh = sent;
        }
        return error ? Fail(error) : TRUE;
    }

    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override
    {
        auto port = Find<Port>(file);
        if (!port)
            return Fail(ERROR_INVALID_HANDLE);
        std::shared_ptr<Event> event;
        {
            std::lock_guard lock(port->m);
            if (port->wait.active && port->wait.overlapped == overlapped) {
                if (!wait)
                    return Fail(ERROR_IO_INCOMPLETE);
                event = port->wait.event;
            }
        }
        if (event)
            Drive(port, *event, INFINITE);
        if (transferred)
            *transferred = DWORD(overlapped->InternalHigh);
        if (overlapped->Internal != ERROR_SUCCESS)
            return Fail(DWORD(overlapped->Internal));
        return TRUE;
    }

    DWORD GetLastError() override { return tLastError; }

    HANDLE CreateEvent(BOOL manualReset, BOOL initialState) override
    {
        auto event = std::make_shared<Event>();
        event->manualReset = manualReset;
        event->signaled = initialState;
        return Insert(event);
    }

    BOOL ResetEvent(HANDLE object) override
    {
        auto event = Find<Event>(object);
        if (!event)
            return Fail(ERROR_INVALID_HANDLE);
        std::lock_guard lock(event->m);
        event->signaled = false;
        return TRUE;
    }

    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override
    {
        auto event = Find<Event>(object);
        if (!event) {
            Fail(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        const bool limited = milliseconds != INFINITE;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
        for (;;) {
            std::unique_lock lock(event->m);
            if (event->signaled) {
                if (!event->manualReset)
                    event->signaled = false;
                return WAIT_OBJECT_0;
            }
            if (auto port = event->driver.lock()) {
                lock.unlock();
                if (!Drive(port, *event, limited ? DWORD(Remaining(deadline, true, -1)) : INFINITE))
                    return WAIT_TIMEOUT;
                continue;
            }
            if (!limited) {
                event->cv.wait(lock);
            } else if (event->cv.wait_until(lock, deadline) == std::cv_status::timeout && !event->signaled) {
                return WAIT_TIMEOUT;
            }
        }
    }

private:
    static bool SetUpDevice(Port& port)
    {
        if (flock(port.fd, LOCK_EX | LOCK_NB) != 0) {
            FailErrno();
            return false;
        }
        termios raw;
        port.isTty = tcgetattr(port.fd, &raw) == 0;
        if (!port.isTty)
            return true;  // a character device, but no terminal: comm calls fail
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
        serialio::Termios2 t;
        if (int e = serialio::GetTermios2(port.fd, t)) {
            Fail(ErrorFromErrno(e));
            return false;
        }
        DCB& d = port.dcb;
        d.BaudRate = t.ospeed;
        d.fBinary = 1;
        d.ByteSize = 8;
        for (const auto& r : kDataBits)
            if ((t.cflag & CSIZE) == r.flag)
                d.ByteSize = r.byteSize;
        d.Parity = NOPARITY;
        for (const auto& r : kParity)
            if ((t.cflag & (PARENB | PARODD | CMSPAR)) == r.flags)
                d.Parity = r.parity;
        d.StopBits = (t.cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
        d.fParity = (t.iflag & INPCK) != 0;
        d.fOutxCtsFlow = (t.cflag & CRTSCTS) != 0;
        d.fRtsControl = (t.cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fOutX = (t.iflag & IXON) != 0;
        d.fInX = (t.iflag & IXOFF) != 0;
        d.XonChar = char(t.cc[VSTART]);
        d.XoffChar = char(t.cc[VSTOP]);
        d.XonLim = 2048;
        d.XoffLim = 512;

        port.haveCounters = ioctl(port.fd, TIOCGICOUNT, &port.counters) == 0;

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
        return true;
    }

    static std::shared_ptr<Port> TtyPort(HANDLE file)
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

    // Port locked.
    static BOOL SetLine(Port& port, int line, bool on, bool& kept)
    {
        if (ioctl(port.fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !LacksTheLine(errno))
            return FailErrno();
        kept = on;
        return TRUE;
    }

    // Port locked.
    static DWORD ModemIn(Port& port)
    {
        if (port.modemInjected || port.dead)
            return port.modemIn;
        int bits = 0;
        if (ioctl(port.fd, TIOCMGET, &bits) != 0)
            return port.modemIn;  // no modem lines: the kept state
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

    // Waits on the port for the pending wait of `event`. Returns false when
    // `milliseconds` ran out first.
    static bool Drive(const std::shared_ptr<Port>& port, Event& event, DWORD milliseconds)
    {
        const bool limited = milliseconds != INFINITE;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
        for (;;) {
            int ms;
            {
                std::lock_guard lock(port->m);
                if (!port->wait.active || port->wait.event.get() != &event) {
                    std::lock_guard elock(event.m);
                    if (!event.signaled)
                        event.driver.reset();  // stale: nothing of ours pending
                    return true;
                }
                port->Fill();
                port->CheckTxEmpty();
                port->Evaluate();
                if (!port->wait.active)
                    return true;
                ms = Remaining(deadline, limited, -1);
                if (limited && ms == 0)
                    return false;
                if (port->txPending && !port->dead) {
                    // The output drains without an event of its own.
                    ms = ms < 0 ? port->txPollMs : std::min(ms, port->txPollMs);
                    port->txPollMs = std::min(port->txPollMs * 2, 1000);
                }
            }
            epoll_event events[2];
            int n = epoll_wait(port->epfd, events, 2, ms);
            bool hangUp = false;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == port->wakefd) {
                    uint64_t value;
                    ssize_t r = ::read(port->wakefd, &value, sizeof value);
                    (void)r;
                } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                    hangUp = true;
                }
            }
            if (hangUp) {
                std::lock_guard lock(port->m);
                port->Fill();  // what came before the hang-up is still read
                port->HangUp();
            }
        }
    }
};

}  // namespace

SerialApi& DefaultSerialApi()
{
    static PosixSerialApi* api = new PosixSerialApi;
    return *api;
}

bool InjectSerialLineEvent(const std::string& deviceName, const SerialLineEvent& event)
{
    std::vector<std::shared_ptr<Port>> ports;
    {
        Table& t = Objects();
        std::lock_guard lock(t.m);
        for (auto& [id, object] : t.objects)
            if (auto port = std::dynamic_pointer_cast<Port>(object); port && port->name == deviceName)
                ports.push_back(port);
    }
    for (auto& port : ports) {
        std::lock_guard lock(port->m);
        port->errors |= event.errors;
        if (event.setModem) {
            port->modemIn = event.modemStatus;
            port->modemInjected = true;
        }
        port->pending |= event.events & port->mask;
        port->Evaluate();
    }
    return !ports.empty();
}

}  // namespace orb
