// A serial port for the station's tests, behind the serial functions the
// port component calls: it opens the names it is told to (or fails with the
// errno and code it is given), keeps the DCB the component sets, records the
// modem-line calls and every byte written in order, writes short when told
// to, and hands out the bytes the test puts into its input queue. The event
// monitor waits on it as on a real port, woken by the test or by Close.
#pragma once

#include "platform/SerialApi.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakePort : public orb::SerialApi {
public:
    static inline orb::HANDLE const kPort = reinterpret_cast<orb::HANDLE>(0x10);

    // What happens to the next opens and writes.
    int openErrno = 0;             // non-zero: CreateFile fails with it
    orb::DWORD openError = 0;      // and this code
    long shortWriteAfter = -1;     // >= 0: writes stop once this many bytes went out

    // What the component did, in order: "open NAME", "dcb 115200 8 0 0",
    // "escape 3", "write N".
    std::vector<std::string> Journal()
    {
        std::lock_guard lock(m_);
        return journal_;
    }
    std::string Written()
    {
        std::lock_guard lock(m_);
        return written_;
    }
    // Bytes arrive from the device; the monitor wakes for them.
    void Receive(const std::string& bytes)
    {
        std::lock_guard lock(m_);
        input_ += bytes;
        Wake(orb::EV_RXCHAR);
    }
    // Reads the component made, each with the count it asked for.
    std::vector<orb::DWORD> ReadSizes()
    {
        std::lock_guard lock(m_);
        return readSizes_;
    }

    orb::HANDLE CreateFile(const std::string& name, orb::DWORD, orb::DWORD, orb::DWORD, orb::DWORD) override
    {
        std::lock_guard lock(m_);
        journal_.push_back("open " + name);
        if (openErrno || openError) {
            errno = openErrno;
            lastError_ = openError;
            return orb::INVALID_HANDLE_VALUE;
        }
        open_ = true;
        return kPort;
    }
    orb::DWORD GetFileType(orb::HANDLE) override { return orb::FILE_TYPE_CHAR; }
    orb::BOOL CloseHandle(orb::HANDLE h) override
    {
        std::lock_guard lock(m_);
        if (h == kPort) {
            open_ = false;
            Wake(0);
        } else {
            events_.erase(h);
        }
        return orb::TRUE;
    }
    orb::BOOL SetupComm(orb::HANDLE, orb::DWORD, orb::DWORD) override { return orb::TRUE; }
    orb::BOOL GetCommState(orb::HANDLE, orb::DCB* dcb) override
    {
        *dcb = orb::DCB{};
        return orb::TRUE;
    }
    orb::BOOL SetCommState(orb::HANDLE, const orb::DCB* dcb) override
    {
        std::lock_guard lock(m_);
        journal_.push_back("dcb " + std::to_string(dcb->BaudRate) + " " + std::to_string(dcb->ByteSize) + " " +
                           std::to_string(dcb->Parity) + " " + std::to_string(dcb->StopBits));
        return orb::TRUE;
    }
    orb::BOOL SetCommTimeouts(orb::HANDLE, const orb::COMMTIMEOUTS*) override { return orb::TRUE; }
    orb::BOOL SetCommMask(orb::HANDLE, orb::DWORD mask) override
    {
        std::lock_guard lock(m_);
        if (mask == 0)
            Wake(0);  // completes the pending wait, as the system does
        return orb::TRUE;
    }
    orb::BOOL WaitCommEvent(orb::HANDLE, orb::DWORD* mask, orb::OVERLAPPED* overlapped) override
    {
        std::lock_guard lock(m_);
        waitMask_ = mask;
        waitEvent_ = overlapped->hEvent;
        if (pendingEvents_) {
            Wake(pendingEvents_);
        }
        lastError_ = orb::ERROR_IO_PENDING;
        return orb::FALSE;
    }
    orb::BOOL ClearCommError(orb::HANDLE, orb::DWORD* errors, orb::COMSTAT* stat) override
    {
        std::lock_guard lock(m_);
        if (errors)
            *errors = 0;
        if (stat) {
            *stat = orb::COMSTAT{};
            stat->cbInQue = orb::DWORD(input_.size());
        }
        return orb::TRUE;
    }
    orb::BOOL PurgeComm(orb::HANDLE, orb::DWORD) override { return orb::TRUE; }
    orb::BOOL EscapeCommFunction(orb::HANDLE, orb::DWORD function) override
    {
        std::lock_guard lock(m_);
        journal_.push_back("escape " + std::to_string(function));
        return orb::TRUE;
    }
    orb::BOOL GetCommModemStatus(orb::HANDLE, orb::DWORD* status) override
    {
        *status = 0;
        return orb::TRUE;
    }
    orb::BOOL ReadFile(orb::HANDLE, void* buffer, orb::DWORD toRead, orb::DWORD* read, orb::OVERLAPPED*) override
    {
        std::lock_guard lock(m_);
        readSizes_.push_back(toRead);
        const std::size_t n = std::min<std::size_t>(toRead, input_.size());
        std::memcpy(buffer, input_.data(), n);
        input_.erase(0, n);
        *read = orb::DWORD(n);
        return orb::TRUE;
    }
    orb::BOOL WriteFile(orb::HANDLE, const void* buffer, orb::DWORD toWrite, orb::DWORD* written,
                        orb::OVERLAPPED*) override
    {
        std::lock_guard lock(m_);
        std::size_t n = toWrite;
        if (shortWriteAfter >= 0)
            n = std::min<std::size_t>(n, std::size_t(std::max<long>(0, shortWriteAfter - long(written_.size()))));
        written_.append(static_cast<const char*>(buffer), n);
        journal_.push_back("write " + std::to_string(toWrite));
        *written = orb::DWORD(n);
        return orb::TRUE;
    }
    orb::BOOL GetOverlappedResult(orb::HANDLE, orb::OVERLAPPED*, orb::DWORD* transferred, orb::BOOL) override
    {
        *transferred = 0;
        return orb::TRUE;
    }
    orb::DWORD GetLastError() override
    {
        std::lock_guard lock(m_);
        return lastError_;
    }
    orb::HANDLE CreateEvent(orb::BOOL, orb::BOOL) override
    {
        std::lock_guard lock(m_);
        const orb::HANDLE h = reinterpret_cast<orb::HANDLE>(nextEvent_++ * 4 + 0x1000);
        events_[h] = false;
        return h;
    }
    orb::BOOL ResetEvent(orb::HANDLE event) override
    {
        std::lock_guard lock(m_);
        events_[event] = false;
        return orb::TRUE;
    }
    orb::DWORD WaitForSingleObject(orb::HANDLE event, orb::DWORD) override
    {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return events_.count(event) == 0 || events_[event]; });
        return orb::WAIT_OBJECT_0;
    }

private:
    // Under m_: completes the monitor's wait with `events`, or keeps them
    // for its next wait.
    void Wake(orb::DWORD events)
    {
        if (waitEvent_ && events_.count(waitEvent_) && !events_[waitEvent_]) {
            if (waitMask_)
                *waitMask_ = events;
            events_[waitEvent_] = true;
            pendingEvents_ = 0;
            changed_.notify_all();
        } else {
            pendingEvents_ |= events;
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> journal_;
    std::string written_;
    std::string input_;
    std::vector<orb::DWORD> readSizes_;
    std::map<orb::HANDLE, bool> events_;
    orb::HANDLE waitEvent_ = nullptr;
    orb::DWORD* waitMask_ = nullptr;
    orb::DWORD pendingEvents_ = 0;
    orb::DWORD lastError_ = 0;
    int nextEvent_ = 1;
    bool open_ = false;
};
