/*
 * Turns the command line, the environment's password and the machine's port and address lists into
 * either settings to run with or text and an exit status to end with. CLI11 fills a local settings
 * object and a few local variables and checks single values. The checks CLI11 is not given, such
 * as repeated ports, and the defaults that depend on the machine come after parsing. The run
 * member is set only at the very end, so its presence alone tells the caller to go on.
 */
#include "tools/flash/FlashSettings.h"

#include "platform/SysInfo.h"

#include <CLI/CLI.hpp>

#include <set>
#include <sstream>

namespace orb::flash {
namespace {

const char kDescription[] =
    "Updates the firmware of one or more Orbeline devices at once, each through its serial\n"
    "console PORT, with one TFTP server for all. Every device gets the same procedure as in\n"
    "the window: log in, load \"1.dat\", wait for \"Flash update succeeded.\", then the boot\n"
    "loader commands and \"2.dat\" (about 7 1/2 minutes).\n"
    "Which device fetched which image is known by the address it fetches from: from the fleet\n"
    "file (--fleet), from an earlier run on the same port (kept in the user's state folder:\n"
    "$XDG_STATE_HOME/orbeline or ~/.local/state/orbeline; on Windows %LOCALAPPDATA%\\Orbeline),\n"
    "or learned from its first request, devices of unknown address loading one after another.\n"
    "Exit status: 0 every device succeeded, 1 any failed or was stopped (SIGINT, SIGTERM,\n"
    "SIGHUP), 2 a usage or pre-flight error (nothing was sent to any device).";

// Ends each entry with a line break, the last one too; an empty list gives empty text.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace

// The order of the exits matters: parse errors come first, then --version, then --list-ports, and
// only then the check for a missing PORT. That is why the two information flags work without
// naming any device.
TParsed ParseCommandLine(int argc, const char* const* argv, const char* environmentPassword,
                         const std::vector<std::string>& serialPorts,
                         const std::vector<std::string>& localAddresses)
{
    TParsed parsed;
    TFlashSettings settings;
    // Kept apart from settings.password so that the default there survives until it is known
    // whether the option was given.
    std::string password;
    bool listPorts = false;
    bool version = false;

    CLI::App app(kDescription, "orbeline-flash");
    // CLI11 reads "/x" as an option on Windows; there it is a path from the
    // drive's root (or a port's name), and the options are "--x" on every
    // system.
    app.allow_windows_style_options(false);
    app.add_option("PORT", settings.ports, "serial port of a device's console (e.g. /dev/ttyUSB0)");
    app.add_option("--fleet", settings.fleetPath,
                   "CSV file naming each device's port, the IPv4 address it fetches from and an optional "
                   "label (header port,address,label; # comments); its devices start at once. Without PORT "
                   "its ports are the ones updated; with PORT each of its ports must be one given");
    app.add_option("--address", settings.address,
                   "IPv4 address the devices fetch the images from (default: the first local "
                   "address, as in the window's list)");
    // capture_default_str records the variable's value at the time of the call for the help text,
    // so a default must be in place before its option is added.
    app.add_option("--user", settings.user, "device login user name")->capture_default_str();
    app.add_option("--password", password,
                   "device login password (default tovel; also from ORBELINE_PASSWORD, which "
                   "keeps it out of the process list)");
    app.add_option("--images", settings.imagesDir, "folder holding \"1.dat\" and \"2.dat\"")
        ->capture_default_str();
    // The range is checked while parsing, so a port such as 70000 becomes a usage error before any
    // later step sees it.
    app.add_option("--tftp-port", settings.tftpPort, "UDP port of the TFTP server")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    // Holds the option's word until it is mapped to the enum after parsing. IsMember admits just
    // the two words, so the mapping needs to test for only one of them.
    std::string tftpOptions = "described";
    app.add_option("--tftp-options", tftpOptions,
                   "TFTP option negotiation: described (as the window: a block size only as the "
                   "first option) or full (blksize, tsize and windowsize in any order)")
        ->capture_default_str()
        ->check(CLI::IsMember({"described", "full"}));
    app.add_option("--log-dir", settings.logDir,
                   "folder for the log of each device (default: \"logs\" in the images folder)");
    app.add_flag("--any-address", settings.anyAddress,
                 "use --address even though it is not one of this machine's (behind NAT, say)");
    app.add_option("--json", settings.jsonPath,
                   "write a machine-readable report to this file (\"-\": standard output; the progress "
                   "then goes to standard error)");
    app.add_flag("--list-ports", listPorts, "list the serial ports the window would offer, and end");
    app.add_flag("--version", version, "show the version and end");
    // For tests and benchmarks: every fixed wait divided by N.
    app.add_option("--time-scale", settings.timeScale)->check(CLI::Range(1u, 100000u))->group("");

    // CLI11 writes its help and error messages to these streams instead of the console, which lets
    // the caller decide where they go.
    std::ostringstream out, err;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 has its own nonzero codes for different parse errors; they are all folded into 2,
        // the status the help text promises for usage errors.
        parsed.exitStatus = app.exit(e, out, err);
        // --help ends with 0; every other parse error is a usage error.
        if (parsed.exitStatus != 0)
            parsed.exitStatus = 2;
        parsed.out = out.str();
        parsed.err = err.str();
        return parsed;
    }
    // The exit status keeps its initial 0 here and for --list-ports. With both flags given, the
    // version wins.
    if (version) {
        parsed.out = VersionLine("orbeline-flash");
        return parsed;
    }
    if (listPorts) {
        parsed.out = Joined(serialPorts);
        return parsed;
    }

    // Fills the shared result and returns a copy of it, so that each check below can end the parse
    // in one statement. The run member is still unset at this point.
    auto usage = [&](const std::string& problem) {
        parsed.exitStatus = 2;
        parsed.err = "orbeline-flash: " + problem + "\nRun with --help for more information.\n";
        return parsed;
    };
    // Having no PORT is accepted when a fleet file is given, since the ports can then come from
    // that file.
    if (settings.ports.empty() && settings.fleetPath.empty())
        return usage("no PORT and no --fleet given (--list-ports shows this machine's serial ports)");
    std::set<std::string> seen;
    for (const std::string& port : settings.ports) {
        if (port.empty())
            return usage("an empty PORT was given");
        // insert reports false for a name already in the set. Names are compared as exact text.
        if (!seen.insert(port).second)
            return usage("the port " + port + " was given twice");
    }
    settings.tftpOptions = tftpOptions == "full" ? opFull : opDescribed;
    // The option comes first, then the environment, then the built-in default. Counting the option
    // instead of testing its text lets an explicitly empty password override the environment.
    if (app.count("--password"))
        settings.password = password;
    else if (environmentPassword)
        settings.password = environmentPassword;
    settings.localAddresses = localAddresses;
    // Given empty, it stays empty: the check before the run refuses it
    // rather than quietly taking another.
    if (!app.count("--address")) {
        // Only a missing --address needs a local one, so a machine without addresses can still go
        // on when the option is given.
        if (localAddresses.empty())
            return usage("this machine has no IPv4 address to offer; give one with --address");
        settings.address = localAddresses.front();
    }
    parsed.run = settings;
    return parsed;
}

}  // namespace orb::flash
