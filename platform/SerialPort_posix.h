// Inside the Linux serial layer: the handle table, the event objects, one
// open port, and the layer's calls split by job over the files that include
// this header (SerialApi_posix.cpp opens with how the parts work together).
#pragma once

#include "platform/SerialApi_posix.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orb::serialio {

using Clock = std::chrono::steady_clock;

// --- last error (SerialHandles_posix.cpp) ---

// Sets the calling thread's last error; returns FALSE.
BOOL Fail(DWORD code);
BOOL FailErrno();
DWORD ErrorFromErrno(int e);
DWORD LastError();
void ClearLastError();

// Answers of a device that has no modem lines or no break.
bool LacksTheLine(int e);

// --- handle table and events (SerialHandles_posix.cpp) ---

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

HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindObject(HANDLE h);
std::shared_ptr<Object> Remove(HANDLE h);
std::vector<std::shared_ptr<Port>> PortsNamed(const std::string& name);
// Sets the event of `h`, if it is one.
void SignalEvent(HANDLE h);

template <class T>
std::shared_ptr<T> Find(HANDLE h)
{
    return std::dynamic_pointer_cast<T>(FindObject(h));
}

// Milliseconds left until `deadline`, at most `slice` (no limit: -1); with
// `limited` false, `slice` itself.
int Remaining(Clock::time_point deadline, bool limited, int slice);

// --- one open port (SerialPort_posix.cpp) ---

// What the driver tells of the output of `fd` now.
OutputState ProbeOutput(int fd);

struct Port : Object {
    std::string name;
    int fd = -1;
    int epfd = -1;
    int wakefd = -1;
    bool isTty = false;
    // The line settings the port had before it was opened, put back when it
    // closes: a terminal left raw echoes nothing and sends no line ends.
    bool haveOriginal = false;
    Termios2 original{};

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

    DCB dcb;  // as last set, with what the driver holds read back into it
    COMMTIMEOUTS timeouts;
    // Bumped by a purge that aborts one direction (and by the close, both):
    // a read or write in progress ends when its own one moves.
    unsigned rxAbortGeneration = 0;
    unsigned txAbortGeneration = 0;

    bool rts = true;
    bool dtr = true;
    bool breakOn = false;
    bool outputStopped = false;
    DWORD modemIn = 0;
    bool modemInjected = false;

    bool txPending = false;  // written since the output was last seen drained
    bool transmitterTells = false;  // see OutputDrained
    DrainLook txLook;

    bool haveCounters = false;
    LineCounts counters;  // as last seen
    LineCounts injectedCounts;  // added by the test hook
    bool countsInjected = false;

    // Waits in TIOCMIWAIT for modem-line changes, which no descriptor
    // signals, and wakes the waiting thread (SerialWait_posix.cpp).
    std::thread modemWatch;
    std::atomic<bool> watching{false};
    std::atomic<bool> stopWatch{false};

    ~Port() override;

    // Makes the thread that waits on this port look again.
    void Wake() const;

    // The rest runs with m held.

    void HangUp();
    // Reads what the device has into the queue, then the line counters.
    void Fill();
    // Turns the driver's counter changes since the last look into events.
    void ReadCounters();
    // Raises EV_TXEMPTY once the output has drained; otherwise moves the
    // drain watch on.
    void CheckTxEmpty();
    // Completes the pending wait with `events`, or with `error`.
    void Complete(DWORD events, DWORD error);
    // Completes a pending wait when something it waits for has happened.
    void Evaluate();
    size_t Take(uint8_t* out, size_t max);
    void Resize(size_t capacity);
    DWORD ModemIn();
    BOOL SetLine(int line, bool on, bool& kept);

private:
    size_t Tail() const { return (head + count) % queue.size(); }
};

// Opens the terminal of a freshly opened character device for the layer:
// the lock, raw mode, the DCB it starts with, the epoll set. FALSE with the
// last error set when it cannot be a port.
bool SetUpDevice(Port& port);

// --- the monitor's wait (SerialWait_posix.cpp) ---

// Starts the port's modem-line watch where the driver counts line changes;
// elsewhere (pseudo-terminals) changes are seen when something else wakes
// the port. StopModemWatch ends it; both from one thread at a time.
void StartModemWatch(Port& port);
void StopModemWatch(Port& port);

// --- the calls ---

class PosixSerialApi final : public SerialApi {
public:
    // SerialApi_posix.cpp: opening, settings, data, lines.
    HANDLE CreateFile(const std::string& fileName, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, DWORD flagsAndAttributes) override;
    DWORD GetFileType(HANDLE file) override;
    BOOL CloseHandle(HANDLE object) override;
    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override;
    BOOL GetCommState(HANDLE file, DCB* dcb) override;
    BOOL SetCommState(HANDLE file, const DCB* dcb) override;
    BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts) override;
    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) override;
    BOOL PurgeComm(HANDLE file, DWORD flags) override;
    BOOL EscapeCommFunction(HANDLE file, DWORD function) override;
    BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED* overlapped) override;
    DWORD GetLastError() override;

    // SerialWait_posix.cpp: the monitor's wait and the event objects.
    BOOL SetCommMask(HANDLE file, DWORD eventMask) override;
    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) override;
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override;
    HANDLE CreateEvent(BOOL manualReset, BOOL initialState) override;
    BOOL ResetEvent(HANDLE event) override;
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override;
};

// The port of `file` when it is a terminal; otherwise empty with the last
// error set.
std::shared_ptr<Port> TtyPort(HANDLE file);

}  // namespace orb::serialio
