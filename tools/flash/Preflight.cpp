#include "tools/flash/Preflight.h"

#include "platform/Exception.h"
#include "platform/SerialApi.h"
#include "update/UpdateScript.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orb::flash {

namespace {

// Four decimal numbers 0-255 with dots between, nothing else (inet_pton's
// rule: no leading zeros' octal reading, no short forms).
bool IsIPv4Address(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void CheckLength(std::vector<std::string>& problems, const char* what, const std::string& text,
                 std::size_t limit)
{
    if (text.size() > limit)
        problems.push_back("The " + std::string(what) + " has " + std::to_string(text.size()) +
                           " characters; at most " + std::to_string(limit) + " fit in a command line.");
}

}  // namespace

std::vector<std::string> CheckInputs(const TFlashSettings& settings)
{
    std::vector<std::string> problems;
    CheckLength(problems, "user name", settings.user, update::kMaxUserNameLength);
    CheckLength(problems, "password", settings.password, update::kMaxPasswordLength);
    CheckLength(problems, "address", settings.address, update::kMaxAddressLength);
    if (!IsIPv4Address(settings.address))
        problems.push_back("\"" + settings.address + "\" is not an IPv4 address (four numbers 0-255 with dots between).");
    return problems;
}

void TImages::Add(const std::string& name, std::string data)
{
    images_[name] = std::make_shared<const std::string>(std::move(data));
}

std::shared_ptr<const std::string> TImages::Find(const std::string& name) const
{
    auto it = images_.find(name);
    return it == images_.end() ? nullptr : it->second;
}

TImages LoadImages(const std::string& dir)
{
    TImages images;
    for (const char* name : {"1.dat", "2.dat"}) {
        const std::string path = (std::filesystem::path(dir) / name).string();
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0)
            throw orb::Exception("Cannot use the image " + path + ": " + std::strerror(errno) + ".");
        if (!S_ISREG(st.st_mode))
            throw orb::Exception("Cannot use the image " + path + ": it is not a regular file.");
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw orb::Exception("Cannot read the image " + path + ": " + std::strerror(errno) + ".");
        std::ostringstream data;
        data << in.rdbuf();
        if (!in.good() && !in.eof())
            throw orb::Exception("Cannot read the image " + path + ".");
        if (data.str().empty())
            throw orb::Exception("The image " + path + " is empty.");
        images.Add(name, data.str());
    }
    return images;
}

std::string OpenFailureReason(const std::string& port)
{
    switch (orb::DefaultSerialApi().GetLastError()) {
    case orb::ERROR_FILE_NOT_FOUND:
    case orb::ERROR_PATH_NOT_FOUND:
        return "Cannot open " + port + ": No such file or directory.";
    case orb::ERROR_ACCESS_DENIED:
        if (::access(port.c_str(), R_OK | W_OK) != 0)
            return "Cannot open " + port + ": Permission denied. Add your user to the dialout group.";
        return "Cannot open " + port + ": it is in use by another program.";
    default:
        return "Cannot open " + port + ": it is not a serial port, or the system refused it.";
    }
}

std::string BindAdvice(int port)
{
    if (port >= 1024 || ::geteuid() == 0)
        return {};
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path = n > 0 ? std::string(self, std::size_t(n)) : "orbeline-flash";
    return "UDP port " + std::to_string(port) +
           " needs root or the capability to bind low ports; allow it once with:\n  sudo setcap "
           "cap_net_bind_service=+ep " + path + "\n";
}

}  // namespace orb::flash
