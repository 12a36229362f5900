#include "serial/Comm.h"

#include <algorithm>
#include <cerrno>
#include <optional>

using namespace orb;

namespace {

// The values each enumeration puts into the DCB, by ordinal.
constexpr DWORD kBaudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                19200, 38400, 56000, 57600, 115200, 128000, 256000};
// Odd and even as the driver reads them (1 odd, 2 even).
constexpr BYTE kParities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
constexpr BYTE kStopBits[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
constexpr BYTE kDataBits[] = {4, 5, 6, 7, 8};
constexpr DWORD kEventBits[] = {EV_BREAK, EV_CTS, EV_DSR, EV_ERR, EV_RING,
                                EV_RLSD,  EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};

static_assert(std::size(kBaudRates) == br256000 + 1);
static_assert(std::size(kParities) == paSpace + 1);
static_assert(std::size(kStopBits) == sb20 + 1);
static_assert(std::size(kDataBits) == da8 + 1);
static_assert(std::size(kEventBits) == evTxEmpty + 1);

// Flow-control fields of the DCB for each preset but fcDefault, which leaves
// the driver's fields as they are.
struct FlowPreset {
    bool outxCtsFlow;
    bool outxDsrFlow;
    DWORD dtrControl;
    DWORD rtsControl;
    bool outX;
    bool inX;
};
constexpr FlowPreset kFlowPresets[] = {
    /* fcNone     */ {false, false, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, false, false},
    /* fcCTS      */ {true, false, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, false, false},
    /* fcDTR      */ {false, true, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, false, false},
    /* fcSoftware */ {false, false, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, true, true},
};
static_assert(std::size(kFlowPresets) == fcDefault);

constexpr DWORD kModemMasks[] = {0, MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// Milliseconds per byte allowed for a write: twice the wire time of a 10-bit
// character, rounded up, plus 100 ms so that even a one-byte write outlasts
// the latency of a driver or a USB adapter. 101 ms at 115200 bit/s, 282 ms
// at 110 bit/s.
DWORD WriteTimeoutPerByte(TBaudRate rate)
{
    const DWORD baud = kBaudRates[rate];
    return 100 + (2 * 10 * 1000 + baud - 1) / baud;
}

}  // namespace

uint32_t CommEventMask(TCommEventTypes events)
{
    uint32_t mask = 0;
    for (unsigned n = 0; n < std::size(kEventBits); ++n)
        if (events & (1u << n))
            mask |= kEventBits[n];
    return mask;
}

ECommError::ECommError(const std::string& text, int32_t code)
    : Exception(text + " (Error: " + std::to_string(code) + ")"), code_(code)
{
}

// --- TCommEventChars ---

void TCommEventChars::SetXOnChar(char value) { xOnChar_ = value; Changed(); }
void TCommEventChars::SetXOffChar(char value) { xOffChar_ = value; Changed(); }
void TCommEventChars::SetErrorChar(char value) { errorChar_ = value; Changed(); }
void TCommEventChars::SetEofChar(char value) { eofChar_ = value; Changed(); }
void TCommEventChars::SetEvtChar(char value) { evtChar_ = value; Changed(); }

void TCommEventChars::Assign(const TCommEventChars& source)
{
    xOnChar_ = source.xOnChar_;
    xOffChar_ = source.xOffChar_;
    errorChar_ = source.errorChar_;
    eofChar_ = source.eofChar_;
    evtChar_ = source.evtChar_;
}

void TCommEventChars::Changed()
{
    if (port_.Enabled())
        port_.UpdateDataControlBlockLock();
}

// --- TCommEventThread ---

TCommEventThread::TCommEventThread(SerialApi& api, HANDLE handle, uint32_t suspendTime, TCommEventTypes events,
                                   bool direct)
    : TThread(true), api_(api), handle_(handle), eventMask_(CommEventMask(events)), suspendTime_(suspendTime),
      waitMask_(eventMask_), direct_(direct)
{
    api_.SetCommMask(handle_, eventMask_);
}

uint32_t TCommEventThread::BackOffMs(int failures)
{
    uint32_t pause = kFirstBackOffMs;
    for (int i = 1; i < failures && pause < kLongestBackOffMs; ++i)
        pause *= 2;
    return std::min(pause, kLongestBackOffMs);
}

TCommEventThread::~TCommEventThread()
{
    WaitFor();
}

void TCommEventThread::SetHandler(THandler handler)
{
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void TCommEventThread::Dispatch()
{
    THandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = handler_;
    }
    if (handler)
        handler(this, eventMask_);
}

void TCommEventThread::Execute()
{
    OVERLAPPED overlapped;
    overlapped.hEvent = api_.CreateEvent(TRUE, FALSE);
    int failures = 0;  // outright failures in a row
    while (!Terminated()) {
        bool woken = false;
        bool failed = false;
        DWORD error = ERROR_SUCCESS;
        if (api_.WaitCommEvent(handle_, &eventMask_, &overlapped))
            woken = true;
        else if ((error = api_.GetLastError()) == ERROR_IO_PENDING)
            failed = !(woken = api_.WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_OBJECT_0);
        else
            failed = true;
        if (failed && error == ERROR_NOT_SUPPORTED && (waitMask_ & kModemLineEvents) &&
            (waitMask_ & ~kModemLineEvents) && !narrowedTo_) {
            waitMask_ &= ~kModemLineEvents;
            narrowedTo_ = waitMask_;
            api_.SetCommMask(handle_, waitMask_);
            continue;
        }
        if (failed) {
            // A port whose every wait fails at once (an adapter pulled out
            // on Windows) must not cost a core: the monitor pauses, longer
            // each time, and after a few failures reports the port lost,
            // once. The pause is a wait on its own event, which nothing else
            // signals.
            ++failures;
            if (failures >= kLostAfterFailures && !lost_ && !Terminated()) {
                eventMask_ = EV_ERR;
                lost_ = true;
                woken = true;
            } else {
                api_.WaitForSingleObject(overlapped.hEvent, BackOffMs(failures));
                continue;
            }
        } else {
            failures = 0;
        }
        if (woken && !Terminated()) {
            try {
                if (direct_)
                    Dispatch();
                else
                    Synchronize([this] { Dispatch(); });
            } catch (const ESynchronizeAborted&) {
                break;  // no UI thread is left to report to
            } catch (...) {
                // A handler failed: only this wake-up is lost.
            }
            api_.ResetEvent(overlapped.hEvent);
            if (eventMask_ == 0 && !Terminated())
                api_.WaitForSingleObject(overlapped.hEvent, kQuietWakePauseMs);
        }
    }
    api_.CloseHandle(overlapped.hEvent);
    api_.PurgeComm(handle_, kPurgeAll);
    if (closeHandleAtEnd_)
        api_.CloseHandle(handle_);
}

// --- TThreadComm ---

TThreadComm::TThreadComm(TComponent* owner) : TThreadComm(owner, DefaultSerialApi()) {}

TThreadComm::TThreadComm(TComponent* owner, SerialApi& api) : TComponent(owner), api_(api)
{
    writeOverlapped_.hEvent = api_.CreateEvent(TRUE, FALSE);
    readOverlapped_.hEvent = api_.CreateEvent(TRUE, FALSE);
    eventChars_ = std::make_unique<TCommEventChars>(*this);
}

TThreadComm::~TThreadComm()
{
    Close();
    ReapEndedMonitor();
    eventChars_.reset();
    api_.CloseHandle(writeOverlapped_.hEvent);
    api_.CloseHandle(readOverlapped_.hEvent);
}

void TThreadComm::ReapEndedMonitor()
{
    TCommEventThread* ended;
    {
        std::lock_guard guard(lock_);
        // Not from inside the dispatch that the monitor still waits for.
        if (!endedMonitor_ || InOwnDispatch())
            return;
        ended = endedMonitor_;
        endedMonitor_ = nullptr;
    }
    ended->WaitFor();
    delete ended;
}

void TThreadComm::Open()
{
    std::optional<ECommError> failure;
    {
        std::lock_guard guard(lock_);
        if (open_) {
            failure.emplace("Port already assigned (open)", -1);
        } else {
            ReapEndedMonitor();
            monitorNarrowedTo_ = 0;
            CreateHandle();
            if (open_) {
                UpdateCommTimeouts();
                UpdateDataControlBlock();
                if (!api_.SetupComm(handle_, readBufSize_, writeBufSize_))
                    failure.emplace("Error initializing Read/Write Buffers", int32_t(api_.GetLastError()));
                try {
                    auto monitor = std::make_unique<TCommEventThread>(api_, handle_, suspendTime_,
                                                                      monitorEvents_, notifyFromMonitor_);
                    monitor->SetHandler([this](TCommEventThread* sender, uint32_t mask) {
                        // Nested when a handler on the UI thread lets queued calls run.
                        const std::thread::id outer = dispatcher_.exchange(std::this_thread::get_id());
                        struct Leave {
                            std::atomic<std::thread::id>& dispatcher;
                            std::thread::id outer;
                            ~Leave() { dispatcher = outer; }
                        } leave{dispatcher_, outer};
                        HandleCommEvent(sender, mask);
                    });
                    monitor->SetName("orb comm");
                    // A port that notifies from its monitor is one of a
                    // fleet's many: its monitor gives way to the main loop.
                    monitor->SetGivesWay(notifyFromMonitor_);
                    monitor->Start();
                    eventThread_ = monitor.release();
                } catch (...) {
                    // No monitor, no open port: the caller learns why (a
                    // thread that cannot be created, say).
                    DestroyHandle();
                    throw;
                }
            }
        }
    }
    if (failure)
        throw *failure;
}

void TThreadComm::Close()
{
    ReapEndedMonitor();
    if (!open_)
        return;
    if (eventThread_) {
        eventThread_->SetHandler(nullptr);
        eventThread_->Terminate();
        if (InOwnDispatch()) {
            // Called by a handler of this port: the monitor waits for this
            // very dispatch and cannot be waited for. It closes the handle
            // itself once it has ended.
            eventThread_->CloseHandleAtEnd();
            api_.SetCommMask(handle_, 0);
            std::lock_guard guard(lock_);
            endedMonitor_ = eventThread_;
            eventThread_ = nullptr;
            open_ = false;
            handle_ = INVALID_HANDLE_VALUE;
            return;
        }
        api_.SetCommMask(handle_, 0);
        eventThread_->WaitFor();
        delete eventThread_;
        eventThread_ = nullptr;
    }
    std::lock_guard guard(lock_);
    DestroyHandle();
}

bool TThreadComm::InOwnDispatch() const
{
    return dispatcher_.load() == std::this_thread::get_id();
}

void TThreadComm::CheckOpen()
{
    if (open_)
        throw ECommError("Port already assigned (open)", -1);
}

void TThreadComm::CreateHandle()
{
    // Taken at once: the system's layer leaves the open's errno untouched,
    // and it tells "in use" from "no permission" where GetLastError cannot.
    errno = 0;
    HANDLE h = api_.CreateFile(deviceName_, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    lastOpenErrno_ = h == INVALID_HANDLE_VALUE ? errno : 0;
    lastOpenError_ = h == INVALID_HANDLE_VALUE ? api_.GetLastError() : ERROR_SUCCESS;
    if (h == INVALID_HANDLE_VALUE) {
        handle_ = h;
        open_ = false;
        return;
    }
    handle_ = h;
    open_ = true;
    if (api_.GetFileType(h) != FILE_TYPE_CHAR) {
        DestroyHandle();
        return;
    }
    // Every event until the monitor narrows the mask to MonitorEvents. The
    // value is the set of all nine members, not their EV_ bits: it serves
    // only because both are nine bits from bit 0 up (EV_RXCHAR 0x0001 to
    // EV_RING 0x0100). Anywhere else a set goes through CommEventMask.
    api_.SetCommMask(h, kAllCommEvents);
}

void TThreadComm::DestroyHandle()
{
    api_.CloseHandle(handle_);
    open_ = false;
    handle_ = INVALID_HANDLE_VALUE;
}

void TThreadComm::UpdateCommTimeouts()
{
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    // Fixed, whatever ReadTimeout holds (see Comm.h).
    t.ReadTotalTimeoutConstant = 1000;
    t.WriteTotalTimeoutMultiplier = WriteTimeoutPerByte(baudRate_);
    t.WriteTotalTimeoutConstant = 0;
    if (!api_.SetCommTimeouts(handle_, &t))
        throw ECommError("Error updating CommTimeouts", int32_t(api_.GetLastError()));
}

void TThreadComm::UpdateDataControlBlock()
{
    if (!open_)
        return;
    const HANDLE h = handle_;
    api_.SetupComm(h, readBufSize_, writeBufSize_);
    api_.GetCommState(h, &dcb_);
    dcb_.BaudRate = kBaudRates[baudRate_];
    dcb_.Parity = kParities[parity_];
    dcb_.StopBits = kStopBits[stopBits_];
    dcb_.ByteSize = kDataBits[dataBits_];
    dcb_.XonChar = eventChars_->XOnChar();
    dcb_.XoffChar = eventChars_->XOffChar();
    dcb_.ErrorChar = eventChars_->ErrorChar();
    dcb_.EofChar = eventChars_->EofChar();
    dcb_.EvtChar = eventChars_->EvtChar();
    // Equal numbers, different meanings: XOFF once fewer than 1024 bytes of
    // the input queue are free (3/4 full at the default 4096), XON again
    // once no more than 1024 are in use, so a busy device is not stopped and
    // started at every byte. Only with fInX set, which the tool never sets;
    // Linux ignores both (its line discipline has thresholds of its own).
    dcb_.XonLim = 1024;
    dcb_.XoffLim = 1024;
    dcb_.fParity = (options_ >> coParityCheck) & 1;
    dcb_.fDsrSensitivity = (options_ >> coDsrSensitivity) & 1;
    dcb_.fTXContinueOnXoff = (options_ >> coIgnoreXOff) & 1;
    dcb_.fErrorChar = (options_ >> coErrorChar) & 1;
    dcb_.fNull = (options_ >> coNullStrip) & 1;
    if (flowControl_ != fcDefault) {
        const FlowPreset& f = kFlowPresets[flowControl_];
        dcb_.fOutxCtsFlow = f.outxCtsFlow;
        dcb_.fOutxDsrFlow = f.outxDsrFlow;
        dcb_.fDtrControl = f.dtrControl;
        dcb_.fRtsControl = f.rtsControl;
        dcb_.fOutX = f.outX;
        dcb_.fInX = f.inX;
    }
    if (!api_.SetCommState(h, &dcb_))
        throw ECommError("Error updating DataControlBlock", int32_t(api_.GetLastError()));
}

void TThreadComm::UpdateDataControlBlockLock()
{
    std::lock_guard guard(lock_);
    UpdateDataControlBlock();
}

int32_t TThreadComm::Write(const void* buffer, uint32_t count)
{
    if (!open_)
        return -1;
    std::lock_guard guard(lock_);
    const HANDLE h = handle_;
    DWORD written = 0;
    if (api_.WriteFile(h, buffer, count, &written, &writeOverlapped_))
        return int32_t(written);
    if (api_.GetLastError() != ERROR_IO_PENDING) {
        DWORD errors = 0;
        COMSTAT stat;
        ClearErrors(h, &errors, &stat);
        return 0;
    }
    // Waits in the system for the end, as Read does: a write held back by
    // flow control costs no processor time while it waits (it is bounded
    // by the write time-out set at Open).
    for (;;) {
        if (api_.GetOverlappedResult(h, &writeOverlapped_, &written, TRUE))
            return int32_t(written);
        if (api_.GetLastError() != ERROR_IO_INCOMPLETE) {
            DWORD errors = 0;
            COMSTAT stat;
            ClearErrors(h, &errors, &stat);
            return int32_t(written);
        }
    }
}

int32_t TThreadComm::Read(void* buffer, uint32_t count)
{
    if (!open_)
        return -1;
    std::lock_guard guard(lock_);
    const HANDLE h = handle_;
    DWORD errors = 0;
    COMSTAT stat;
    ClearErrors(h, &errors, &stat);
    if (count == 0) {
        // A second ClearCommError, deliberately kept from the component's
        // first form: it reads no byte and changes nothing but the error
        // flags, clearing also an error that came since the first call.
        ClearErrors(h, &errors, &stat);
        return 0;
    }
    DWORD got = 0;
    if (api_.ReadFile(h, buffer, count, &got, &readOverlapped_))
        return int32_t(got);
    if (api_.GetLastError() != ERROR_IO_PENDING)
        return 0;
    for (;;) {
        if (api_.GetOverlappedResult(h, &readOverlapped_, &got, TRUE))
            return int32_t(got);
        if (api_.GetLastError() != ERROR_IO_INCOMPLETE) {
            ClearErrors(h, &errors, &stat);
            return int32_t(got);
        }
    }
}

int32_t TThreadComm::InQueCount()
{
    const HANDLE h = handle_;
    if (!open_)
        return -1;
    DWORD errors = 0;
    COMSTAT stat;
    ClearErrors(h, &errors, &stat);
    return int32_t(stat.cbInQue);
}

int32_t TThreadComm::OutQueCount()
{
    const HANDLE h = handle_;
    if (!open_)
        return -1;
    DWORD errors = 0;
    COMSTAT stat;
    ClearErrors(h, &errors, &stat);
    return int32_t(stat.cbOutQue);
}

void TThreadComm::PurgeIn()
{
    if (open_)
        api_.PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR);
}

void TThreadComm::PurgeOut()
{
    if (open_)
        api_.PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
}

void TThreadComm::EscapeComm(int32_t function)
{
    if (!open_)
        throw ECommError("Port not open", -1);
    BOOL done;
    DWORD error = 0;
    {
        std::lock_guard guard(lock_);
        done = api_.EscapeCommFunction(handle_, DWORD(function));
        if (!done)
            error = api_.GetLastError();
    }
    if (!done)
        throw ECommError("EscapeCommFunction failure", int32_t(error));
}

void TThreadComm::SetDTRState(bool state) { EscapeComm(state ? SETDTR : CLRDTR); }
void TThreadComm::SetRTSState(bool state) { EscapeComm(state ? SETRTS : CLRRTS); }
void TThreadComm::SetXONState(bool state) { EscapeComm(state ? SETXON : SETXOFF); }

void TThreadComm::SetBREAKState(bool state)
{
    EscapeComm(state ? SETBREAK : CLRBREAK);
    if (open_) {
        std::lock_guard guard(lock_);
        api_.PurgeComm(handle_, kPurgeAll);
    }
}

bool TThreadComm::GetModemState(int32_t index)
{
    const DWORD mask = index >= 1 && index <= 4 ? kModemMasks[index] : 0;
    DWORD status = 0;
    if (!open_ || !api_.GetCommModemStatus(handle_, &status))
        return false;
    return (status & mask) != 0;
}

bool TThreadComm::GetComState(int32_t index)
{
    if (!open_)
        return false;
    DWORD errors = 0;
    COMSTAT stat;
    ClearErrors(handle_, &errors, &stat);
    switch (index) {
    case 2: return stat.fDsrHold;
    case 3: return stat.fRlsdHold;
    case 4: return stat.fXoffHold;
    case 5: return stat.fXoffSent;
    default: return stat.fCtsHold;
    }
}

BOOL TThreadComm::ClearErrors(HANDLE h, DWORD* errors, COMSTAT* stat)
{
    const BOOL done = api_.ClearCommError(h, errors, stat);
    if (done && (*errors & CE_IOE))
        ioErrorUnsaid_ = true;
    return done;
}

void TThreadComm::HandleCommEvent(TCommEventThread* Sender, uint32_t Status)
{
    const HANDLE h = handle_;
    DWORD errors = 0;
    COMSTAT stat;
    ClearErrors(h, &errors, &stat);
    // The monitor found the port lost: said as the layer says a hang-up.
    // A hang-up that another call's clearing took (a Read beside the
    // wake-up) is said here all the same.
    if ((Sender && Sender->Lost()) || ioErrorUnsaid_.exchange(false))
        errors |= CE_IOE;
    if (Sender)
        monitorNarrowedTo_ = Sender->NarrowedTo();
    // A handler that closes (or reopens) the port ends the round: no
    // notification of a closed port runs after its Close.
    auto goOn = [&] { return handle_ == h; };
    auto simple = [&](DWORD bit, const std::function<void(TComponent*)>& notify) {
        if ((Status & bit) && notify && goOn())
            notify(this);
    };
    simple(EV_BREAK, OnBreak);
    simple(EV_CTS, OnCts);
    simple(EV_DSR, OnDsr);
    if ((Status & EV_ERR) && OnError && goOn())
        OnError(this, int32_t(errors));
    simple(EV_RING, OnRing);
    simple(EV_RLSD, OnRlsd);
    if ((Status & EV_RXCHAR) && stat.cbInQue > 0 && OnRxChar && goOn())
        OnRxChar(this, stat.cbInQue);
    simple(EV_RXFLAG, OnRxFlag);
    simple(EV_TXEMPTY, OnTxEmpty);
    if (OnComStatEvent && goOn())
        OnComStatEvent(this, Status, stat);
}

// --- properties ---

void TThreadComm::SetDeviceName(const std::string& value)
{
    if (!open_)
        deviceName_ = value;
}

void TThreadComm::SetReadBufSize(uint16_t value)
{
    if (!open_)
        readBufSize_ = value;
}

void TThreadComm::SetWriteBufSize(uint16_t value)
{
    if (!open_)
        writeBufSize_ = value;
}

void TThreadComm::SetSuspendTime(uint32_t value)
{
    if (!open_)
        suspendTime_ = value;
}

void TThreadComm::SetMonitorEvents(TCommEventTypes value)
{
    if (!open_)
        monitorEvents_ = value;
}

namespace {

// A value beyond the last member of its enumeration (a cast from a number)
// is refused as the driver refuses a DCB it cannot take, and nothing is
// stored: no table of the component is ever read past its end.
template <class T>
void RefuseBeyond(T value, T last)
{
    if (value > last)
        throw ECommError("Error updating DataControlBlock", int32_t(ERROR_INVALID_PARAMETER));
}

template <class T>
bool Store(T& field, T value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}
}  // namespace

void TThreadComm::SetBaudRate(TBaudRate value)
{
    RefuseBeyond(value, br256000);
    if (Store(baudRate_, value))
        UpdateDataControlBlockLock();
}

void TThreadComm::SetParity(TParity value)
{
    RefuseBeyond(value, paSpace);
    if (Store(parity_, value))
        UpdateDataControlBlockLock();
}

void TThreadComm::SetStopBits(TStopBits value)
{
    RefuseBeyond(value, sb20);
    if (Store(stopBits_, value))
        UpdateDataControlBlockLock();
}

void TThreadComm::SetDataBits(TDataBits value)
{
    RefuseBeyond(value, da8);
    if (Store(dataBits_, value))
        UpdateDataControlBlockLock();
}

void TThreadComm::SetOptions(TCommOptions value)
{
    if (Store(options_, value))
        UpdateDataControlBlockLock();
}

void TThreadComm::SetFlowControl(TFlowControl value)
{
    RefuseBeyond(value, fcDefault);
    if (Store(flowControl_, value))
        UpdateDataControlBlockLock();
}
