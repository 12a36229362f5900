// The checks before the first line, and the reasons a port does not open.
#include "update/Preflight.h"
#include "update/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace orb::update;
using orb::update::test::TempFolder;

namespace {

// Pins down what is checked before a run may send its first line, mostly with tables whose rows
// each alter one accepted starting point. CheckInputs, CheckImages and AddressNotOnThisPc return
// an empty string to accept and a sentence for the user to refuse, so the tests compare text and a
// change of wording shows up here. PortOpenFailure builds its sentence from an access result that
// the test fills in by hand. The image tests start from a new TempFolder, whose two files are
// acceptable as written.
TEST(Preflight, the_images_are_the_ones_the_address_lines_name)
{
    EXPECT_EQ(ImageNames(), (std::vector<std::string>{"1.dat", "2.dat"}));
}

TEST(Preflight, an_address_is_four_numbers_to_255_with_dots_and_nothing_else)
{
    const struct {
        const char* text;
        bool good;
    } rows[] = {
        {"192.168.1.10", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"127.0.0.1", true},
        {"", false}, {"256.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false},
        {"1.2.3.", false}, {".1.2.3", false}, {"1..2.3", false}, {"010.1.1.1", false},
        {" 1.2.3.4", false}, {"1.2.3.4 ", false}, {"+1.2.3.4", false}, {"1.2.3.4/24", false},
        {"host.local", false}, {"1.2.3.1000", false}, {"::1", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsIPv4DottedQuad(row.text), row.good) << '"' << row.text << '"';
}

// The limits are tested on both sides: 126 bytes pass and 127 do not. Where an input breaks two
// rules, the rows fix which one is reported: 200 letters and a carriage return are refused for the
// control character at byte 201, not for the length.
TEST(Preflight, inputs_that_do_not_fit_or_make_no_sense_are_refused_with_their_reason)
{
    const TRunInputs good{"/dev/ttyUSB0", "tovel", "tovel", "192.168.1.10"};
    const struct {
        const char* name;
        std::function<void(TRunInputs&)> change;
        const char* reason;  // empty: accepted
    } rows[] = {
        {"all good", [](TRunInputs&) {}, ""},
        {"empty user name and password", [](TRunInputs& i) { i.user = i.password = ""; }, ""},
        {"no port", [](TRunInputs& i) { i.port = ""; }, "No serial port is given"},
        {"user name of 126", [](TRunInputs& i) { i.user = std::string(126, 'u'); }, ""},
        {"user name of 127", [](TRunInputs& i) { i.user = std::string(127, 'u'); },
         "The user name has 127 bytes; at most 126 fit in a command line."},
        // Bytes on the wire, not characters: 100 two-byte letters.
        {"user name of 100 letters in 200 bytes",
         [](TRunInputs& i) {
             // The accepted inputs already hold "tovel"; without clearing it the name would have
             // 205 bytes and not the 200 that the reason states.
             i.user.clear();
             for (int n = 0; n < 100; ++n)
                 i.user += "\xC3\x9C";
         },
         "The user name has 200 bytes; at most 126 fit in a command line."},
        {"password of 127", [](TRunInputs& i) { i.password = std::string(127, 'p'); },
         "The password has 127 bytes; at most 126"},
        {"address of 100", [](TRunInputs& i) { i.address = std::string(100, '9'); },
         "The local IP address has 100 bytes; at most 99"},
        {"address not IPv4", [](TRunInputs& i) { i.address = "my-pc"; },
         "The local IP address \"my-pc\" is not an IPv4 address"},
        // A line end inside one input would send two console commands.
        {"user name with a carriage return", [](TRunInputs& i) { i.user = "tovel\rreset"; },
         "The user name holds a control character (0x0D at byte 6 of 11), which would split or change its "
         "command line."},
        {"password with a line feed", [](TRunInputs& i) { i.password = "se\ncret"; },
         "The password holds a control character (0x0A at byte 3 of 7)"},
        {"password with a zero byte", [](TRunInputs& i) { i.password = std::string("a\0b", 3); },
         "The password holds a control character (0x00 at byte 2 of 3)"},
        {"password with Ctrl-C", [](TRunInputs& i) { i.password = "\x03"; },
         "The password holds a control character (0x03 at byte 1 of 1)"},
        {"user name with DEL", [](TRunInputs& i) { i.user = "tov\x7F"; },
         "The user name holds a control character (0x7F at byte 4 of 4)"},
        {"user name with a tab", [](TRunInputs& i) { i.user = "a\tb"; },
         "The user name holds a control character (0x09 at byte 2 of 3)"},
        {"address with a carriage return", [](TRunInputs& i) { i.address = "10.0.0.1\rreset"; },
         "The local IP address holds a control character (0x0D at byte 9 of 14)"},
        {"a long input with a control character names the character first",
         [](TRunInputs& i) { i.password = std::string(200, 'p') + "\r"; },
         "The password holds a control character (0x0D at byte 201 of 201)"},
        {"user name with a letter beyond ASCII", [](TRunInputs& i) { i.user = "J\xC3\xBCrgen"; }, ""},
        {"empty address", [](TRunInputs& i) { i.address = ""; }, "No local IP address is given"},
        {"address 0.0.0.0", [](TRunInputs& i) { i.address = "0.0.0.0"; },
         "The local IP address 0.0.0.0 names no single machine"},
        {"address 0.1.2.3", [](TRunInputs& i) { i.address = "0.1.2.3"; },
         "The local IP address 0.1.2.3 names no single machine"},
        {"broadcast address", [](TRunInputs& i) { i.address = "255.255.255.255"; },
         "The local IP address 255.255.255.255 names no single machine"},
        {"multicast address", [](TRunInputs& i) { i.address = "224.0.0.1"; },
         "The local IP address 224.0.0.1 names no single machine"},
        {"reserved address", [](TRunInputs& i) { i.address = "240.0.0.1"; },
         "The local IP address 240.0.0.1 names no single machine"},
        {"loopback address", [](TRunInputs& i) { i.address = "127.0.0.1"; }, ""},
        {"last unicast block", [](TRunInputs& i) { i.address = "223.255.255.254"; }, ""},
    };
    for (const auto& row : rows) {
        // Each row changes a copy of its own, so one row's bad input cannot cause the refusal the
        // next row expects.
        TRunInputs inputs = good;
        row.change(inputs);
        const std::string reason = CheckInputs(inputs);
        // An accepted row needs an exact comparison, because each string begins with the empty
        // string and a prefix test would pass for any refusal. The other rows compare only the
        // start, so they may leave out the end of a long sentence.
        if (*row.reason == '\0')
            EXPECT_EQ(reason, "") << row.name;
        else
            EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << row.name << ": " << reason;
    }
}

TEST(Preflight, the_password_never_appears_in_a_reason)
{
    // The two passwords are refused on different grounds, 127 bytes for the length and "hunter\r2"
    // for the carriage return at byte 7, so both sentences are searched for the password.
    for (const std::string& password : {std::string(127, 'p'), std::string("hunter\r2")}) {
        const std::string reason = CheckInputs({"/dev/ttyUSB0", "tovel", password, "192.168.1.10"});
        // An empty reason would pass the search below without showing anything, so the refusal
        // itself is checked first.
        EXPECT_NE(reason, "");
        EXPECT_EQ(reason.find(password), std::string::npos) << reason;
    }
}

TEST(Preflight, an_address_that_is_not_this_pcs_is_named_with_the_pcs_own)
{
    const std::vector<std::string> local{"192.168.1.10", "127.0.0.1"};
    EXPECT_EQ(AddressNotOnThisPc("192.168.1.10", local), "");
    EXPECT_EQ(AddressNotOnThisPc("127.0.0.1", local), "");
    // The sentence lists the PC's addresses in the order given, so the user can pick one that
    // would work.
    EXPECT_EQ(AddressNotOnThisPc("192.168.1.11", local),
              "The local IP address 192.168.1.11 is not one of this PC's (192.168.1.10, 127.0.0.1): the device "
              "would fetch the images from a machine that does not serve them, and the run would fail after "
              "the whole wait.");
    // With no local address at all the list in the sentence reads "(none found)" and not an empty
    // pair of brackets.
    EXPECT_NE(AddressNotOnThisPc("10.0.0.1", {}).find("(none found)"), std::string::npos);
}

TEST(Preflight, both_images_must_be_regular_files_with_content)
{
    const struct {
        const char* name;
        // Runs on a folder that already holds both good images, so a row only has to spoil one of
        // them.
        std::function<void(const TempFolder&)> change;
        std::string reason;  // %s: the folder; empty: accepted
    } rows[] = {
        {"both there", [](const TempFolder&) {}, ""},
        {"1.dat missing", [](const TempFolder& f) { std::filesystem::remove(f.path + "/1.dat"); },
         "The image file \"1.dat\" is not in %s."},
        {"2.dat empty", [](const TempFolder& f) { f.Write("2.dat", ""); },
         "The image file \"2.dat\" in %s is empty."},
        {"2.dat a folder",
         [](const TempFolder& f) {
             // The image has to go first: create_directory cannot make a folder where a regular
             // file has the name.
             std::filesystem::remove(f.path + "/2.dat");
             std::filesystem::create_directory(f.path + "/2.dat");
         },
         "The image file \"2.dat\" in %s is not a regular file."},
    };
    for (const auto& row : rows) {
        // A new folder for each row, since a change removes or empties an image that the next row
        // needs intact.
        TempFolder folder;
        row.change(folder);
        std::string expected = row.reason;
        // The folder's name is known only once the row runs, so the table holds %s in its place.
        // The accepted row has no %s and stays empty.
        if (const auto at = expected.find("%s"); at != std::string::npos)
            expected.replace(at, 2, folder.path);
        EXPECT_EQ(CheckImages(folder.path), expected) << row.name;
    }
}

// File modes are POSIX's: on Windows they only set the read-only attribute,
// which keeps no reader out.
#ifndef _WIN32
TEST(Preflight, an_image_the_user_may_not_read_is_refused)
{
    TempFolder folder;
    // perms::none replaces the mode and so takes the read right from the owner too, which is what
    // stops an ordinary user who runs the test.
    std::filesystem::permissions(folder.path + "/1.dat", std::filesystem::perms::none);
    if (!orb::test::RunsAsRoot()) {
        EXPECT_EQ(CheckImages(folder.path), "The image file \"1.dat\" in " + folder.path +
                                                " cannot be read: Permission denied.");
        return;
    }
    // Root reads anything: the check runs as nobody.
    std::filesystem::permissions(folder.path, std::filesystem::perms::all);
    // The check hands its result back as a number, 0 for the expected sentence and 1 for any
    // other, and the text itself does not reach the test.
    const int result = orb::test::AsNobody([&] {
        return CheckImages(folder.path) ==
                       "The image file \"1.dat\" in " + folder.path + " cannot be read: Permission denied."
                   ? 0
                   : 1;
    });
    // 77 is distinct from the check's own 0 and 1, so a system where the user cannot be switched
    // skips the test and does not fail it.
    if (result == 77)
        GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0);
}
#endif

// The sentence is made of the port name as typed, the system's reason and the hint if there is
// one. A blank at either end of the name is hard to see in the message, so it is pointed out in
// words.
TEST(Preflight, a_port_that_does_not_open_is_named_with_the_system_reason_and_a_hint)
{
    using K = orb::TPortAccessKind;
    const struct {
        const char* name;
        std::string port;
        // Holds the kind, the system's reason and a hint, in this order. The rows for a port in
        // use and for something that is no serial port leave the reason empty, and the sentence
        // then takes its wording from the kind.
        orb::TPortAccess access;
        std::string text;
    } rows[] = {
        {"missing", "/dev/ttyUSB0", {K::pkMissing, "No such file or directory", ""},
         "Cannot open /dev/ttyUSB0: No such file or directory."},
        {"trailing blank", "/dev/ttyUSB0 ", {K::pkMissing, "No such file or directory", ""},
         "Cannot open /dev/ttyUSB0 : No such file or directory. The name ends with a blank."},
        {"leading blank", " /dev/ttyUSB0", {K::pkMissing, "No such file or directory", ""},
         "Cannot open  /dev/ttyUSB0: No such file or directory. The name begins with a blank."},
        {"no permission", "/dev/ttyUSB0", {K::pkDenied, "Permission denied", "Add your user to the dialout group."},
         "Cannot open /dev/ttyUSB0: Permission denied. Add your user to the dialout group."},
        {"in use", "/dev/ttyS0", {K::pkInUse, "", ""}, "Cannot open /dev/ttyS0: it is in use by another program."},
        {"not a serial port", "/tmp/x", {K::pkNotSerial, "", ""}, "Cannot open /tmp/x: it is not a serial port."},
        {"another reason", "/dev/ttyUSB0", {K::pkOther, "Input/output error", ""},
         "Cannot open /dev/ttyUSB0: Input/output error."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PortOpenFailure(row.port, row.access), row.text) << row.name;
}

}  // namespace
