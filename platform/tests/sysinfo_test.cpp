/*
 * Checks which serial ports and local addresses are offered to the user, and how the build date
 * becomes a caption. The rules are tested on literal rows, while the port listing walks a small
 * imitation of the sysfs tty tree that a fixture builds and removes for each test. A few tests ask
 * the real machine instead; they compare with a list given in the environment or check just the
 * form of the answer, because the values differ from host to host.
 */
#include "platform/SysInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace orb;
namespace fs = std::filesystem;

namespace {

// ---- serial port key rule -------------------------------------------------

struct PortNameRow {
    const char* what;
    std::vector<TRegistryValue> values;
    // Compared element by element, so the order of enumeration must be kept as well.
    std::vector<std::string> listed;
};

class PortNameRule : public ::testing::TestWithParam<PortNameRow> {};

TEST_P(PortNameRule, lists_exactly_the_names_whose_fourth_character_is_1_to_9)
{
    EXPECT_EQ(FilterSerialPortNames(GetParam().values), GetParam().listed);
}

// Holds no string: it stands for a registry value whose data is of another type.
const std::optional<std::string> kNotText;

// The character at index 3 decides alone. COM256 passes by its 2 and ABC7xyz by its 7, while COM05
// fails on the 0 although a 5 follows. Shorter data has no such character and must be refused
// without reading past its end.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortNameRule,
    ::testing::Values(
        PortNameRow{"one_and_two_digit_ports_in_enumeration_order",
                    {{"\\Device\\Serial1", "COM12"}, {"\\Device\\Serial0", "COM1"}},
                    {"COM12", "COM1"}},
        PortNameRow{"only_the_fourth_character_counts",
                    {{"a", "COM256"}, {"b", "COM9"}, {"c", "COM10"}},
                    {"COM256", "COM9", "COM10"}},
        PortNameRow{"zero_is_not_a_port", {{"a", "COM0"}, {"b", "COM05"}}, {}},
        PortNameRow{"three_characters_or_fewer_are_not_ports",
                    {{"a", "COM"}, {"b", "CO"}, {"c", ""}},
                    {}},
        PortNameRow{"a_letter_or_a_sign_in_fourth_place_is_not_a_port",
                    {{"a", "COMx"}, {"b", "COM-1"}, {"c", "COM+1"}, {"d", "COM 1"}},
                    {}},
        PortNameRow{"the_whole_data_is_listed_whatever_its_prefix",
                    {{"a", "ABC7xyz"}, {"b", "USB3"}, {"c", "USB"}},
                    {"ABC7xyz", "USB3"}},
        PortNameRow{"a_value_that_is_not_text_is_skipped_and_the_rest_kept",
                    {{"a", "COM3"}, {"b", kNotText}, {"c", "COM4"}},
                    {"COM3", "COM4"}},
        PortNameRow{"no_values_give_an_empty_list", {}, {}}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- sysfs tty listing ------------------------------------------------------

class SysfsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/sysinfo-tty-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The tty folder is not made here; it appears with the first AddTty, which lets a test
        // begin with a missing root.
        fs::create_directories(root_ / "devices");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A tty entry; with a device link when `device`, with a `type` file of
    // the given content when `type` is set.
    void AddTty(const std::string& name, bool device, const char* type = nullptr)
    {
        const fs::path entry = root_ / "tty" / name;
        fs::create_directories(entry);
        // The link's target lies beside the tty folder and not in it, so the listing does not meet
        // it as an entry of its own.
        if (device) {
            fs::create_directories(root_ / "devices" / name);
            fs::create_directory_symlink(root_ / "devices" / name, entry / "device");
        }
        // A null type leaves the file out altogether, which is a different case from a file that
        // cannot be read.
        if (type)
            std::ofstream(entry / "type") << type;
    }

    fs::path Tty() const { return root_ / "tty"; }

    fs::path root_;
};

// Natural order compares runs of digits as numbers, so ttyS2 comes before ttyS10; plain text order
// would swap them. The entries are added in another order, so the result does not lean on creation
// order.
TEST_F(SysfsFixture, lists_devices_in_natural_order_and_leaves_out_unanswered_uarts)
{
    AddTty("ttyS10", true, "4\n");
    AddTty("ttyS2", true, "4\n");
    AddTty("ttyS3", true, "0\n");  // no UART behind it
    AddTty("ttyUSB0", true);       // USB adapters have no type
    AddTty("ttyACM1", true);
    AddTty("tty0", false);         // virtual terminal
    AddTty("console", false);
    EXPECT_EQ(ListSerialPorts(Tty()),
              (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyS2", "/dev/ttyS10",
                                        "/dev/ttyUSB0"}));
}

