#include "platform/Thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orb {

void LowerThisThreadsPriority()
{
    // Linux keeps the nice value per thread; raising it needs no right.
    const id_t self = id_t(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, self, nice + 10 > 19 ? 19 : nice + 10);
}

}  // namespace orb
