/*
 * Keeps an append-only file on a POSIX descriptor: Create opens it and passes it to the object,
 * Append writes and optionally syncs it, and the destructor closes it. A failed Append may already
 * have written the front of its text.
 */
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orb {

std::unique_ptr<TAppendFile> TAppendFile::Create(const std::string& path, TCreate how, std::string& problem,
                                                 bool* existed)
{
    if (existed)
        *existed = false;
    // O_EXCL refuses any existing name, even a dangling link; O_APPEND puts each write at the
    // file's current end.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (how == TCreate::fcNew ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (existed && errno == EEXIST)
            *existed = true;
        problem = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<TAppendFile>(new TAppendFile(fd));
}

TAppendFile::~TAppendFile()
{
    ::close(int(handle_));
}

bool TAppendFile::Append(std::string_view text, bool durable, std::string& problem)
{
    const int fd = int(handle_);
    // Empty text skips the loop, so a durable call with it still syncs earlier appends.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            problem = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        // A write may take only part: after 60 of 100 bytes, the loop goes on with the other 40.
        text.remove_prefix(std::size_t(n));
    }
    // The data, not every change of the file's times: that is what a crash
    // must not lose.
    if (durable && ::fdatasync(fd) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

bool MakeOwnFolder(const std::string& path, std::string& problem)
{
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    problem = std::strerror(errno);
    return false;
}

}  // namespace orb