TEST_F(SysfsFixture, an_entry_whose_type_cannot_be_read_is_left_out)
{
    AddTty("ttyS0", true, "4\n");
    AddTty("ttyS1", true, "garbage");
    AddTty("ttyS2", true);
    // A directory where the file should be makes the type present but unreadable. That differs
    // from ttyUSB0 in the test above, which has no type at all and is listed.
    fs::create_directory(Tty() / "ttyS2" / "type");  // reading it fails
    EXPECT_EQ(ListSerialPorts(Tty()), std::vector<std::string>{"/dev/ttyS0"});
}

TEST_F(SysfsFixture, a_dangling_device_link_still_counts_as_a_device)
{
    // No link from AddTty here, because the next line puts its own in the same place.
    AddTty("ttyS4", false, "4\n");
    // The target is never created. A check that follows the link would find nothing, so the link
    // itself has to be what counts.
    fs::create_directory_symlink(root_ / "gone", Tty() / "ttyS4" / "device");
    EXPECT_EQ(ListSerialPorts(Tty()), std::vector<std::string>{"/dev/ttyS4"});
}

TEST_F(SysfsFixture, a_missing_or_empty_root_gives_an_empty_list)
{
    // The first root does not exist and the second exists without entries; neither may throw.
    EXPECT_TRUE(ListSerialPorts(root_ / "nowhere").empty());
    fs::create_directories(Tty());
    EXPECT_TRUE(ListSerialPorts(Tty()).empty());
}

TEST_F(SysfsFixture, every_listed_port_is_the_device_node_of_its_entry)
{
    AddTty("ttyS0", true, "4\n");
    AddTty("ttyUSB3", true);
    AddTty("ttyAMA1", true, "4\n");
    const std::vector<std::string> ports = ListSerialPorts(Tty());
    // Stops here on a wrong count, since the loop below would pass on an empty list without
    // checking anything.
    ASSERT_EQ(ports.size(), 3u);
    for (const std::string& port : ports) {
        EXPECT_EQ(port.rfind("/dev/", 0), 0u) << port;
        // Goes back from the result to its source: /dev/ttyS0 gives ttyS0, whose entry must hold a
        // device link.
        EXPECT_TRUE(fs::exists(Tty() / fs::path(port).filename() / "device")) << port;
    }
}

// On a machine whose ports are known (the virtual machine rig of
// serial/tests/vm: two UARTs answer, ttyS2 and ttyS3 are registered without
// one, an FTDI adapter is plugged), the list is exactly those ports.
TEST(SerialPortList, a_machine_with_known_ports_lists_exactly_them)
{
    const char* expected = getenv("ORB_EXPECTED_SERIAL_PORTS");
    if (!expected)
        GTEST_SKIP() << "needs ORB_EXPECTED_SERIAL_PORTS (set by the virtual machine rig)";
    std::vector<std::string> ports;
    // The variable holds full device paths parted by white space, in the order in which they must
    // be listed.
    std::istringstream words(expected);
    for (std::string w; words >> w;)
        ports.push_back(w);
    EXPECT_EQ(ListSerialPorts(), ports);
}

