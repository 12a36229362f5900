// The fleet file (--fleet FILE): which device hangs on which port, with the
// address it fetches from, so that its requests are known from the start.
//
//   # Line 3, hub A
//   port,address,label
//   /dev/serial/by-id/usb-FTDI_A1-if00-port0,192.168.1.101,bay 1
//   /dev/ttyUSB1,192.168.1.102
//
// CSV: a header first (port,address or port,address,label, in that order),
// then one device a line; a field may be quoted ("bay 1, left"; "" is a
// quote inside). Lines that begin with # and blank lines are skipped.
// Without PORTs on the command line the file's ports are the run's, and
// each must exist; with PORTs, every port of the file must be one of them
// (the same name, or the same device under another name), and ports given
// but not in the file fetch from an address still to be learned.
//
// Every problem is named as FILE:LINE: reason, all of them at once; a
// fleet file with any is refused before anything is sent.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orb::flash {

struct TFleetEntry {
    std::string port;
    std::string address;
    std::string label;  // may be empty
    int line = 0;
};

// Parses the text of the file `path` (named in the problems). Problems of
// form and of one line against another (a port or an address twice) are
// appended to `problems`; the lines that passed are returned.
std::vector<TFleetEntry> ParseFleetFile(const std::string& path, const std::string& text,
                                        std::vector<std::string>& problems);

// How ports are told apart: two names of one device give the same key
// (StablePortName in the program).
using TPortKey = std::function<std::string(const std::string& port)>;

// Matches the file's ports against `ports` (the command line's; empty: the
// file's own are the run's, `exists` tells whether each is there). Returns,
// for each port of the run, the index of its entry in `entries` or -1;
// fills `runPorts` with the run's ports, in the command line's order or the
// file's.
std::vector<int> MatchFleetPorts(const std::string& path, const std::vector<TFleetEntry>& entries,
                                 const std::vector<std::string>& ports, const TPortKey& key,
                                 const std::function<bool(const std::string&)>& exists,
                                 std::vector<std::string>& runPorts, std::vector<std::string>& problems);

}  // namespace orb::flash
