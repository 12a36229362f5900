// What the main window lists at start: serial ports, local IPv4 addresses,
// and the caption with the build date.
//
// Called once from the window's creation handler on the UI thread. None of
// these functions raises or reports: an entry that cannot be read is simply
// left out, and a source that cannot be read at all gives an empty list.
//
// The selection rules are pure functions over what the operating system
// reported, so they can be checked without the system; the per-OS file
// (SysInfo_linux.cpp) only gathers the raw entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb {

// One value of the serial port key as the registry enumerates it. `data` is
// empty when the value does not hold text.
struct TRegistryValue {
    std::string name;
    std::optional<std::string> data;
};

// Port names from the serial port key, in enumeration order: a name is kept
// when its fourth character alone, read as a decimal number, lies from 1 to
// 255, i.e. when it is a digit from 1 to 9. Values without text are skipped.
std::vector<std::string> FilterSerialPortNames(const std::vector<TRegistryValue>& values);

// Names in natural order: runs of digits compare by value, so "ttyS2"
// comes before "ttyS10" and "COM2" before "COM10".
bool NaturalNameLess(const std::string& a, const std::string& b);

// The serial ports of this machine, in natural name order.
// Linux: device paths (/dev/ttyS0, ...): every tty class entry under
// `sysfsTtyRoot` that has a `device` link, except UART ports whose `type`
// reads 0 (no hardware behind them).
// Windows: the port names of the registry key HARDWARE\DEVICEMAP\SERIALCOMM
// under HKEY_LOCAL_MACHINE that FilterSerialPortNames keeps (COM1, COM12);
// `sysfsTtyRoot` is not used.
std::vector<std::string> ListSerialPorts(
    const std::filesystem::path& sysfsTtyRoot = "/sys/class/tty");

// One IPv4 address of an interface, as the system reported it.
struct TInterfaceAddress {
    bool up;
    bool loopback;
    std::string address;  // dotted decimal
};

// The addresses of interfaces that are up and not loopback, in the order
// given, then "127.0.0.1"; each address once.
std::vector<std::string> SelectLocalAddresses(const std::vector<TInterfaceAddress>& interfaces);

// SelectLocalAddresses over this host's interfaces (on Windows its adapters);
// empty when they cannot be read.
std::vector<std::string> ListLocalAddresses();

// How many files this process may hold open at once, after raising its own
// limit as far as the system allows (the flasher holds several per port).
std::size_t OpenFileCapacity();

// The name under which a serial port stays the same across plugging and
// restarts: on Linux its link in /dev/serial/by-id when it has one (an
// adapter with a serial number), otherwise the name as given; on Windows
// the name as given (COM numbers stay with the adapter).
std::string StablePortName(const std::string& port);

// Whether a port of that name is there to be opened.
bool PortExists(const std::string& port);

// The folder for what this user's programs keep between runs: Linux
// $XDG_STATE_HOME/orbeline, or ~/.local/state/orbeline; Windows
// %LOCALAPPDATA%\Orbeline. Empty when neither is known. Not created here.
std::string UserStateFolder();

// Size of the buffer the window passes to FormatBuildCaption; the caption
// itself takes 28 bytes with its terminating zero.
constexpr std::size_t kBuildCaptionBufferSize = 64;

// Writes "Orbeline Update Tool YYMMDD" for a stamp of the form of __DATE__
// ("Jun 23 2010", "Jan  5 2011") into `buffer` (at least 28 bytes),
// zero-terminated. A month abbreviation that does not match gives month 00.
void FormatBuildCaptionFromStamp(std::string_view stamp, char* buffer);

// The same for the date this program was built.
void FormatBuildCaption(char* buffer);

// What `program --version` prints: "orbeline-flash 1.2.3 (Orbeline Update
// Tool YYMMDD)", the number being the project's one version, the build date
// the window's caption.
std::string VersionLine(std::string_view program);

}  // namespace orb
