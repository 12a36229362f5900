// A scripted stand-in for the serial functions: records every call in order,
// fails the calls it is told to fail with the code it is given, and lets the
// test complete the monitor's pending WaitCommEvent.
#pragma once

#include "platform/SerialApi.h"
#include "platform/Thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Plays the driver in memory: each override except GetLastError goes through Log, which records
// the text, counts calls by name and decides whether this one fails. Public fields supply the
// answers and keep the last settings received. The monitor's wait is a handshake under m_:
// SetCommMask stores a non-zero mask, WaitCommEvent leaves a wait pending, WaitForSingleObject
// blocks, and Fire or another SetCommMask fills in the mask and wakes it. Transfers finish at once
// or turn pending, and GetOverlappedResult then counts down the polls.
class FakeSerialApi : public orb::SerialApi {
public:
    static inline orb::HANDLE const kPort = reinterpret_cast<orb::HANDLE>(0x10);

    struct Call {
        std::thread::id thread;
        std::string text;
    };

    // The nth call (from 1) of `name` fails with `code`; with `andLater`
    // every call after it too.
    void FailCall(const std::string& name, orb::DWORD code, int nth = 1, bool andLater = false)
    {
        // Calls are numbered from construction or the last ClearCalls, not from here: after two
        // logged ReadFile calls, nth must be 3 to fail the next one. A second script for the same
        // name replaces the first.
        std::lock_guard lock(m_);
        failures_[name] = {nth, code, andLater};
    }

