/*
 * Reads a fleet file, a small CSV of port, address and optional label, and matches its lines to
 * the ports of a run. ParseFleetFile cuts the text into lines, has SplitFields cut those into
 * fields, and keeps each line that passes the checks as an entry with its line number.
 * MatchFleetPorts turns the entries and the given ports into the ports to run, with the index of
 * the entry for each. Both collect problems and mostly go on, so one reading can tell several; the
 * caller has to look at that list before using the result.
 */
#include "tools/flash/FleetFile.h"

#include "update/Preflight.h"

#include <map>

namespace orb::flash {
namespace {

// Longer would crowd the view and the log file's name.
constexpr std::size_t kLabelLimit = 40;

// Only blanks and tabs go: "  a b " has its first other character at 2 and its last at 4, so 3
// characters, "a b", remain. Once first is found the search from the end cannot fail.
std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The fields of one CSV line; false with `problem` when its quotes do not
// close or text follows a closing quote.
bool SplitFields(const std::string& line, std::vector<std::string>& fields, std::string& problem)
{
    fields.clear();
    std::size_t i = 0;
    while (true) {
        std::string field;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // A quoted field keeps its commas and its outer blanks, and a doubled quote stands for
        // one: "Rack ""A"", left" gives Rack "A", left. A line break cannot be part of it, since
        // the caller has already cut the text at each one.
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                field += line[i++];
            }
            if (!closed) {
                problem = "a quoted field is not closed";
                return false;
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            if (i < line.size() && line[i] != ',') {
                problem = "text after a closing quote";
                return false;
            }
        } else {
            const std::size_t end = line.find(',', i);
            field = Trimmed(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? line.size() : end;
        }
        fields.push_back(field);
        // A comma at the very end still yields a last, empty field: for "a," the first pass stops
        // at the comma, the step below moves past it, and the next pass adds "".
        if (i >= line.size())
            return true;
        ++i;  // the comma
    }
}

bool HasControl(const std::string& text)
{
    // Read as unsigned char, because with a signed char the bytes of UTF-8 letters from 0x80 up
    // would be negative, fall below 0x20 and be refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Changes A to Z only, whatever the locale; enough for the header's words.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

}  // namespace

std::vector<TFleetEntry> ParseFleetFile(const std::string& path, const std::string& text,
                                        std::vector<std::string>& problems)
{
    std::vector<TFleetEntry> entries;
    std::map<std::string, int> portLine, addressLine;
    bool header = false;
    std::size_t columns = 0;
    int number = 0;
    std::size_t at = 0;
    // A byte-order mark from a spreadsheet's "CSV UTF-8" is no part of the header.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // Steps over the line break. For a last line without one, end is the text's size, so this
        // goes past it and ends the loop.
        at = end + 1;
        // Counted before blank lines and comments are skipped, so the numbers in the problems
        // agree with an editor's.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string trimmed = Trimmed(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        const auto problem = [&](const std::string& reason) {
            problems.push_back(path + ":" + std::to_string(number) + ": " + reason);
        };
        std::vector<std::string> fields;
        std::string why;
        if (!SplitFields(line, fields, why)) {
            problem(why);
            continue;
        }
        if (!header) {
            header = true;
            std::string names;
            for (const std::string& field : fields)
                names += (names.empty() ? "" : ",") + Lower(field);
            if (names != "port,address" && names != "port,address,label") {
                problem("the first line must be the header port,address or port,address,label");
                // Without a known header the columns have no meaning, so the remaining lines are
                // not read.
                return {};
            }
            columns = fields.size();
            continue;
        }
        // Under a three-column header a line may leave the label out and gets an empty one; under
        // a two-column header a third field is refused.
        if (fields.size() < 2 || fields.size() > columns) {
            problem("expected " + std::string(columns == 2 ? "port,address" : "port,address[,label]") + ", found " +
                    std::to_string(fields.size()) + " field" + (fields.size() == 1 ? "" : "s"));
            continue;
        }
        TFleetEntry entry{fields[0], fields[1], fields.size() > 2 ? fields[2] : "", number};
        if (entry.port.empty()) {
            problem("no port");
            continue;
        }
        if (HasControl(entry.port) || HasControl(entry.label)) {
            problem("a control character in the port or the label");
            continue;
        }
        if (!update::IsIPv4DottedQuad(entry.address)) {
            problem("\"" + entry.address + "\" is not an IPv4 address (four numbers 0 to 255, no leading zero)");
            continue;
        }
        if (!update::IsHostAddress(entry.address)) {
            problem("the address " + entry.address +
                    " names no host (0.0.0.0/8, multicast, reserved or broadcast)");
            continue;
        }
        // The size is in bytes, so a label with letters outside ASCII reaches the limit with fewer
        // than 40 characters.
        if (entry.label.size() > kLabelLimit) {
            problem("the label is " + std::to_string(entry.label.size()) + " bytes long; at most " +
                    std::to_string(kLabelLimit));
            continue;
        }
        bool clash = false;
        if (auto seen = portLine.find(entry.port); seen != portLine.end()) {
            problem("the port " + entry.port + " is already on line " + std::to_string(seen->second));
            clash = true;
        }
        if (auto seen = addressLine.find(entry.address); seen != addressLine.end()) {
            problem("the address " + entry.address + " is already on line " + std::to_string(seen->second) +
                    " (two devices cannot fetch from one address)");
            clash = true;
        }
        if (clash)
            continue;
        portLine[entry.port] = number;
        addressLine[entry.address] = number;
        entries.push_back(entry);
    }
    if (!header)
        problems.push_back(path + ": no header and no device (port,address[,label], then one device a line)");
    else if (entries.empty() && problems.empty())
        problems.push_back(path + ": names no device");
    return entries;
}

