// The serial port component and its event monitor.
//
// TThreadComm keeps the line settings, opens the named port for overlapped
// I/O, writes and reads bytes, drives the modem lines and, while the port is
// open, runs a TCommEventThread that waits for port events and reports each
// wake-up as notifications on the UI thread. TComm is the same component as
// the window program places it.
//
// Threads: any thread may Open, Close, Write and set lines; Write and Read
// are serialised by the component's re-entrant port lock. Notifications run
// on the UI thread (orb::ui), one wake-up after the other; with
// NotifyFromMonitor they run on the port's own monitor thread instead, so
// that many ports never queue behind each other on one thread. Close may be
// called from any thread, also from inside a notification of this port.
//
// Failures raise ECommError, "text (Error: code)"; a line setting beyond
// the last member of its enumeration is refused that way too ("Error
// updating DataControlBlock (Error: 87)"), open or closed. Opening a device that
// cannot be opened leaves the port closed without raising; data operations
// on a closed port return -1. The serial functions are reached through
// orb::SerialApi: the system's by default, a fake in tests.
//
// A notification handler that raises loses only its own wake-up: the monitor
// catches the failure and goes on waiting (nobody else could receive it; the
// UI thread's call hands it back to the waiting monitor).
#pragma once

#include "platform/Component.h"
#include "platform/Exception.h"
#include "platform/SerialApi.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

enum TBaudRate : uint8_t {
    br110, br300, br600, br1200, br2400, br4800, br9600, br14400,
    br19200, br38400, br56000, br57600, br115200, br128000, br256000
};
enum TParity : uint8_t { paNone, paOdd, paEven, paMark, paSpace };
enum TStopBits : uint8_t { sb10, sb15, sb20 };
enum TDataBits : uint8_t { da4, da5, da6, da7, da8 };
enum TFlowControl : uint8_t { fcNone, fcCTS, fcDTR, fcSoftware, fcDefault };
enum TCommOption : uint8_t { coParityCheck, coDsrSensitivity, coIgnoreXOff, coErrorChar, coNullStrip };
enum TCommEventType : uint8_t {
    evBreak, evCts, evDsr, evError, evRing, evRlsd, evRxChar, evRxFlag, evTxEmpty
};

// Sets as bit masks: bit n stands for the member with ordinal n.
using TCommEventTypes = uint16_t;
using TCommOptions = uint8_t;

constexpr TCommEventTypes kAllCommEvents = 0x01FF;

constexpr TCommEventTypes CommEvents(std::initializer_list<TCommEventType> members)
{
    TCommEventTypes set = 0;
    for (TCommEventType m : members)
        set = TCommEventTypes(set | (1u << m));
    return set;
}

constexpr TCommOptions CommOptions(std::initializer_list<TCommOption> members)
{
    TCommOptions set = 0;
    for (TCommOption m : members)
        set = TCommOptions(set | (1u << m));
    return set;
}

// The Windows event bits (EV_) of a set of events.
uint32_t CommEventMask(TCommEventTypes events);

class ECommError : public orb::Exception {
public:
    ECommError(const std::string& text, int32_t code);
    int32_t Code() const { return code_; }

private:
    int32_t code_;
};

class TThreadComm;

// The five special characters of a port. Setting one re-applies the port's
// line settings at once when the port is open, even if the value is equal.
class TCommEventChars {
public:
    explicit TCommEventChars(TThreadComm& port) : port_(port) {}

    char XOnChar() const { return xOnChar_; }
    char XOffChar() const { return xOffChar_; }
    char ErrorChar() const { return errorChar_; }
    char EofChar() const { return eofChar_; }
    char EvtChar() const { return evtChar_; }
    void SetXOnChar(char value);
    void SetXOffChar(char value);
    void SetErrorChar(char value);
    void SetEofChar(char value);
    void SetEvtChar(char value);

    // Copies all five characters; re-applies nothing.
    void Assign(const TCommEventChars& source);

private:
    void Changed();

