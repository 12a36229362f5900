/*
 * Classifies a path in two steps: its attributes tell missing, unknown and folder apart, then a
 * trial open for reading shows whether it is a disk file this user can read. The size comes from
 * the first step, so it may be out of date by the time the result is used.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/FileFacts.h"
#include "platform/WinText.h"

namespace orb {

TFileFacts LookAtFile(const std::string& path)
{
    TFileFacts facts;
    const std::wstring wide = win::Widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        facts.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                         ? TFileKind::fkMissing
                         : TFileKind::fkUnknown;
        if (facts.kind == TFileKind::fkUnknown)
            facts.problem = win::SystemReason(error);
        return facts;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        facts.kind = TFileKind::fkOther;
        return facts;
    }
    // Opened rather than asked: sharing and rights as a transfer meets them.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed open yields no handle to ask for its type, so the path still counts as regular,
    // with readable left false and the reason in problem.
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        facts.kind = TFileKind::fkOther;
        return facts;
    }
    facts.kind = TFileKind::fkRegular;
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 4294967301.
    facts.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (h == INVALID_HANDLE_VALUE) {
        facts.problem = win::SystemReason(GetLastError());
        return facts;
    }
    CloseHandle(h);
    facts.readable = true;
    return facts;
}

}  // namespace orb