// Gives back, for each of runPorts, the index of its entry or -1. Without given ports the file
// decides what runs, and every port in it must exist. With given ports exactly those run, in their
// order, and the file only adds to them.
std::vector<int> MatchFleetPorts(const std::string& path, const std::vector<TFleetEntry>& entries,
                                 const std::vector<std::string>& ports, const TPortKey& key,
                                 const std::function<bool(const std::string&)>& exists,
                                 std::vector<std::string>& runPorts, std::vector<std::string>& problems)
{
    std::vector<int> entryOf;
    runPorts.clear();
    const auto problem = [&](const TFleetEntry& entry, const std::string& reason) {
        problems.push_back(path + ":" + std::to_string(entry.line) + ": " + reason);
    };
    if (ports.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!exists(entries[i].port)) {
                problem(entries[i], "the port " + entries[i].port + " does not exist");
                continue;
            }
            runPorts.push_back(entries[i].port);
            // Kept in step with runPorts, as a missing port shifts the indexes: if entry 1 of
            // three does not exist, run port 1 is entry 2.
            entryOf.push_back(int(i));
        }
        // Two names of one device would give it two runs at once.
        std::map<std::string, std::size_t> byKey;
        for (std::size_t i = 0; i < runPorts.size(); ++i) {
            const auto [seen, fresh] = byKey.emplace(key(runPorts[i]), i);
            if (!fresh)
                problem(entries[std::size_t(entryOf[i])],
                        "the port " + runPorts[i] + " is the device of line " +
                            std::to_string(entries[std::size_t(entryOf[seen->second])].line) + " under another name");
        }
        return entryOf;
    }
    runPorts = ports;
    entryOf.assign(ports.size(), -1);
    std::map<std::string, std::size_t> given;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Each port can be found by its name as given and by its key, so an entry may use another
        // name of the same device. emplace keeps the first port when two share a key.
        given.emplace(ports[i], i);
        given.emplace(key(ports[i]), i);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto found = given.find(entries[i].port);
        if (found == given.end())
            found = given.find(key(entries[i].port));
        if (found == given.end()) {
            problem(entries[i], "the port " + entries[i].port + " is not one of the ports given");
            continue;
        }
        // A slot already filled means that an earlier entry has this port under another name; that
        // entry keeps it. A port that no entry names stays at -1.
        if (int& slot = entryOf[found->second]; slot >= 0)
            problem(entries[i], "the port " + entries[i].port + " is the device of line " +
                                    std::to_string(entries[std::size_t(slot)].line) + " under another name");
        else
            slot = int(i);
    }
    return entryOf;
}

}  // namespace orb::flash