    TThreadComm& port_;
    char xOnChar_ = 17;
    char xOffChar_ = 19;
    char errorChar_ = 0;
    char eofChar_ = 0;
    char evtChar_ = 0;
};

// Waits for the port's events and hands each wake-up to the UI thread, or
// (direct) runs its handler itself. Touches only the handle and its own
// fields; takes no lock.
//
// A wait that fails outright (not pending) never makes the monitor spin: it
// pauses before the next one, kFirstBackOffMs and twice as long each time up
// to kLongestBackOffMs, and the kLostAfterFailures-th failure in a row is the
// port lost: reported once, as one EV_ERR wake-up whose error flags carry
// CE_IOE (as the layer reports a hang-up). A wait that succeeds starts the
// count afresh. A Close during a pause ends the monitor when the pause ends.
//
// A port that cannot report its modem lines refuses a wait that asks for
// them (wine on a pseudo-terminal fails every such WaitCommEvent at once
// with ERROR_NOT_SUPPORTED): the first such refusal narrows the mask to the
// other events, once, and counts as no failure; NarrowedTo says so.
//
// A wait that ends reporting no event is dispatched and then followed by a
// pause of kQuietWakePauseMs before the next wait. Windows ends a wait so
// only when the mask changes; wine ends every wait on a pseudo-terminal so,
// at once, each wait costing it a thread of its own: without the pause the
// monitor takes half a core there with nothing arriving. Bytes that come
// meanwhile wait in the driver and are reported by the next wake-up.
class TCommEventThread : public orb::TThread {
public:
    static constexpr uint32_t kQuietWakePauseMs = 200;
    static constexpr int kLostAfterFailures = 3;
    static constexpr uint32_t kFirstBackOffMs = 10;
    static constexpr uint32_t kLongestBackOffMs = 200;
    // The pause after the `failures`-th outright failure in a row.
    static uint32_t BackOffMs(int failures);

    using THandler = std::function<void(TCommEventThread* Sender, uint32_t EventMask)>;

    // Built not running; sets the port's event mask from `events`.
    TCommEventThread(orb::SerialApi& api, orb::HANDLE handle, uint32_t suspendTime, TCommEventTypes events,
                     bool direct = false);
    ~TCommEventThread() override;

    // Binds (or with an empty one, detaches) the handler. A dispatch that
    // starts afterwards sees the new binding.
    void SetHandler(THandler handler);
    uint32_t SuspendTime() const { return suspendTime_; }

    // The monitor closes the port handle itself when it ends: for a Close
    // that cannot wait for it.
    void CloseHandleAtEnd() { closeHandleAtEnd_ = true; }

    // The monitor has taken the port for lost (read by the dispatch).
    bool Lost() const { return lost_; }
    // The events the monitor waits for since it narrowed its mask; 0 while
    // it waits for all it was given.
    uint32_t NarrowedTo() const { return narrowedTo_; }
    static constexpr uint32_t kModemLineEvents = orb::EV_CTS | orb::EV_DSR | orb::EV_RING | orb::EV_RLSD;

protected:
    void Execute() override;

private:
    void Dispatch();

    orb::SerialApi& api_;
    orb::HANDLE handle_;
    uint32_t eventMask_;
    uint32_t suspendTime_;
    std::mutex handlerMutex_;
    THandler handler_;
    std::atomic<bool> closeHandleAtEnd_{false};
    std::atomic<bool> lost_{false};
    uint32_t waitMask_;
    std::atomic<uint32_t> narrowedTo_{0};
    const bool direct_;
};

class TThreadComm : public orb::TComponent {
public:
    explicit TThreadComm(orb::TComponent* owner);
    // With the serial functions to use instead of the system's.
    TThreadComm(orb::TComponent* owner, orb::SerialApi& api);
    ~TThreadComm() override;

