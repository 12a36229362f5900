// What the Windows serial layer adds to the system's functions. Windows only.
#pragma once

#include <string>

namespace orb {

// The name CreateFile needs for a port as users type it: "COM3" and "com12"
// become \\.\COM3 and \\.\com12 (required from COM10 on, harmless below);
// any other name is passed as it is.
std::string SerialDevicePath(const std::string& port);

// True for "COM" and one or more digits, in any case.
bool IsComPortName(const std::string& name);

}  // namespace orb
