// The exact bytes the update script sends to a device, written out by hand
// and not derived from update/UpdateScript.h: the one oracle every test of a
// whole run compares what a device received with; and the images such a run
// serves.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace orb::update::test {

// Lines 1 to 5: the login, the prompt and the two orders to load "1.dat".
inline std::string ExpectedFirstHalf(const std::string& address, const std::string& user = "tovel",
                                     const std::string& password = "tovel")
{
    return user + "\r" + password + "\r/\rfirmware load " + address + " 1.dat\rsystem firmware load " + address +
           " 1.dat\r";
}

// Lines 6 to 13: reboot, Ctrl-C, the boot loader's commands, reset and the
// order to load "2.dat".
inline std::string ExpectedSecondHalf(const std::string& address)
{
    return std::string("system reboot\r\x03\rfis load managed\rfis init\ry\r") +
           "fis create -b 0x00100000 -l 0x00760000 -f 0x80040000 -e 0x00100040 managed\rreset\r"
           "firmware load " + address + " 2.dat\r";
}

// Image bytes for a whole run's tests: no two blocks alike, the same for a
// seed every time.
inline std::string RandomImage(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = char(random());
    return data;
}

inline std::string ExpectedScript(const std::string& address)
{
    return ExpectedFirstHalf(address) + ExpectedSecondHalf(address);
}

}  // namespace orb::update::test