    void Open();
    void Close();
    bool Enabled() const { return open_; }
    // Why the last Open left the port closed: the system's error number
    // (errno; 0 with a layer that sets none, or when the device opened but
    // is no serial port) and the GetLastError code. Both 0 after an Open
    // that opened the device.
    int LastOpenErrno() const { return lastOpenErrno_; }
    orb::DWORD LastOpenError() const { return lastOpenError_; }
    // Since this Open: the events the monitor narrowed its mask to because
    // the port cannot report its modem lines, as of the latest dispatch; 0
    // when it waits for every event of MonitorEvents. Any thread.
    uint32_t MonitorNarrowedTo() const { return monitorNarrowedTo_; }
    void CheckOpen();

    int32_t Write(const void* buffer, uint32_t count);
    int32_t Read(void* buffer, uint32_t count);
    int32_t InQueCount();
    int32_t OutQueCount();
    void PurgeIn();
    void PurgeOut();

    void SetDTRState(bool state);
    void SetRTSState(bool state);
    void SetBREAKState(bool state);
    void SetXONState(bool state);
    void EscapeComm(int32_t function);
    bool GetModemState(int32_t index);
    bool GetComState(int32_t index);

    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }

    const std::string& DeviceName() const { return deviceName_; }
    void SetDeviceName(const std::string& value);
    // Stored and read back, never applied: the port's time-outs are set at
    // Open by fixed rules (UpdateCommTimeouts) that Read and Write are built
    // on. A total write bound of WriteTimeout ms would cut a long line short
    // at a slow rate; the per-byte bound scales with the line instead.
    int32_t ReadTimeout() const { return readTimeout_; }
    void SetReadTimeout(int32_t value) { readTimeout_ = value; }
    int32_t WriteTimeout() const { return writeTimeout_; }
    void SetWriteTimeout(int32_t value) { writeTimeout_ = value; }
    uint16_t ReadBufSize() const { return readBufSize_; }
    void SetReadBufSize(uint16_t value);
    uint16_t WriteBufSize() const { return writeBufSize_; }
    void SetWriteBufSize(uint16_t value);
    uint32_t SuspendTime() const { return suspendTime_; }
    void SetSuspendTime(uint32_t value);
    TCommEventTypes MonitorEvents() const { return monitorEvents_; }
    void SetMonitorEvents(TCommEventTypes value);
    // Notifications on the monitor thread rather than the UI thread, from
    // the next Open on. The handlers then guard what they share themselves.
    bool NotifyFromMonitor() const { return notifyFromMonitor_; }
    void SetNotifyFromMonitor(bool value)
    {
        if (!open_)
            notifyFromMonitor_ = value;
    }
    TBaudRate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudRate value);
    TParity Parity() const { return parity_; }
    void SetParity(TParity value);
    TStopBits StopBits() const { return stopBits_; }
    void SetStopBits(TStopBits value);
    TDataBits DataBits() const { return dataBits_; }
    void SetDataBits(TDataBits value);
    TCommEventChars& EventChars() { return *eventChars_; }
    TCommOptions Options() const { return options_; }
    void SetOptions(TCommOptions value);
    TFlowControl FlowControl() const { return flowControl_; }
    void SetFlowControl(TFlowControl value);

    void UpdateDataControlBlock();
    void UpdateDataControlBlockLock();
    void UpdateCommTimeouts();
    virtual void CreateHandle();
    void DestroyHandle();
    // The monitor's handler, on the UI thread (or the monitor's).
    void HandleCommEvent(TCommEventThread* Sender, uint32_t Status);

protected:
    orb::SerialApi& Api() { return api_; }
    orb::HANDLE Handle() const { return handle_; }

