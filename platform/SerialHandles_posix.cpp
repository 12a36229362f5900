// The layer's handles and its last error. A handle is a number in one table
// of shared objects, so a thread still inside a call keeps its object alive
// when another thread closes the handle.
#include "platform/SerialPort_posix.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace orb::serialio {
namespace {

// Kept per thread, so a failure in one thread cannot replace the code another is about to read. A
// call that succeeds does not reset it by itself.
thread_local DWORD tLastError = ERROR_SUCCESS;

struct ErrnoMapping {
    int errnoValue;
    DWORD error;
};
// EWOULDBLOCK is what the non-blocking flock in SetUpDevice gives for a port already locked, so a
// port in use reads as access denied.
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

struct Table {
    std::mutex m;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    // Ids run 0x1000, 0x1004 and on, and a removed one is not handed out again, so a stale handle
    // finds nothing instead of a newer object.
    uintptr_t next = 0x1000;
};

Table& Objects()
{
    static Table* table = new Table;  // outlives every static user
    return *table;
}

}  // namespace

BOOL Fail(DWORD code)
{
    tLastError = code;
    return FALSE;
}

DWORD ErrorFromErrno(int e)
{
    for (const auto& m : kErrnoMap)
        if (m.errnoValue == e)
            return m.error;
    return ERROR_GEN_FAILURE;
}

BOOL FailErrno()
{
    // errno must still be that of the failed call: nothing that may change it can come in between.
    return Fail(ErrorFromErrno(errno));
}

DWORD LastError()
{
    return tLastError;
}

void ClearLastError()
{
    tLastError = ERROR_SUCCESS;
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

std::shared_ptr<Object> FindObject(HANDLE h)
{
    Table& t = Objects();
    std::lock_guard lock(t.m);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end())
        return nullptr;
    return it->second;
}

std::shared_ptr<Object> Remove(HANDLE h)
{
    Table& t = Objects();
    std::lock_guard lock(t.m);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end())
        return nullptr;
    // The table's reference goes to the caller, so a last release, with the descriptors ~Port
    // closes and the watch it stops, happens after the table's mutex is free.
    std::shared_ptr<Object> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

std::vector<std::shared_ptr<Port>> PortsNamed(const std::string& name)
{
    std::vector<std::shared_ptr<Port>> ports;
    Table& t = Objects();
    std::lock_guard lock(t.m);
    for (auto& [id, object] : t.objects)
        if (auto port = std::dynamic_pointer_cast<Port>(object); port && port->name == name)
            ports.push_back(port);
    return ports;
}

void SignalEvent(HANDLE h)
{
    auto event = std::dynamic_pointer_cast<Event>(FindObject(h));
    if (!event)
        return;
    {
        // Set under the event's mutex, so a waiter that tests the flag under it cannot miss the
        // change just before it sleeps.
        std::lock_guard lock(event->m);
        event->signaled = true;
    }
    event->cv.notify_all();
}

int Remaining(Clock::time_point deadline, bool limited, int slice)
{
    if (!limited)
        return slice;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // With 250 ms left, a slice of 100 gives 100 and a slice of -1 gives 250; with 40 left both
    // give 40. The cap at 1 << 30 keeps a far deadline within int.
    return slice < 0 ? int(std::min<long long>(left, 1 << 30)) : int(std::min<long long>(left, slice));
}

}  // namespace orb::serialio