    // By default only the calling thread's calls are returned, so the monitor's calls, which
    // interleave unpredictably, don't disturb an expected order.
    std::vector<std::string> Calls(bool thisThreadOnly = true)
    {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& c : calls_)
            if (!thisThreadOnly || c.thread == std::this_thread::get_id())
                out.push_back(c.text);
        return out;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_);
        calls_.clear();
        // Numbering restarts at 1 while failures_ stays, so a script with nth 1 that already
        // struck strikes again on the next call of that name.
        counts_.clear();
    }
    int Count(const std::string& prefix)
    {
        std::lock_guard lock(m_);
        int n = 0;
        // Matches the start of the logged text, on all threads: "ReadFile(1" counts both
        // ReadFile(1) and ReadFile(16).
        for (const auto& c : calls_)
            if (c.text.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    // Completes the pending WaitCommEvent with `events` (waits until one is pending).
    void Fire(orb::DWORD events)
    {
        std::unique_lock lock(m_);
        // Blocks without a time limit until a wait is pending; waiting releases m_, which lets the
        // monitor enter WaitCommEvent meanwhile.
        cv_.wait(lock, [&] { return waitPending_; });
        *waitMask_ = events;
        waitPending_ = false;
        signaled_ = true;
        cv_.notify_all();
    }
    bool WaitPending()
    {
        std::lock_guard lock(m_);
        return waitPending_;
    }

    // What the driver reports and keeps.
    orb::DWORD fileType = orb::FILE_TYPE_CHAR;
    orb::DCB driverDcb;
    orb::DCB lastDcb;
    orb::COMMTIMEOUTS lastTimeouts;
    orb::DWORD clearErrors = 0;
    orb::COMSTAT clearStat;
    orb::DWORD modemStatus = 0;
    // Write and Read: how the transfer goes. "now": completes at once;
    // "pending": ERROR_IO_PENDING, then `incomplete` polls, then success (or
    // failure with `resultError`).
    bool ioPending = false;
    int incompletePolls = 0;
    orb::DWORD resultError = 0;
    // The byte count reported for reads and writes alike, whatever was requested: with 3 here, a
    // write of 5 reports 3. No buffer is touched.
    orb::DWORD transferred = 0;

    orb::HANDLE CreateFile(const std::string& name, orb::DWORD access, orb::DWORD share, orb::DWORD creation,
                           orb::DWORD flags) override
    {
        std::ostringstream s;
        // std::hex stays in force for the rest of the stream, so share and creation are
        // hexadecimal too, though without 0x: 16 would appear as 10.
        s << "CreateFile(" << name << ",0x" << std::hex << access << "," << share << "," << creation << ",0x"
          << flags << ")";
        if (Log("CreateFile", s.str()))
            return orb::INVALID_HANDLE_VALUE;
        return kPort;
    }
    orb::DWORD GetFileType(orb::HANDLE) override
    {
        Log("GetFileType", "GetFileType");
        // A scripted failure of this call only sets the last error; the answer still comes from
        // fileType.
        return fileType;
    }
    orb::BOOL CloseHandle(orb::HANDLE h) override
    {
        return Result("CloseHandle", h == kPort ? "CloseHandle(port)" : "CloseHandle(event)");
    }
    orb::BOOL SetupComm(orb::HANDLE, orb::DWORD in, orb::DWORD out) override
    {
        return Result("SetupComm", "SetupComm(" + std::to_string(in) + "," + std::to_string(out) + ")");
    }
    orb::BOOL GetCommState(orb::HANDLE, orb::DCB* dcb) override
    {
        *dcb = driverDcb;
        return Result("GetCommState", "GetCommState");
    }
    orb::BOOL SetCommState(orb::HANDLE, const orb::DCB* dcb) override
    {
        {
            std::lock_guard lock(m_);
            // Kept even when the call is scripted to fail; the logged text shows only the baud
            // rate, so the other settings have to be checked here.
            lastDcb = *dcb;
        }
        return Result("SetCommState", "SetCommState(" + std::to_string(dcb->BaudRate) + ")");
    }
    orb::BOOL SetCommTimeouts(orb::HANDLE, const orb::COMMTIMEOUTS* t) override
    {
        {
            std::lock_guard lock(m_);
            lastTimeouts = *t;
        }
        return Result("SetCommTimeouts", "SetCommTimeouts");
    }
    orb::BOOL SetCommMask(orb::HANDLE, orb::DWORD mask) override
    {
        std::ostringstream s;
        s << "SetCommMask(0x" << std::hex << mask << ")";
        // Must come before the lock below, because Log takes m_ itself and the mutex is not
        // recursive.
        orb::BOOL ok = Result("SetCommMask", s.str());
        std::lock_guard lock(m_);
        mask_ = mask;
        // Changing the mask ends a pending wait with no events, as Windows does; this is how a
        // blocked monitor gets woken without Fire.
        if (waitPending_) {
            *waitMask_ = 0;
            waitPending_ = false;
            signaled_ = true;
            cv_.notify_all();
        }
        return ok;
    }
    orb::BOOL WaitCommEvent(orb::HANDLE, orb::DWORD* mask, orb::OVERLAPPED*) override
    {
        if (!Result("WaitCommEvent", "WaitCommEvent"))
            return orb::FALSE;
        std::lock_guard lock(m_);
        // With a zero mask no wait can become pending, so a monitor that waits again after
        // SetCommMask(0) gets an error rather than blocking.
        if (mask_ == 0)
            return SetError(orb::ERROR_INVALID_PARAMETER);
        // The caller's variable is written later, by Fire or SetCommMask, so it must outlive the
        // pending wait.
        waitMask_ = mask;
        waitPending_ = true;
        signaled_ = false;
        cv_.notify_all();
        return SetError(orb::ERROR_IO_PENDING);
    }
    orb::BOOL ClearCommError(orb::HANDLE, orb::DWORD* errors, orb::COMSTAT* stat) override
    {
        *errors = clearErrors;
        *stat = clearStat;
        return Result("ClearCommError", "ClearCommError");
    }
    orb::BOOL PurgeComm(orb::HANDLE, orb::DWORD flags) override
    {
        std::ostringstream s;
        s << "PurgeComm(0x" << std::hex << flags << ")";
        return Result("PurgeComm", s.str());
    }
    orb::BOOL EscapeCommFunction(orb::HANDLE, orb::DWORD f) override
    {
        return Result("EscapeCommFunction", "EscapeCommFunction(" + std::to_string(f) + ")");
    }
    orb::BOOL GetCommModemStatus(orb::HANDLE, orb::DWORD* status) override
    {
        *status = modemStatus;
        return Result("GetCommModemStatus", "GetCommModemStatus");
    }
    orb::BOOL ReadFile(orb::HANDLE, void*, orb::DWORD n, orb::DWORD* read, orb::OVERLAPPED*) override
    {
        return Transfer("ReadFile", "ReadFile(" + std::to_string(n) + ")", read);
    }
    orb::BOOL WriteFile(orb::HANDLE, const void*, orb::DWORD n, orb::DWORD* written, orb::OVERLAPPED*) override
    {
        return Transfer("WriteFile", "WriteFile(" + std::to_string(n) + ")", written);
    }
    orb::BOOL GetOverlappedResult(orb::HANDLE, orb::OVERLAPPED*, orb::DWORD* n, orb::BOOL wait) override
    {
        Log("GetOverlappedResult", wait ? "GetOverlappedResult(wait)" : "GetOverlappedResult(poll)");
        // With incompletePolls at 2, two calls report ERROR_IO_INCOMPLETE and the third delivers
        // the result. The wait argument changes only the logged text.
        if (polls_ > 0) {
            --polls_;
            return SetError(orb::ERROR_IO_INCOMPLETE);
        }
        *n = transferred;
        if (resultError)
            return SetError(resultError);
        return orb::TRUE;
    }
    orb::DWORD GetLastError() override { return lastError_; }
    orb::HANDLE CreateEvent(orb::BOOL, orb::BOOL) override
    {
        Log("CreateEvent", "CreateEvent");
        std::lock_guard lock(m_);
        // Handles run 0x101, 0x102 and so on, never equal to kPort, which lets CloseHandle tell
        // the two kinds apart.
        return reinterpret_cast<orb::HANDLE>(0x100 + ++events_);
    }
    orb::BOOL ResetEvent(orb::HANDLE) override
    {
        Log("ResetEvent", "ResetEvent");
        std::lock_guard lock(m_);
        signaled_ = false;
        return orb::TRUE;
    }
    // A wait with a time limit is a pause of the caller's: it ends at once,
    // and the log keeps its length.
    orb::DWORD WaitForSingleObject(orb::HANDLE, orb::DWORD milliseconds) override
    {
        if (milliseconds != orb::INFINITE) {
            Log("WaitForSingleObject", "WaitForSingleObject(" + std::to_string(milliseconds) + ")");
            return orb::WAIT_TIMEOUT;
        }
        Log("WaitForSingleObject", "WaitForSingleObject");
        std::unique_lock lock(m_);
        // Tests the flag before sleeping, so a Fire that came first is not missed. The flag stays
        // set until ResetEvent or the next pending WaitCommEvent, and it serves all handles.
        cv_.wait(lock, [&] { return signaled_; });
        return orb::WAIT_OBJECT_0;
    }

private:
    struct Failure {
        int nth;
        orb::DWORD code;
        bool andLater;
    };

    static orb::BOOL SetError(orb::DWORD code)
    {
        lastError_ = code;
        return orb::FALSE;
    }

    // Logs the call; true when it is to fail (last error set).
    bool Log(const std::string& name, const std::string& text)
    {
        bool fails = false;
        {
            // This scope releases m_ before Notify, so a thread woken by it can take the mutex in
            // Count.
            std::lock_guard lock(m_);
            calls_.push_back({std::this_thread::get_id(), text});
            int n = ++counts_[name];
            auto it = failures_.find(name);
            // With nth 2, only the second call fails; with andLater, the second and all that
            // follow.
            fails = it != failures_.end() && (it->second.andLater ? n >= it->second.nth : n == it->second.nth);
            if (fails)
                lastError_ = it->second.code;
        }
        // A test waiting on the UI thread for a count looks again.
        orb::ui::Notify();
        return fails;
    }
    orb::BOOL Result(const std::string& name, const std::string& text)
    {
        return Log(name, text) ? orb::FALSE : orb::TRUE;
    }
    orb::BOOL Transfer(const std::string& name, const std::string& text, orb::DWORD* n)
    {
        if (Log(name, text)) {
            *n = 0;
            return orb::FALSE;
        }
        if (ioPending) {
            polls_ = incompletePolls;
            return SetError(orb::ERROR_IO_PENDING);
        }
        *n = transferred;
        return orb::TRUE;
    }

    // One value per thread, as with the system's GetLastError, so a monitor failure can't
    // overwrite the code another thread is about to read. Successful calls leave it unchanged, and
    // all instances share it.
    static inline thread_local orb::DWORD lastError_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::map<std::string, int> counts_;
    std::map<std::string, Failure> failures_;
    orb::DWORD mask_ = 0;
    orb::DWORD* waitMask_ = nullptr;
    bool waitPending_ = false;
    bool signaled_ = false;
    int events_ = 0;
    int polls_ = 0;
};