// ---- local addresses --------------------------------------------------------

TEST(LocalAddressRule, keeps_interfaces_that_are_up_in_order_then_loopback_last)
{
    const std::vector<TInterfaceAddress> interfaces = {
        {true, true, "127.0.0.1"},       // lo comes first on Linux
        {true, false, "192.168.1.20"},
        {false, false, "10.0.0.5"},      // down
        {true, false, "10.1.2.3"},
        {true, true, "127.0.0.2"},       // another loopback address
        {true, false, "192.168.1.20"},   // same address on a second interface
    };
    EXPECT_EQ(SelectLocalAddresses(interfaces),
              (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "127.0.0.1"}));
}

TEST(LocalAddressRule, a_host_without_interfaces_still_offers_loopback)
{
    EXPECT_EQ(SelectLocalAddresses({}), std::vector<std::string>{"127.0.0.1"});
    // Here the address is not flagged as loopback, yet it must not appear twice.
    EXPECT_EQ(SelectLocalAddresses({{true, false, "127.0.0.1"}}),
              std::vector<std::string>{"127.0.0.1"});
}

TEST(LocalAddresses, this_host_lists_dotted_quads_each_once_with_loopback_last)
{
    const std::vector<std::string> addresses = ListLocalAddresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.back(), "127.0.0.1");
    // Checks the form alone: one to three digits in each part, with no upper limit of 255.
    const std::regex quad(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
    // Each address is compared with those before it, which covers every pair once.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_TRUE(std::regex_match(addresses[i], quad)) << addresses[i];
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(addresses[i], addresses[j]);
    }
}

// ---- caption ----------------------------------------------------------------

struct CaptionRow {
    const char* what;
    // Has the layout of the compiler's __DATE__: month name, day padded with a blank, four-digit
    // year.
    const char* stamp;
    const char* caption;
};

class BuildCaption : public ::testing::TestWithParam<CaptionRow> {};

TEST_P(BuildCaption, gives_year_month_and_day_in_two_digits)
{
    char buffer[kBuildCaptionBufferSize];
    // Filling the buffer first makes a missing terminator or an unwritten position show up as # in
    // the comparison.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    FormatBuildCaptionFromStamp(GetParam().stamp, buffer);
    EXPECT_STREQ(buffer, GetParam().caption);
}

// The digits are year, month, day. "Jan  5 2011" gives 11, 01 and 05, the blank counting as zero.
// The month is matched with its case, so "jun" gives month 00. A stamp that ends after "Jun" still
// gives month 06, with zeros for the parts it lacks.
INSTANTIATE_TEST_SUITE_P(
    Rows, BuildCaption,
    ::testing::Values(CaptionRow{"two_digit_day", "Jun 23 2010", "Orbeline Update Tool 100623"},
                      CaptionRow{"single_digit_day_after_a_blank", "Jan  5 2011",
                                 "Orbeline Update Tool 110105"},
                      CaptionRow{"last_month_of_a_new_century", "Dec 31 2100",
                                 "Orbeline Update Tool 001231"},
                      CaptionRow{"month_compared_with_its_case", "jun 23 2010",
                                 "Orbeline Update Tool 100023"},
                      CaptionRow{"short_stamp_gives_zeros", "Jun", "Orbeline Update Tool 000600"}),
    [](const auto& info) { return std::string(info.param.what); });

// The fixed text with its last blank is 21 characters, the date adds 6 and the terminator 1, which
// makes 28. The date changes with the build, so any six digits are accepted.
TEST(BuildCaption, this_build_has_a_caption_of_28_bytes)
{
    char buffer[kBuildCaptionBufferSize];
    FormatBuildCaption(buffer);
    EXPECT_TRUE(std::regex_match(buffer, std::regex(R"(Orbeline Update Tool \d{6})"))) << buffer;
}

}  // namespace
