// The monitor's wait: WaitCommEvent stays pending, and whoever waits for its
// event (WaitForSingleObject, GetOverlappedResult) does the waiting itself
// in Drive, in epoll_wait on the device and on the port's eventfd.
#include "platform/SerialPort_posix.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace orb::serialio {
namespace {

// Waits on the port for the pending wait of `event`. Returns false when
// `milliseconds` ran out first.
bool Drive(const std::shared_ptr<Port>& port, Event& event, DWORD milliseconds)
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
            if (port->txPending && !port->dead && port->txLook.dueMs >= 0) {
                // The output drains without an event of its own.
                const int64_t now =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
                const int due = int(std::clamp<int64_t>(port->txLook.dueMs - now, 0, kLongestDrainWaitMs));
                ms = ms < 0 ? due : std::min(ms, due);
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

// Ends a modem-line watch's TIOCMIWAIT: the handler does nothing, but it is
// installed without SA_RESTART, so the call returns EINTR.
int WatchSignal()
{
    return SIGRTMIN + 5;
}

void IgnoreSignal(int) {}

// Installs the handler once. False when the program has a handler of its
// own on that signal: then no port is watched.
bool WatchSignalReady()
{
    static const bool ready = [] {
        struct sigaction old{};
        if (sigaction(WatchSignal(), nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            return false;
        struct sigaction sa{};
        sa.sa_handler = IgnoreSignal;
        sigemptyset(&sa.sa_mask);
        return sigaction(WatchSignal(), &sa, nullptr) == 0;
    }();
    return ready;
}

std::atomic<SerialModemWait> gModemWait{nullptr};

int WaitModemChange(int fd)
{
    if (SerialModemWait wait = gModemWait.load())
        return wait(fd);
    return ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD);
}

void WatchModemLines(Port* port)
{
    while (!port->stopWatch) {
        int r = WaitModemChange(port->fd);
        if (port->stopWatch)
            break;
        if (r == 0) {
            // Whoever waits reads the counters (Fill) and finds the change.
            // One that comes between two calls is seen at the next wake.
            port->Wake();
            continue;
        }
        if (errno != EINTR)
            break;  // not supported after all, or the device is gone
    }
    port->watching = false;
}

}  // namespace

void StartModemWatch(Port& port)
{
    if ((!port.haveCounters && !gModemWait.load()) || port.modemWatch.joinable() || !WatchSignalReady())
        return;
    port.watching = true;
    try {
        port.modemWatch = std::thread(WatchModemLines, &port);
    } catch (const std::system_error&) {
        port.watching = false;  // no thread: changes are seen at the next wake
    }
}

void StopModemWatch(Port& port)
{
    if (!port.modemWatch.joinable())
        return;
    port.stopWatch = true;
    // The signal may come just before the thread enters the ioctl and be
    // lost: send it until the thread is out.
    while (port.watching) {
        pthread_kill(port.modemWatch.native_handle(), WatchSignal());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port.modemWatch.join();
}

BOOL PosixSerialApi::SetCommMask(HANDLE file, DWORD eventMask)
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

BOOL PosixSerialApi::WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped)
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

BOOL PosixSerialApi::GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait)
{
    auto port = Find<Port>(file);
    // A finished transfer answers from its record alone, also after its
    // handle was closed (a read or write that the close ended).
    if (!port && overlapped->Internal == ERROR_IO_PENDING)
        return Fail(ERROR_INVALID_HANDLE);
    std::shared_ptr<Event> event;
    if (port) {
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

HANDLE PosixSerialApi::CreateEvent(BOOL manualReset, BOOL initialState)
{
    auto event = std::make_shared<Event>();
    event->manualReset = manualReset;
    event->signaled = initialState;
    return Insert(event);
}

BOOL PosixSerialApi::ResetEvent(HANDLE object)
{
    auto event = Find<Event>(object);
    if (!event)
        return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard lock(event->m);
    event->signaled = false;
    return TRUE;
}

DWORD PosixSerialApi::WaitForSingleObject(HANDLE object, DWORD milliseconds)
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

}  // namespace orb::serialio

void orb::SetSerialModemWaitForTests(SerialModemWait wait)
{
    serialio::gModemWait = wait;
}
