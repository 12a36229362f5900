#include "platform/Stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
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

}  // namespace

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
    ShareTable& t = Table();
    std::lock_guard lock(t.mutex);
    Opener& o = t.files[{st.st_dev, st.st_ino}];
    if (Conflicts(o, false, share)) {
        ::close(fd);
        throw EFOpenError("Cannot open file \"" + path +
                          "\". The file is in use by another transfer");
    }
    Register(o, false, share, +1);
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
    ShareTable& t = Table();
    std::lock_guard lock(t.mutex);
    Opener& o = t.files[{st.st_dev, st.st_ino}];
    if (Conflicts(o, true, share)) {
        ::close(fd);
        throw EFCreateError("Cannot create file \"" + path +
                            "\". The file is in use by another transfer");
    }
    if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        throw EFCreateError("Cannot create file \"" + path + "\". " + Reason(error));
    }
    Register(o, true, share, +1);
    return new TFileStream(fd, path, true, share, st.st_dev, st.st_ino);
}

TFileStream::TFileStream(int fd, std::string path, bool writes, TShareMode share,
                         unsigned long long device, unsigned long long inode)
    : fd_(fd), path_(std::move(path)), writes_(writes), share_(share), device_(device),
      inode_(inode)
{
}

TFileStream::~TFileStream()
{
    ::close(fd_);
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
        const ssize_t n = ::read(fd_, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EReadError("Read error on \"" + path_ + "\": " + Reason(errno));
        }
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    position_ += std::int64_t(done);
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count)
{
    std::size_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(fd_, p + done, count - done);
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
    if (::lseek(fd_, position, SEEK_SET) < 0)
        throw EReadError("Seek error on \"" + path_ + "\": " + Reason(errno));
    position_ = position;
}

std::int64_t TFileStream::Size() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw EReadError("Cannot read the size of \"" + path_ + "\": " + Reason(errno));
    return st.st_size;
}

}  // namespace orb
