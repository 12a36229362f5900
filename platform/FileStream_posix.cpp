#include "platform/Stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace orb {
namespace {

// Every file this process holds open through TFileStream, by device and inode.
struct Opener {
    int readers = 0;
    int writers = 0;
    int denyWrite = 0;  // openers that refuse other writers
    int denyRead = 0;   // openers that refuse other readers
};

struct ShareTable {
    std::mutex mutex;
    std::map<std::pair<unsigned long long, unsigned long long>, Opener> files;
};

ShareTable& Table()
{
    // Never destroyed: transfer threads may close files while the program exits.
    static ShareTable* table = new ShareTable;
    return *table;
}

bool Conflicts(const Opener& o, bool writes, TShareMode share)
{
    const bool denyWrite = share != smDenyNone;
    const bool denyRead = share == smExclusive;
    if (o.denyRead > 0 || (writes && o.denyWrite > 0))
        return true;
    return (denyWrite && o.writers > 0) || (denyRead && o.readers > 0);
}

void Register(Opener& o, bool writes, TShareMode share, int delta)
{
    o.readers += delta;
    if (writes)
        o.writers += delta;
    if (share != smDenyNone)
        o.denyWrite += delta;
    if (share == smExclusive)
        o.denyRead += delta;
}

std::string Reason(int error) { return std::strerror(error); }

// The errors of a path that leads out of its folder (EXDEV from openat2's
// RESOLVE_BENEATH, ELOOP from a symbolic link met with O_NOFOLLOW).
bool LeadsOut(int error) { return error == EXDEV || error == ELOOP; }

// Opens `path` relative to the folder `base` (AT_FDCWD: the working
// directory), component by component without following any symbolic link:
// for kernels or sandboxes without openat2. Stricter than openat2 (a link
// that stays inside is refused too). The name has passed NameLeadsOut: no
// leading slash, no "..".
int OpenNoFollow(int base, const std::string& path, int flags, mode_t mode)
{
    int dir = base;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string::npos;
        std::string part = path.substr(start, last ? std::string::npos : slash - start);
        if (!last && part.empty())
            part = ".";
        int fd = ::openat(dir, part.c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_NOFOLLOW | O_CLOEXEC,
                          mode);
        int error = errno;
        if (dir != base)
            ::close(dir);
        struct stat st {};
        if (fd >= 0 && !last && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
            error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            ::close(fd);
            fd = -1;
        }
        if (fd < 0 || last) {
            errno = error;
            return fd;
        }
        dir = fd;
        start = slash + 1;
    }
}

// Opens `path` beneath the folder `base` (AT_FDCWD: the working directory).
int OpenBeneath(int base, const std::string& path, int flags, mode_t mode = 0)
{
    if (NameLeadsOut(path)) {
        errno = EXDEV;
        return -1;
    }
    if (TFileStream::WithoutOpenat2)
        return OpenNoFollow(base, path, flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY), mode);
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return int(fd);
    return OpenNoFollow(base, path, int(how.flags), how.mode);
}

// What a path beneath the working directory names, looked at without
// opening it: a FIFO or a device is never opened at all. Returns false
// when nothing is there.
template <class Error>
bool LookBeneath(int base, const std::string& path, struct stat& st, bool missingIsFine)
{
    const int fd = OpenBeneath(base, path, O_PATH);
    if (fd < 0) {
        const int error = errno;
        if (LeadsOut(error))
            throw EFAccessRefused("Access to \"" + path + "\" refused: it leads out of the folder");
        if (missingIsFine && error == ENOENT)
            return false;
        throw Error("Cannot open file \"" + path + "\". " + Reason(error));
    }
    const int result = ::fstat(fd, &st);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw Error("Cannot open file \"" + path + "\". " + Reason(error));
    if (S_ISDIR(st.st_mode))
        throw Error("Cannot open file \"" + path + "\". " + Reason(EISDIR));
    if (!S_ISREG(st.st_mode))
        throw EFAccessRefused("Access to \"" + path + "\" refused: not a regular file");
    return true;
}

