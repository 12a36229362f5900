// The operator's reason when a serial port could not be opened on Windows,
// from the GetLastError code of the open (TThreadComm::LastOpenError): the
// port's name, what it means for a serial port, and the system's own text.
// Windows only.
#pragma once

#include <cstdint>
#include <string>

namespace orb {

// "COM3: in use by another program (Access is denied.)" for
// ERROR_ACCESS_DENIED, "COM3: no such port (...)" for ERROR_FILE_NOT_FOUND,
// "COM3: <system text>" otherwise; 0 (it opened but is no serial port) gives
// "COM3: not a serial port".
std::string SerialOpenFailure(const std::string& port, std::uint32_t lastError);

// The name CreateFile needs for a port as users type it: "COM3" and "com12"
// become \\.\COM3 and \\.\com12 (required from COM10 on, harmless below);
// any other name is passed as it is.
std::string SerialDevicePath(const std::string& port);

}  // namespace orb
