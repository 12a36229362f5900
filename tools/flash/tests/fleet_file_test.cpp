// The fleet file: good and bad lines, the match against the ports given,
// and the store of addresses learned in earlier runs.
#include "tools/flash/FleetFile.h"
#include "tools/flash/LearnedAddresses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace orb::flash {
namespace {

const std::string kHeader = "port,address,label\n";

struct LineCase {
    // Becomes part of the test's name, so it must be unique in its list and hold only letters,
    // digits and underscores.
    const char* name;
    std::string text;  // the whole file
    // Expected: the entries as "port|address|label@line", or the problems.
    std::vector<std::string> entries;
    // Where problems are expected the entries are not compared, so such a case leaves them empty
    // even if some of its lines are good.
    std::vector<std::string> problems;
};

// Flattens each entry to one string, so that a failed comparison prints something readable. An
// empty label leaves nothing between the last bar and the @.
std::vector<std::string> Described(const std::vector<TFleetEntry>& entries)
{
    std::vector<std::string> out;
    for (const TFleetEntry& e : entries)
        out.push_back(e.port + "|" + e.address + "|" + e.label + "@" + std::to_string(e.line));
    return out;
}

class FleetFileLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(FleetFileLines, parse_to_devices_or_refuse_naming_the_line)
{
    const LineCase& c = GetParam();
    std::vector<std::string> problems;
    const std::vector<TFleetEntry> entries = ParseFleetFile("line.csv", c.text, problems);
    EXPECT_EQ(problems, c.problems);
    if (c.problems.empty()) {
        EXPECT_EQ(Described(entries), c.entries);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FleetFileLines,
    ::testing::Values(
        LineCase{"plain", kHeader + "/dev/ttyUSB0,192.168.1.101,bay 1\n/dev/ttyUSB1,192.168.1.102\n",
                 {"/dev/ttyUSB0|192.168.1.101|bay 1@2", "/dev/ttyUSB1|192.168.1.102|@3"}, {}},
        LineCase{"comments_blanks_crlf_bom_and_blanks_around_fields",
                 "\xEF\xBB\xBF# hub A\r\n\r\n  Port , Address , Label \r\n  # bay 1 is out\r\n"
                 " /dev/ttyUSB0 , 10.0.0.7 , left \r\n\n",
                 {"/dev/ttyUSB0|10.0.0.7|left@5"}, {}},
        LineCase{"two_column_header", "port,address\nCOM3,10.0.0.7\n", {"COM3|10.0.0.7|@2"}, {}},
        LineCase{"quoted_label_with_comma_and_quote",
                 kHeader + "/dev/ttyUSB0,10.0.0.7,\"bay 1, \"\"left\"\"\"\n",
                 {"/dev/ttyUSB0|10.0.0.7|bay 1, \"left\"@2"}, {}},
        LineCase{"a_hash_inside_a_label_is_text", kHeader + "/dev/ttyUSB0,10.0.0.7,bay #1\n",
                 {"/dev/ttyUSB0|10.0.0.7|bay #1@2"}, {}},
        LineCase{"no_header", "/dev/ttyUSB0,10.0.0.7\n", {},
                 {"line.csv:1: the first line must be the header port,address or port,address,label"}},
        LineCase{"columns_in_another_order", "address,port\n10.0.0.7,/dev/ttyUSB0\n", {},
                 {"line.csv:1: the first line must be the header port,address or port,address,label"}},
        LineCase{"empty_file", "", {}, {"line.csv: no header and no device (port,address[,label], then one device a line)"}},
        LineCase{"header_alone", "# nothing yet\nport,address\n", {}, {"line.csv: names no device"}},
        LineCase{"one_field", kHeader + "/dev/ttyUSB0\n", {}, {"line.csv:2: expected port,address[,label], found 1 field"}},
        LineCase{"a_label_where_the_header_has_none", "port,address\n/dev/ttyUSB0,10.0.0.7,bay 1\n", {},
                 {"line.csv:2: expected port,address, found 3 fields"}},
        LineCase{"four_fields", kHeader + "/dev/ttyUSB0,10.0.0.7,bay,1\n", {},
                 {"line.csv:2: expected port,address[,label], found 4 fields"}},
        LineCase{"quote_not_closed", kHeader + "/dev/ttyUSB0,10.0.0.7,\"bay 1\n", {},
                 {"line.csv:2: a quoted field is not closed"}},
        LineCase{"text_after_a_quote", kHeader + "\"/dev/ttyUSB0\"x,10.0.0.7\n", {},
                 {"line.csv:2: text after a closing quote"}},
        LineCase{"empty_port", kHeader + ",10.0.0.7\n", {}, {"line.csv:2: no port"}},
        LineCase{"not_an_address", kHeader + "/dev/ttyUSB0,10.0.0\n/dev/ttyUSB1,10.0.0.010\n/dev/ttyUSB2,host\n", {},
                 {"line.csv:2: \"10.0.0\" is not an IPv4 address (four numbers 0 to 255, no leading zero)",
                  "line.csv:3: \"10.0.0.010\" is not an IPv4 address (four numbers 0 to 255, no leading zero)",
                  "line.csv:4: \"host\" is not an IPv4 address (four numbers 0 to 255, no leading zero)"}},
        LineCase{"addresses_that_name_no_host",
                 kHeader + "a,0.0.0.0\nb,255.255.255.255\nc,224.0.0.1\nd,240.0.0.1\ne,0.1.2.3\n", {},
                 {"line.csv:2: the address 0.0.0.0 names no host (0.0.0.0/8, multicast, reserved or broadcast)",
                  "line.csv:3: the address 255.255.255.255 names no host (0.0.0.0/8, multicast, reserved or broadcast)",
                  "line.csv:4: the address 224.0.0.1 names no host (0.0.0.0/8, multicast, reserved or broadcast)",
                  "line.csv:5: the address 240.0.0.1 names no host (0.0.0.0/8, multicast, reserved or broadcast)",
                  "line.csv:6: the address 0.1.2.3 names no host (0.0.0.0/8, multicast, reserved or broadcast)"}},
        LineCase{"duplicate_port_and_duplicate_address",
                 kHeader + "/dev/ttyUSB0,10.0.0.7\n# spare\n/dev/ttyUSB1,10.0.0.8\n/dev/ttyUSB0,10.0.0.9\n"
                           "/dev/ttyUSB2,10.0.0.8\n",
                 {},
                 {"line.csv:5: the port /dev/ttyUSB0 is already on line 2",
                  "line.csv:6: the address 10.0.0.8 is already on line 4 (two devices cannot fetch from one address)"}},
        LineCase{"control_character_in_a_label", kHeader + "/dev/ttyUSB0,10.0.0.7,bay\x1b[2J\n", {},
                 {"line.csv:2: a control character in the port or the label"}},
        LineCase{"label_too_long", kHeader + "/dev/ttyUSB0,10.0.0.7," + std::string(41, 'x') + "\n", {},
                 {"line.csv:2: the label is 41 bytes long; at most 40"}},
        LineCase{"every_bad_line_named_at_once_the_good_ones_kept",
                 kHeader + "/dev/ttyUSB0,10.0.0.7\n/dev/ttyUSB1\n/dev/ttyUSB2,10.0.0.256\n", {},
                 {"line.csv:3: expected port,address[,label], found 1 field",
                  "line.csv:4: \"10.0.0.256\" is not an IPv4 address (four numbers 0 to 255, no leading zero)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FleetFile, every_bad_line_is_named_while_the_good_ones_still_parse)
{
    std::vector<std::string> problems;
    const auto entries =
        ParseFleetFile("f.csv", kHeader + "/dev/ttyUSB0,10.0.0.7\n/dev/ttyUSB1\n/dev/ttyUSB2,10.0.0.9\n", problems);
    EXPECT_EQ(Described(entries), (std::vector<std::string>{"/dev/ttyUSB0|10.0.0.7|@2", "/dev/ttyUSB2|10.0.0.9|@4"}));
    EXPECT_EQ(problems.size(), 1u);
}

// Two names of one device: /dev/ttyUSB0 and its by-id link.
std::string Key(const std::string& port)
{
    // Both names give the same key and any other port is its own key, so two ports are one device
    // exactly when their keys are equal. MatchFleetPorts gets this function as a parameter, which
    // keeps the test free of real devices and links.
    return port == "/dev/serial/by-id/usb-A" ? "/dev/serial/by-id/usb-A"
           : port == "/dev/ttyUSB0"          ? "/dev/serial/by-id/usb-A"
                                             : port;
}

struct MatchCase {
    const char* name;
    std::vector<std::string> filePorts;  // lines 2, 3, ...
    // Empty when the file alone is to name the ports.
    std::vector<std::string> given;      // the command line's ports
    // Matters only when no ports are given: the cases with given ports pass though this list is
    // empty.
    std::vector<std::string> existing;
    // In the order of the command line and under the names used there, or in the file's order when
    // it stands alone.
    std::vector<std::string> runPorts;
    // One number for each run port: the index of its entry in the file, counted from 0, or -1
    // where the file has no line for it.
    std::vector<int> entryOf;
    std::vector<std::string> problems;
};

class FleetPorts : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FleetPorts, match_the_ports_given_or_stand_for_them)
{
    const MatchCase& c = GetParam();
    std::vector<TFleetEntry> entries;
    for (std::size_t i = 0; i < c.filePorts.size(); ++i)
        entries.push_back({c.filePorts[i], "10.0.0." + std::to_string(i + 2), "", int(i + 2)});
    std::vector<std::string> runPorts, problems;
    const auto exists = [&](const std::string& port) {
        return std::find(c.existing.begin(), c.existing.end(), port) != c.existing.end();
    };
    const std::vector<int> entryOf = MatchFleetPorts("f.csv", entries, c.given, Key, exists, runPorts, problems);
    EXPECT_EQ(problems, c.problems);
    // With problems expected, the ports and indexes are left unchecked: the test asks nothing of
    // them then.
    if (c.problems.empty()) {
        EXPECT_EQ(runPorts, c.runPorts);
        EXPECT_EQ(entryOf, c.entryOf);
    }
}

// In the case with ports given in their own order, the file has ttyUSB2 at index 0 and ttyUSB1 at
// index 1. The given ports 1, 3, 2 therefore map to 1, -1, 0. A port matched under its other name
// keeps the name from the command line in the run. When two file lines mean one given port, the
// later line is the one refused, with a pointer to the earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, FleetPorts,
    ::testing::Values(
        MatchCase{"the_file_alone_names_the_ports", {"/dev/ttyUSB1", "/dev/ttyUSB2"}, {},
                  {"/dev/ttyUSB1", "/dev/ttyUSB2"}, {"/dev/ttyUSB1", "/dev/ttyUSB2"}, {0, 1}, {}},
        MatchCase{"the_file_alone_with_a_port_not_there", {"/dev/ttyUSB1", "/dev/ttyUSB9"}, {}, {"/dev/ttyUSB1"},
                  {}, {}, {"f.csv:3: the port /dev/ttyUSB9 does not exist"}},
        MatchCase{"the_file_alone_naming_one_device_twice", {"/dev/ttyUSB0", "/dev/serial/by-id/usb-A"}, {},
                  {"/dev/ttyUSB0", "/dev/serial/by-id/usb-A"}, {}, {},
                  {"f.csv:3: the port /dev/serial/by-id/usb-A is the device of line 2 under another name"}},
        MatchCase{"ports_given_in_their_order_some_not_in_the_file", {"/dev/ttyUSB2", "/dev/ttyUSB1"},
                  {"/dev/ttyUSB1", "/dev/ttyUSB3", "/dev/ttyUSB2"}, {}, {"/dev/ttyUSB1", "/dev/ttyUSB3", "/dev/ttyUSB2"},
                  {1, -1, 0}, {}},
        MatchCase{"a_port_given_under_its_other_name", {"/dev/serial/by-id/usb-A"}, {"/dev/ttyUSB0"}, {},
                  {"/dev/ttyUSB0"}, {0}, {}},
        MatchCase{"a_file_port_not_given", {"/dev/ttyUSB1", "/dev/ttyUSB7"}, {"/dev/ttyUSB1"}, {"/dev/ttyUSB7"}, {},
                  {}, {"f.csv:3: the port /dev/ttyUSB7 is not one of the ports given"}},
        MatchCase{"two_file_lines_for_one_port_given", {"/dev/ttyUSB0", "/dev/serial/by-id/usb-A"}, {"/dev/ttyUSB0"},
                  {}, {}, {}, {"f.csv:3: the port /dev/serial/by-id/usb-A is the device of line 2 under another name"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LearnedAddresses, survive_a_run_merge_with_what_another_run_kept_and_forget)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time apart. The further "state" level means that
    // two folders are missing at first, so Save has to create the whole path.
    const fs::path dir = fs::temp_directory_path() / ("orb-learned-" + std::to_string(::getpid())) / "state";
    // Clears what an earlier process with the same id may have left, or the first store would not
    // start empty.
    fs::remove_all(dir.parent_path());
    {
        TLearnedAddresses first(dir.string());  // the folder does not exist yet
        EXPECT_TRUE(first.Known().empty());
        first.Learn("/dev/serial/by-id/usb-A", "10.0.0.7");
        first.Learn("/dev/ttyS1", "10.0.0.8");
        std::string problem;
        // Stops the test here on failure, since all that follows reads the saved file.
        ASSERT_TRUE(first.Save(problem)) << problem;
    }
    // Reads the file now, before the other run saves, so what it holds in memory is out of date by
    // the time it saves itself.
    TLearnedAddresses second(dir.string());
    EXPECT_EQ(second.Known(), (TLearned{{"/dev/serial/by-id/usb-A", "10.0.0.7"}, {"/dev/ttyS1", "10.0.0.8"}}));
    {
        // Another run on another port, saved while the second one runs.
        TLearnedAddresses other(dir.string());
        other.Learn("/dev/ttyS2", "10.0.0.9");
        std::string problem;
        ASSERT_TRUE(other.Save(problem)) << problem;
    }
    // The file still has this port, because the other run read it and wrote it back. Save must
    // therefore apply the removal to what it merges in; erasing it from memory alone would let the
    // old address return.
    second.Forget("/dev/ttyS1");
    second.Learn("/dev/serial/by-id/usb-A", "10.0.0.17");
    std::string problem;
    ASSERT_TRUE(second.Save(problem)) << problem;
    // A new object reads the file again, so this checks what was saved and not what `second`
    // holds. The changed address wins over the one in the file, the forgotten port is gone, and
    // the other run's ttyS2 is kept.
    EXPECT_EQ(TLearnedAddresses(dir.string()).Known(),
              (TLearned{{"/dev/serial/by-id/usb-A", "10.0.0.17"}, {"/dev/ttyS2", "10.0.0.9"}}));
    fs::remove_all(dir.parent_path());
}

TEST(LearnedAddresses, a_damaged_file_loses_only_its_bad_lines_and_nothing_is_kept_without_a_folder)
{
    // Two of the six lines survive: the first in spite of its CRLF, and the last although no line
    // end follows it. The others fail in turn for a missing tab, an empty port, a multicast
    // address and an address of three numbers.
    EXPECT_EQ(ParseLearned("/dev/ttyS1\t10.0.0.8\r\ngarbage\n\t10.0.0.9\n/dev/ttyS2\t224.0.0.1\n/dev/ttyS3\t10.0.0\n"
                           "COM3\t10.0.0.10"),
              (TLearned{{"/dev/ttyS1", "10.0.0.8"}, {"COM3", "10.0.0.10"}}));
    // Without a folder there is nowhere to write. Learn is still accepted and Save reports
    // success, so a caller can use the store the same way in both cases.
    TLearnedAddresses none("");
    none.Learn("/dev/ttyS1", "10.0.0.8");
    std::string problem;
    EXPECT_TRUE(none.Save(problem));
    EXPECT_EQ(none.Path(), "");
}

}  // namespace
}  // namespace orb::flash