// Opens what LookBeneath saw (or creates it), without blocking, and makes
// sure it is still that regular file.
template <class Error>
int OpenSeen(int base, const std::string& path, int flags, const struct stat* seen, struct stat& st)
{
    const int fd = OpenBeneath(base, path, flags | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int error = errno;
        if (LeadsOut(error))
            throw EFAccessRefused("Access to \"" + path + "\" refused: it leads out of the folder");
        throw Error("Cannot open file \"" + path + "\". " + Reason(error));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (seen && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino))) {
        ::close(fd);
        throw EFAccessRefused("Access to \"" + path + "\" refused: not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The common case in three calls: a look at what the name leads to, then
// the open beneath the folder when that is a regular file, checked to be
// the file looked at. The look follows links wherever they lead, but only
// decides whether to open at once: anything else (a link out, a FIFO, a
// device, nothing) returns -1 and goes the way of LookBeneath and
// OpenSeen, which decides what to refuse, so a FIFO or a device is still
// never opened. O_NONBLOCK stays set: it changes nothing on a regular file.
int OpenRegularAtOnce(int base, const std::string& path, struct stat& st)
{
    struct stat seen {};
    if (::fstatat(base, path.c_str(), &seen, 0) != 0 || !S_ISREG(seen.st_mode))
        return -1;
    const int fd = OpenBeneath(base, path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens a regular file beneath `base` for reading, or raises as LookBeneath
// and OpenSeen do.
int OpenReadRegular(int base, const std::string& path, struct stat& st)
{
    if (NameLeadsOut(path))
        throw EFAccessRefused("Access to \"" + path + "\" refused: it leads out of the folder");
    const int fd = OpenRegularAtOnce(base, path, st);
    if (fd >= 0)
        return fd;
    struct stat seen {};
    LookBeneath<EFOpenError>(base, path, seen, false);
    return OpenSeen<EFOpenError>(base, path, O_RDONLY, &seen, st);
}

// Enters an opened file into the sharing table, or closes it and raises
// when another stream's sharing forbids it. A writer truncates only once
// admitted, so a file in use keeps its content.
template <class Error>
void Admit(int fd, const struct stat& st, const std::string& path, bool writes, TShareMode share)
{
    const char* verb = writes ? "create" : "open";
    ShareTable& t = Table();
    std::lock_guard lock(t.mutex);
    Opener& o = t.files[{st.st_dev, st.st_ino}];
    if (Conflicts(o, writes, share)) {
        ::close(fd);
        throw Error("Cannot " + std::string(verb) + " file \"" + path +
                    "\". The file is in use by another transfer");
    }
    if (writes && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        throw Error("Cannot " + std::string(verb) + " file \"" + path + "\". " + Reason(error));
    }
    Register(o, writes, share, +1);
}

}  // namespace

TFileStream* TFileStream::OpenReadBeneath(const std::string& path, TShareMode share)
{
    struct stat st {};
    const int fd = OpenReadRegular(AT_FDCWD, path, st);
    Admit<EFOpenError>(fd, st, path, false, share);
    auto* stream = new TFileStream(fd, path, false, share, st.st_dev, st.st_ino);
    stream->sizeAtOpen_ = st.st_size;
    return stream;
}

TFileStream* TFileStream::OpenReadBeneath(const std::string& folder, const std::string& path, TShareMode share)
{
    const int base = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        throw EFOpenError("Cannot open folder \"" + folder + "\". " + Reason(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{base};
    struct stat st {};
    const int fd = OpenReadRegular(base, path, st);
    Admit<EFOpenError>(fd, st, path, false, share);
    auto* stream = new TFileStream(fd, path, false, share, st.st_dev, st.st_ino);
    stream->sizeAtOpen_ = st.st_size;
    return stream;
}

TFileStream* TFileStream::CreateBeneath(const std::string& path, TShareMode share)
{
    struct stat seen {};
    const bool exists = LookBeneath<EFCreateError>(AT_FDCWD, path, seen, true);
    struct stat st {};
    const int fd = OpenSeen<EFCreateError>(AT_FDCWD, path, O_RDWR | O_CREAT, exists ? &seen : nullptr, st);
    Admit<EFCreateError>(fd, st, path, true, share);
    return new TFileStream(fd, path, true, share, st.st_dev, st.st_ino);
}

TFileStream* TFileStream::CreateNewBeneath(const std::string& path, TShareMode share)
{
    // O_EXCL fails on anything by that name, a dangling link included.
    const int fd = OpenBeneath(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) {
            // Said as a read would say it: a link leading out, or no
            // regular file, is refused before it is called existing.
            struct stat there {};
            LookBeneath<EFCreateError>(AT_FDCWD, path, there, true);
            throw EFFileExists("Cannot create file \"" + path + "\". It exists already");
        }
        if (LeadsOut(error))
            throw EFAccessRefused("Access to \"" + path + "\" refused: it leads out of the folder");
        throw EFCreateError("Cannot create file \"" + path + "\". " + Reason(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw EFCreateError("Cannot create file \"" + path + "\". " + Reason(error));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Admit<EFCreateError>(fd, st, path, true, share);
    return new TFileStream(fd, path, true, share, st.st_dev, st.st_ino);
}

TFileStream* TFileStream::OpenRead(const std::string& path, TShareMode share)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw EFOpenError("Cannot open file \"" + path + "\". " + Reason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw EFOpenError("Cannot open file \"" + path + "\". " + Reason(error));
    }
    Admit<EFOpenError>(fd, st, path, false, share);
    return new TFileStream(fd, path, false, share, st.st_dev, st.st_ino);
}

TFileStream* TFileStream::Create(const std::string& path, TShareMode share)
{
    // Opened without O_TRUNC: the sharing check comes first, so a file in use
    // keeps its content.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw EFCreateError("Cannot create file \"" + path + "\". " + Reason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        throw EFCreateError("Cannot create file \"" + path + "\". " + Reason(error));
    }
    Admit<EFCreateError>(fd, st, path, true, share);
    return new TFileStream(fd, path, true, share, st.st_dev, st.st_ino);
}

TFileStream::TFileStream(std::intptr_t fd, std::string path, bool writes, TShareMode share,
                         unsigned long long device, unsigned long long inode)
    : fd_(fd), path_(std::move(path)), writes_(writes), share_(share), device_(device),
      inode_(inode)
{
}

TFileStream::~TFileStream()
{
    ::close(int(fd_));
    ShareTable& t = Table();
    std::lock_guard lock(t.mutex);
    auto it = t.files.find({device_, inode_});
    if (it == t.files.end())
        return;
    Register(it->second, writes_, share_, -1);
    if (it->second.readers == 0)
        t.files.erase(it);
}

std::size_t TFileStream::Read(void* buffer, std::size_t count)
{
    std::size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(int(fd_), p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EReadError("Read error on \"" + path_ + "\": " + Reason(errno));
        }
        if (n == 0)
            break;
        done += std::size_t(n);
        // Short at the size the file had when opened: that is its end, and
        // the call that would say so is saved (a small file is read once).
        if (position_ + std::int64_t(done) >= sizeAtOpen_)
            break;
    }
    position_ += std::int64_t(done);
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count)
{
    std::size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(int(fd_), p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full medium is a short write: the caller reports how far it got.
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
                break;
            throw EWriteError("Write error on \"" + path_ + "\": " + Reason(errno));
        }
        done += std::size_t(n);
    }
    position_ += std::int64_t(done);
    return done;
}

void TFileStream::SetPosition(std::int64_t position)
{
    if (::lseek(int(fd_), position, SEEK_SET) < 0)
        throw EReadError("Seek error on \"" + path_ + "\": " + Reason(errno));
    position_ = position;
}

std::int64_t TFileStream::Size() const
{
    struct stat st {};
    if (::fstat(int(fd_), &st) != 0)
        throw EReadError("Cannot read the size of \"" + path_ + "\": " + Reason(errno));
    return st.st_size;
}

}  // namespace orb
