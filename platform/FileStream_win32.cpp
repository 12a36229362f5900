// File streams on Windows.
//
// Sharing is the system's own: each open passes the share mode that its
// TShareMode allows, so a conflicting open fails with a sharing violation,
// also against other programs, before anything is truncated.
//
// Beneath the working directory: the name is checked first (no absolute
// path, no drive or stream colon, no "..", no device name as a component,
// since CreateFile would open the device); then the file is opened without
// following a reparse point in its last component, which is refused if it
// is one; then the final path of the opened handle, with every junction and
// link of the folders before it resolved, must lie inside the working
// directory's final path. A create checks the folder it creates in before
// creating, so a junction leading out gets no new file.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/Stream.h"
#include "platform/WinPath.h"
#include "platform/WinText.h"

#include <algorithm>
#include <cwctype>
#include <utility>

namespace orb {
namespace {

HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD ShareOf(TShareMode share)
{
    switch (share) {
    case smDenyNone:
        return FILE_SHARE_READ | FILE_SHARE_WRITE;
    case smDenyWrite:
        return FILE_SHARE_READ;
    case smExclusive:
        break;
    }
    return 0;
}

std::wstring NativePath(const std::string& path)
{
    std::wstring w = win::Widen(path);
    for (wchar_t& c : w)
        if (c == L'/')
            c = L'\\';
    return w;
}

[[noreturn]] void RefuseOut(const std::string& path)
{
    throw EFAccessRefused("Access to \"" + path + "\" refused: it leads out of the folder");
}

[[noreturn]] void RefuseKind(const std::string& path, const char* why)
{
    throw EFAccessRefused("Access to \"" + path + "\" refused: " + why);
}

template <class Error>
[[noreturn]] void Fail(const char* verb, const std::string& path, DWORD error)
{
    // Only an exclusive creation fails so.
    if (error == ERROR_FILE_EXISTS)
        throw EFFileExists("Cannot create file \"" + path + "\". It exists already");
    throw Error(std::string("Cannot ") + verb + " file \"" + path + "\". " +
                win::SystemMessage(error));
}

// The name alone: what can be refused without touching the disk.
void CheckName(const std::string& path)
{
    if (NameLeadsOut(path))
        RefuseOut(path);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view part =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (IsWindowsDeviceName(part))
            RefuseKind(path, "it names a device");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

// The handle's path with links and junctions resolved, upper-cased for a
// comparison that ignores case as the file system does; empty on failure.
std::wstring FinalPath(HANDLE h)
{
    std::wstring out(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    if (n >= out.size()) {
        out.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= out.size())
        return {};
    out.resize(n);
    for (wchar_t& c : out)
        c = wchar_t(std::towupper(c));
    while (out.size() > 1 && out.back() == L'\\')
        out.pop_back();
    return out;
}

std::wstring FolderFinalPath(const std::wstring& folder)
{
    HANDLE h = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::wstring path = FinalPath(h);
    CloseHandle(h);
    return path;
}

bool Inside(const std::wstring& path, const std::wstring& base)
{
    return !base.empty() && path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
           path[base.size()] == L'\\';
}

// `folder` empty: the working directory.
template <class Error>
HANDLE OpenBeneath(const std::string& folder, const std::string& path, bool writes, TShareMode share,
                   const char* verb, DWORD creation = 0)
{
    CheckName(path);
    const std::wstring base = FolderFinalPath(folder.empty() ? L"." : NativePath(folder));
    if (base.empty())
        throw Error("Cannot open folder \"" + folder + "\". " + win::SystemMessage(GetLastError()));
    const std::wstring native = folder.empty() ? NativePath(path) : NativePath(folder + "/" + path);
    if (writes) {
        const std::size_t slash = native.find_last_of(L'\\');
        if (slash != std::wstring::npos) {
            const std::wstring folder = FolderFinalPath(native.substr(0, slash));
            if (!folder.empty() && folder != base && !Inside(folder, base))
                RefuseOut(path);
        }
    }
    HANDLE h = CreateFileW(native.c_str(), writes ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                           ShareOf(share), nullptr, creation ? creation : writes ? OPEN_ALWAYS : OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        Fail<Error>(verb, path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    const DWORD type = GetFileType(h);
    const std::wstring final = FinalPath(h);
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        RefuseKind(path, "it is a link");
    }
    if (!known || type != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        RefuseKind(path, "not a regular file");
    }
    if (!Inside(final, base)) {
        CloseHandle(h);
        RefuseOut(path);
    }
    return h;
}

template <class Error>
void Truncate(HANDLE h, const std::string& path)
{
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        Fail<Error>("create", path, error);
    }
}

}  // namespace

TFileStream* TFileStream::OpenReadBeneath(const std::string& path, TShareMode share)
{
    HANDLE h = OpenBeneath<EFOpenError>("", path, false, share, "open");
    return new TFileStream(reinterpret_cast<std::intptr_t>(h), path, false, share, 0, 0);
}

TFileStream* TFileStream::OpenReadBeneath(const std::string& folder, const std::string& path, TShareMode share)
{
    HANDLE h = OpenBeneath<EFOpenError>(folder, path, false, share, "open");
    return new TFileStream(reinterpret_cast<std::intptr_t>(h), path, false, share, 0, 0);
}

TFileStream* TFileStream::CreateBeneath(const std::string& path, TShareMode share)
{
    HANDLE h = OpenBeneath<EFCreateError>("", path, true, share, "create");
    Truncate<EFCreateError>(h, path);
    return new TFileStream(reinterpret_cast<std::intptr_t>(h), path, true, share, 0, 0);
}

TFileStream* TFileStream::CreateNewBeneath(const std::string& path, TShareMode share)
{
    try {
        HANDLE h = OpenBeneath<EFCreateError>("", path, true, share, "create", CREATE_NEW);
        return new TFileStream(reinterpret_cast<std::intptr_t>(h), path, true, share, 0, 0);
    } catch (const EFFileExists&) {
        // Said as a read would say it: a link leading out, or no regular
        // file, is refused before it is called existing.
        try {
            CloseHandle(OpenBeneath<EFOpenError>("", path, false, smDenyNone, "open"));
        } catch (const EFAccessRefused&) {
            throw;
        } catch (const Exception&) {
        }
        throw;
    }
}

TFileStream* TFileStream::OpenRead(const std::string& path, TShareMode share)
{
    HANDLE h = CreateFileW(NativePath(path).c_str(), GENERIC_READ, ShareOf(share), nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        Fail<EFOpenError>("open", path, GetLastError());
    return new TFileStream(reinterpret_cast<std::intptr_t>(h), path, false, share, 0, 0);
}

TFileStream* TFileStream::Create(const std::string& path, TShareMode share)
{
    // Opened without truncating: a sharing conflict leaves the file as it was.
    HANDLE h = CreateFileW(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, ShareOf(share),
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        Fail<EFCreateError>("create", path, GetLastError());
    Truncate<EFCreateError>(h, path);
    return new TFileStream(reinterpret_cast<std::intptr_t>(h), path, true, share, 0, 0);
}

TFileStream::TFileStream(std::intptr_t fd, std::string path, bool writes, TShareMode share,
                         unsigned long long device, unsigned long long inode)
    : fd_(fd), path_(std::move(path)), writes_(writes), share_(share), device_(device),
      inode_(inode)
{
}

TFileStream::~TFileStream() { CloseHandle(H(fd_)); }

std::size_t TFileStream::Read(void* buffer, std::size_t count)
{
    std::size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
        const DWORD chunk = DWORD(std::min<std::size_t>(count - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(H(fd_), p + done, chunk, &n, nullptr))
            throw EReadError("Read error on \"" + path_ + "\": " + win::SystemMessage(GetLastError()));
        if (n == 0)
            break;
        done += n;
    }
    position_ += std::int64_t(done);
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count)
{
    std::size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
        const DWORD chunk = DWORD(std::min<std::size_t>(count - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(H(fd_), p + done, chunk, &n, nullptr)) {
            const DWORD error = GetLastError();
            // A full medium is a short write: the caller reports how far it got.
            if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
                break;
            throw EWriteError("Write error on \"" + path_ + "\": " + win::SystemMessage(error));
        }
        done += n;
    }
    position_ += std::int64_t(done);
    return done;
}

void TFileStream::SetPosition(std::int64_t position)
{
    LARGE_INTEGER to{};
    to.QuadPart = position;
    if (!SetFilePointerEx(H(fd_), to, nullptr, FILE_BEGIN))
        throw EReadError("Seek error on \"" + path_ + "\": " + win::SystemMessage(GetLastError()));
    position_ = position;
}

std::int64_t TFileStream::Size() const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(H(fd_), &size))
        throw EReadError("Cannot read the size of \"" + path_ + "\": " +
                         win::SystemMessage(GetLastError()));
    return size.QuadPart;
}

}  // namespace orb
