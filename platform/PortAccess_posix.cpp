#include "platform/PortAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orb {
namespace {

// The group whose members may read and write the device `path`; empty when
// unknown, root's, or without both rights.
std::string DeviceGroup(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // Joining a group helps only when that group may read and write the
    // device; root's group is no advice.
    if (st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return {};
    char buffer[4096];
    group entry;
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return {};
    return found->gr_name;
}

TPortAccess Denied(const std::string& name, int error)
{
    const std::string group = DeviceGroup(name);
    return {TPortAccessKind::pkDenied, std::strerror(error),
            "Add your user to the " + (group.empty() ? std::string("dialout") : group) + " group."};
}

}  // namespace

TPortAccess PortAccess(const std::string& name)
{
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return {TPortAccessKind::pkMissing, std::strerror(error), {}};
        return {error == EACCES ? TPortAccessKind::pkDenied : TPortAccessKind::pkOther, std::strerror(error), {}};
    }
    if (!S_ISCHR(st.st_mode))
        return {TPortAccessKind::pkNotSerial, {}, {}};
    // The effective user's rights, as an open would meet them.
    if (::faccessat(AT_FDCWD, name.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            return Denied(name, error);
        return {TPortAccessKind::pkOther, std::strerror(error), {}};
    }
    return {};
}

TPortAccess PortOpenFailed(const std::string& name, int openErrno, std::uint32_t openError)
{
    // The layer over termios keeps the open's errno, which tells "in use"
    // from "no permission" where its Windows-shaped code cannot.
    switch (openErrno) {
    case 0:
        if (openError == 0)
            return {TPortAccessKind::pkNotSerial, {}, {}};
        return {TPortAccessKind::pkOther, "system error " + std::to_string(openError), {}};
    case EACCES:
    case EPERM:
        return Denied(name, openErrno);
    case EBUSY:
    case EWOULDBLOCK:
        return {TPortAccessKind::pkInUse, {}, {}};
    case ENOENT:
    case ENOTDIR:
        return {TPortAccessKind::pkMissing, std::strerror(openErrno), {}};
    default:
        return {TPortAccessKind::pkOther, std::strerror(openErrno), {}};
    }
}

bool PortStillThere(const std::string& name)
{
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

}  // namespace orb
