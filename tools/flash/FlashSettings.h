// What orbeline-flash is told on its command line, and the parsing of it.
//
// ParseCommandLine never exits and never prints: it returns what to print
// and the exit status when the program is to end at once (--help,
// --version, --list-ports, a usage error).
#pragma once

#include "tftp/TftpTransfer.h"

#include <optional>
#include <string>
#include <vector>

namespace orb::flash {

struct TFlashSettings {
    std::vector<std::string> ports;  // may be empty when a fleet file names them
    // The fleet file (FleetFile.h), empty: none. Read before anything is sent.
    std::string fleetPath;
    // Where the addresses learned in earlier runs are kept (LearnedAddresses.h);
    // empty: none are used or kept (tests, benchmarks).
    std::string stateDir;
    // A label per port (the fleet file's), empty where none; the run fills it.
    std::vector<std::string> labels;
    std::string address;  // not given: the first local address
    // This machine's addresses; an address that is not one of them is
    // refused unless anyAddress is set.
    std::vector<std::string> localAddresses;
    bool anyAddress = false;
    std::string user = "tovel";
    std::string password = "tovel";
    std::string imagesDir = ".";
    int tftpPort = 69;
    std::string logDir;    // empty: "logs" beside the images
    std::string jsonPath;  // empty: no report file; "-": standard output

    // Every fixed wait of the script is divided by this (tests, benchmarks).
    unsigned timeScale = 1;
    // Output: a terminal gets the live view, anything else a line per step.
    bool terminal = false;
    int width = 80;

    // How long a device of unknown address waits for another one's request
    // before it sends its load line all the same. Not scaled: it is the
    // device's time to answer, not a wait of the script.
    int staggerLimitMs = 10000;
    // How long in all a device of unknown address may wait for others
    // before its load lines; beyond it the device fails alone. Not scaled.
    int queueLimitMs = 120000;
    // How long the question after the first Ctrl-C stays open.
    int confirmMs = 10000;
    // The TFTP transfers' resend and give-up times (tests shorten them).
    TTftpTimings tftpTimings;
    // How the TFTP server takes a request's options: as the window does, or
    // in full (--tftp-options full) for boot loaders that send more.
    TOptionPolicy tftpOptions = opDescribed;
};

struct TParsed {
    std::optional<TFlashSettings> run;  // set: go on with these
    int exitStatus = 0;                 // otherwise: print and end with this
    std::string out;
    std::string err;
};

// `environmentPassword`: ORBELINE_PASSWORD, or null when it is not set.
// `listPorts` and `localAddresses` give the machine's lists.
TParsed ParseCommandLine(int argc, const char* const* argv, const char* environmentPassword,
                         const std::vector<std::string>& serialPorts,
                         const std::vector<std::string>& localAddresses);

}  // namespace orb::flash
