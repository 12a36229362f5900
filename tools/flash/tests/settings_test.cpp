// The command line, row by row: what runs, what ends at once and with which
// status.
#include "tools/flash/FlashSettings.h"

#include <gtest/gtest.h>

namespace orb::flash {
namespace {

// Runs ParseCommandLine on argument lists and checks whether it yields settings for a run or an
// exit status with a text. Rows go through one shared set of checks, while Parse serves the tests
// that look into the settings themselves. Ports, addresses and the environment's password are
// handed in, so the expected values do not hang on the machine. In a Row, exitStatus counts only
// when runs is false, an empty says matches any output, and never defaults to a control character
// because an empty text would be found everywhere.
struct Row {
    const char* name;
    std::vector<const char*> args;
    const char* environmentPassword;
    int exitStatus;      // when the program ends at once
    bool runs;
    const char* says;    // in the output or the error text
    const char* never = "\x01";  // nowhere in them
};

class CommandLine : public ::testing::TestWithParam<Row> {};

TEST_P(CommandLine, parses)
{
    const Row& row = GetParam();
    std::vector<const char*> argv{"orbeline-flash"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // A port need not be in the list handed over here: the COM3 row runs although the list lacks
    // it. The --list-ports row expects these two names in this order, one to a line.
    const TParsed parsed = ParseCommandLine(int(argv.size()), argv.data(), row.environmentPassword,
                                            {"/dev/ttyS0", "/dev/ttyUSB0"}, {"192.168.1.10", "127.0.0.1"});
    EXPECT_EQ(parsed.run.has_value(), row.runs) << parsed.err;
    if (!row.runs) {
        EXPECT_EQ(parsed.exitStatus, row.exitStatus);
    }
    EXPECT_NE((parsed.out + parsed.err).find(row.says), std::string::npos) << parsed.out << parsed.err;
    EXPECT_EQ((parsed.out + parsed.err).find(row.never), std::string::npos) << parsed.out << parsed.err;
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLine,
    ::testing::Values(
        Row{"help_ends_with_0", {"--help"}, nullptr, 0, false, "--tftp-port"},
        Row{"help_hides_the_test_switch", {"--help"}, nullptr, 0, false, "Exit status", "time-scale"},
        Row{"version", {"--version"}, nullptr, 0, false, "orbeline-flash " ORB_VERSION " (Orbeline Update Tool "},
        Row{"list_ports_prints_the_window_s_list", {"--list-ports"}, nullptr, 0, false, "/dev/ttyS0\n/dev/ttyUSB0\n"},
        Row{"no_port_is_a_usage_error", {}, nullptr, 2, false, "no PORT and no --fleet given"},
        // Its ports are read before the run, with the file.
        Row{"a_fleet_file_alone_names_the_ports", {"--fleet", "line3.csv"}, nullptr, 0, true, "", "no PORT"},
        Row{"help_names_the_fleet_file_and_the_learned_addresses", {"--help"}, nullptr, 0, false,
            "kept in the user's state folder"},
        Row{"a_port_twice", {"/dev/ttyUSB0", "/dev/ttyUSB0"}, nullptr, 2, false, "given twice"},
        Row{"an_unknown_option", {"--speed", "9", "/dev/ttyUSB0"}, nullptr, 2, false, "--speed"},
        Row{"tftp_port_out_of_range", {"--tftp-port", "0", "/dev/ttyUSB0"}, nullptr, 2, false, "--tftp-port"},
        Row{"tftp_options_neither_described_nor_full", {"--tftp-options", "all", "/dev/ttyUSB0"}, nullptr, 2,
            false, "--tftp-options"},
        Row{"a_run", {"/dev/ttyUSB0"}, nullptr, 0, true, ""},
        // Not a Windows-style option on Windows either: a path from the root.
        Row{"a_value_beginning_with_a_slash", {"--log-dir", "/logs", "COM3"}, nullptr, 0, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The arguments are taken by value, so the program's name can go in front, in the place of
// argv[0], without changing the caller's list. A caller that reaches through run must pass
// arguments that lead to a run, since an empty optional must not be dereferenced.
TParsed Parse(std::vector<const char*> args, const char* environmentPassword,
              std::vector<std::string> addresses = {"192.168.1.10", "127.0.0.1"})
{
    args.insert(args.begin(), "orbeline-flash");
    return ParseCommandLine(int(args.size()), args.data(), environmentPassword, {}, addresses);
}

TEST(CommandLine, the_password_comes_from_the_option_then_the_environment_then_the_default)
{
    EXPECT_EQ(Parse({"--password", "given", "p"}, "env").run->password, "given");
    EXPECT_EQ(Parse({"p"}, "env").run->password, "env");
    EXPECT_EQ(Parse({"p"}, nullptr).run->password, "tovel");
    // The option counts by being given, not by its content: the empty value still wins over "env".
    EXPECT_EQ(Parse({"--password", "", "p"}, "env").run->password, "") << "an empty password is a password";
}

TEST(CommandLine, defaults_are_the_window_s)
{
    // The settings are copied out because the TParsed is a temporary that ends with this
    // statement; a reference into it would dangle.
    const TFlashSettings s = *Parse({"/dev/ttyUSB0", "/dev/ttyUSB1"}, nullptr).run;
    EXPECT_EQ(s.ports, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(s.address, "192.168.1.10") << "the first address of the window's list";
    EXPECT_EQ(s.user, "tovel");
    EXPECT_EQ(s.tftpPort, 69);
    EXPECT_EQ(s.imagesDir, ".");
    EXPECT_EQ(s.timeScale, 1u);
    EXPECT_EQ(s.tftpOptions, opDescribed);
    EXPECT_EQ(Parse({"--tftp-options", "full", "p"}, nullptr).run->tftpOptions, opFull);
    EXPECT_EQ(Parse({"--address", "10.1.1.1", "p"}, nullptr).run->address, "10.1.1.1");
    EXPECT_EQ(Parse({"p"}, nullptr, {}).exitStatus, 2) << "no address to offer";
}

TEST(CommandLine, an_address_given_empty_stays_empty_for_the_check_and_the_machine_s_are_kept)
{
    const TFlashSettings s = *Parse({"--address", "", "p"}, nullptr).run;
    EXPECT_EQ(s.address, "") << "not quietly the default";
    EXPECT_EQ(s.localAddresses, (std::vector<std::string>{"192.168.1.10", "127.0.0.1"}));
    EXPECT_FALSE(s.anyAddress);
    EXPECT_TRUE(Parse({"--any-address", "--address", "10.9.9.9", "p"}, nullptr).run->anyAddress);
}

}  // namespace
}  // namespace orb::flash
