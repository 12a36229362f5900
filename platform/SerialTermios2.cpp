// The kernel's termios2 calls. This file must not include <termios.h>: its
// struct termios clashes with the kernel's in <asm/termbits.h>.
#include "platform/SerialApi_posix.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstring>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace orb::serialio {

static_assert(sizeof(Termios2::cc) == NCCS);

int GetTermios2(int fd, Termios2& t)
{
    struct termios2 k;
    if (ioctl(fd, TCGETS2, &k) != 0)
        return errno;
    t.iflag = k.c_iflag;
    t.oflag = k.c_oflag;
    t.cflag = k.c_cflag;
    t.lflag = k.c_lflag;
    t.line = k.c_line;
    std::memcpy(t.cc, k.c_cc, sizeof t.cc);
    t.ispeed = k.c_ispeed;
    t.ospeed = k.c_ospeed;
    return 0;
}

int SetTermios2(int fd, const Termios2& t)
{
    struct termios2 k;
    std::memset(&k, 0, sizeof k);
    k.c_iflag = t.iflag;
    k.c_oflag = t.oflag;
    k.c_cflag = t.cflag;
    k.c_lflag = t.lflag;
    k.c_line = t.line;
    std::memcpy(k.c_cc, t.cc, sizeof t.cc);
    k.c_ispeed = t.ispeed;
    k.c_ospeed = t.ospeed;
    if (ioctl(fd, TCSETS2, &k) != 0)
        return errno;
    return 0;
}

}  // namespace orb::serialio
