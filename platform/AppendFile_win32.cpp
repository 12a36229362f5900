/*
 * Keeps an append-only file on a Win32 handle, which Create obtains, Append writes through and the
 * destructor closes. System error codes are turned into text by win::SystemMessage. A failed
 * Append may leave the front of its text in the file, since the text can go out in several writes.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/AppendFile.h"
#include "platform/WinText.h"

namespace orb {
namespace {

// The class stores the handle as an integer, so its header does without windows.h; this casts it
// back for the system calls.
HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::unique_ptr<TAppendFile> TAppendFile::Create(const std::string& path, TCreate how, std::string& problem,
                                                 bool* existed)
{
    if (existed)
        *existed = false;
    // Others may read the log while it is written (a technician opens it).
    HANDLE h = CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                           how == TCreate::fcNew ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (existed && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS))
            *existed = true;
        problem = win::SystemMessage(error);
        return nullptr;
    }
    return std::unique_ptr<TAppendFile>(new TAppendFile(reinterpret_cast<std::intptr_t>(h)));
}

TAppendFile::~TAppendFile()
{
    CloseHandle(H(handle_));
}

bool TAppendFile::Append(std::string_view text, bool durable, std::string& problem)
{
    while (!text.empty()) {
        // WriteFile takes a 32-bit count, so each pass offers at most 1 GiB: a text of 2.5 GiB
        // needs at least three passes, of 1, 1 and 0.5 GiB.
        const DWORD chunk = DWORD(text.size() > (1u << 30) ? (1u << 30) : text.size());
        DWORD n = 0;
        if (!WriteFile(H(handle_), text.data(), chunk, &n, nullptr) || n == 0) {
            problem = win::SystemMessage(n == 0 ? ERROR_DISK_FULL : GetLastError());
            return false;
        }
        text.remove_prefix(n);
    }
    // Reached only when the system has accepted the whole text, so the flush covers it along with
    // earlier appends.
    if (durable && !FlushFileBuffers(H(handle_))) {
        problem = win::SystemMessage(GetLastError());
        return false;
    }
    return true;
}

bool MakeOwnFolder(const std::string& path, std::string& problem)
{
    if (CreateDirectoryW(win::Widen(path).c_str(), nullptr))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS)
        return true;
    problem = win::SystemMessage(error);
    return false;
}

}  // namespace orb
