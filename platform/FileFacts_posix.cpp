#include "platform/FileFacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orb {

TFileFacts LookAtFile(const std::string& path)
{
    TFileFacts facts;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        facts.kind = error == ENOENT || error == ENOTDIR ? TFileKind::fkMissing : TFileKind::fkUnknown;
        if (facts.kind == TFileKind::fkUnknown)
            facts.problem = std::strerror(error);
        return facts;
    }
    if (!S_ISREG(st.st_mode)) {
        facts.kind = TFileKind::fkOther;
        return facts;
    }
    facts.kind = TFileKind::fkRegular;
    facts.size = std::uint64_t(st.st_size);
    // Opened rather than asked (access() answers for the real user, not the
    // effective one); a regular file's open never blocks.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        facts.problem = std::strerror(errno);
        return facts;
    }
    ::close(fd);
    facts.readable = true;
    return facts;
}

}  // namespace orb
