// A simulated Orbeline device whose console sits on a pseudo-terminal.
//
// Start opens a pseudo-terminal, puts its terminal side in raw mode at
// 115200 8N1 and keeps one descriptor of that side open itself, so the port
// stays usable between runs of the update tool; the tool opens PortName().
// A thread of the device then plays the console (Console.h: login, a command
// prompt, "firmware load ADDRESS FILE" and the "system firmware load" form,
// reboot with a boot-loader countdown that Ctrl-C interrupts, the boot
// loader's "fis" commands and "reset"); images are fetched by TFTP on a
// second thread. Every byte the device receives is recorded, every file it
// fetched is kept. What it prints while nobody else has the port open is
// lost, as on a serial line, and the port is freed of an exclusive mark when
// its user closes it.
//
// With DeviceOptions::tty the console is played on that terminal instead (a
// serial port whose other end is the tool, e.g. inside a virtual machine):
// it is set raw at 115200 8N1 and taken as always listened to.
//
// Device is the line under the console: the terminal, the two threads, the
// records. The accessors may be called from any thread while the device runs. The
// destructor stops both threads and closes the terminal. A failure to open
// the terminal raises orb::Exception from Start.
#pragma once

#include "platform/Exception.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orb::devsim {

struct DeviceTiming {
    int bootMs = 1000;        // boot messages before the boot-loader countdown
    int countdownMs = 2000;   // the window in which Ctrl-C stops the boot
    int flashMs = 3000;       // from a fetched image to the end of flashing
    int eraseMs = 500;        // "fis init" after its "y"
    int fisCreateMs = 3000;   // "fis create"
    int splitPauseMs = 300;   // between the two halves of a split success text
    int tftpTimeoutMs = 1000;
    int tftpRetries = 5;

    // Times for tests: everything a few milliseconds, the countdown still
    // long enough for a Ctrl-C that follows a reboot order closely.
    static DeviceTiming Fast();
};

struct DeviceOptions {
    std::string user = "tovel";
    std::string password = "tovel";
    std::uint16_t tftpPort = 69;
    std::string tftpSourceAddress;  // fetch from this local address; empty: any
    int blockSize = 1468;
    DeviceTiming timing;
    // Image name -> expected content; a fetched image that differs fails.
    std::map<std::string, std::string> expected;
    std::string recordPath;   // every received byte is appended here
    std::string fetchedDir;   // each fetched image is saved here by its name
    std::string tty;          // play the console on this terminal, not a new pseudo-terminal

    // Failure switches.
    bool fail = false;                // flashing never succeeds
    bool wrongCase = false;           // the success text in other letter case
    bool split = false;               // the success text in two writes
    int successDelayMs = 0;           // extra wait before the success text
    int floodBytesPerSec = 0;         // log lines at this rate from the first received byte
    bool hangupAfterLogin = false;    // close the port after a good login
    int hangupAfterMs = -1;           // close the port this long after the first received byte
    long hangupAfterBytes = -1;       // close the port once this many bytes were received
    bool skipSecondImage = false;     // take the order to load "2.dat" and fetch nothing
};

struct FetchedImage {
    std::string name;
    std::string address;
    std::string data;
    bool ok = false;          // fetched without error
    std::string error;        // the TFTP failure, if any
};

class Device {
public:
    explicit Device(DeviceOptions options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void Start();
    // Ends the console and any fetch; closes the port. Safe to call twice.
    void Stop();

    const std::string& PortName() const;
    // Every byte received on the console since Start, in order.
    std::string Received() const;
    // Everything the console printed (echo included), also what was lost
    // because nobody had the port open.
    std::string Printed() const;
    std::vector<FetchedImage> Fetched() const;
    // True once the device has hung up or was stopped.
    bool Finished() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orb::devsim