private:
    void ReapEndedMonitor();
    // ClearCommError that keeps an I/O error (a hang-up, which the layer
    // reports once) for the next dispatch, whichever call cleared it.
    orb::BOOL ClearErrors(orb::HANDLE h, orb::DWORD* errors, orb::COMSTAT* stat);

    orb::SerialApi& api_;
    std::atomic<orb::HANDLE> handle_{orb::INVALID_HANDLE_VALUE};
    orb::DCB dcb_;
    std::string deviceName_ = "Com2";
    // The port lock: keeps the callers' operations on the handle apart.
    // - Who takes it: Open for its whole run; Write and Read for the whole
    //   operation, the wait for its end included; EscapeComm around its one
    //   call; SetBREAKState around its purge; the re-application of the
    //   line settings (UpdateDataControlBlockLock); Close only around
    //   DestroyHandle, and to hand over a monitor it cannot wait for.
    // - Who may block while holding it: Write and Read, in the driver, for
    //   at most the time-outs set at Open. Nobody waits for the UI thread or
    //   for the monitor while holding it: the monitor's dispatch runs on the
    //   UI thread and takes it (Read in OnRxChar), so Close waits for the
    //   monitor without it.
    // - Not taken by InQueCount, OutQueCount, the purges, the modem and
    //   status queries or HandleCommEvent: each is one driver call that reads
    //   a snapshot and is not cut by a write beside it, and the UI thread
    //   asks InQueCount right before its Read, so the lock would hold the UI
    //   thread behind a worker's Write for nothing.
    // - Re-entrant: a notification handler may call Read from inside a
    //   locked operation's thread. One lock per port; a caller's own lock
    //   (the window's tie) is taken before it, never after.
    std::recursive_mutex lock_;
    int32_t readTimeout_ = 1000;
    int32_t writeTimeout_ = 1000;
    uint16_t readBufSize_ = 4096;
    uint16_t writeBufSize_ = 2048;
    uint32_t suspendTime_ = 5;
    TCommEventTypes monitorEvents_ = kAllCommEvents;
    bool notifyFromMonitor_ = false;
    TBaudRate baudRate_ = br9600;
    TParity parity_ = paNone;
    TStopBits stopBits_ = sb10;
    TDataBits dataBits_ = da8;
    std::atomic<bool> open_{false};
    orb::OVERLAPPED writeOverlapped_;
    orb::OVERLAPPED readOverlapped_;
    TCommEventThread* eventThread_ = nullptr;
    std::atomic<uint32_t> monitorNarrowedTo_{0};
    std::unique_ptr<TCommEventChars> eventChars_;
    TCommOptions options_ = 0;
    TFlowControl flowControl_ = fcDefault;
    std::atomic<bool> ioErrorUnsaid_{false};
    int lastOpenErrno_ = 0;
    orb::DWORD lastOpenError_ = orb::ERROR_SUCCESS;

public:
    std::function<void(orb::TComponent* Sender)> OnBreak;
    std::function<void(orb::TComponent* Sender)> OnCts;
    std::function<void(orb::TComponent* Sender)> OnDsr;
    std::function<void(orb::TComponent* Sender, int32_t Errors)> OnError;
    std::function<void(orb::TComponent* Sender)> OnRing;
    std::function<void(orb::TComponent* Sender)> OnRlsd;
    std::function<void(orb::TComponent* Sender, uint32_t Count)> OnRxChar;
    std::function<void(orb::TComponent* Sender)> OnRxFlag;
    std::function<void(orb::TComponent* Sender)> OnTxEmpty;
    std::function<void(orb::TComponent* Sender, uint32_t Status, orb::COMSTAT ComStat)> OnComStatEvent;

private:
    // Whether the calling thread is inside a dispatch of this port.
    bool InOwnDispatch() const;
    // The thread running a dispatch of this port, if any, and a monitor
    // that a Close from inside one of them had to leave running (port lock).
    std::atomic<std::thread::id> dispatcher_{};
    TCommEventThread* endedMonitor_ = nullptr;
};

class TComm : public TThreadComm {
public:
    explicit TComm(orb::TComponent* owner) : TThreadComm(owner) {}
    TComm(orb::TComponent* owner, orb::SerialApi& api) : TThreadComm(owner, api) {}
};
