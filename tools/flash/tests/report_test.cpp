// The JSON report's texts, its file, and the checks made before a run on
// its path and on the number of ports.
#include "tools/flash/Preflight.h"
#include "tools/flash/Report.h"

#include "platform/tests/TestSystem.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace orb::flash {
namespace {

// Feeds hand-built settings and device reports to the report code and the checks that precede a
// run, and compares the results with exact texts. JsonReport's output is parsed back before its
// fields are compared, while the file tests work in a temporary Folder and read the result with
// ReadFile. Folder owns its directory: the constructor makes it and the destructor removes it with
// its contents, taking an error code so that a failed removal does not throw out of a destructor.
struct Folder {
    Folder() : path(orb::test::MakeTempFolder("orb-flash-report")) {}
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Binary mode keeps the bytes as they are on disk, so a line end translated on Windows would show
// in the comparison. A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Report, names_keep_their_utf8_and_other_bytes_become_latin1)
{
    // The literals are split before "ber" because b and e are hexadecimal digits, which the \x
    // escape would swallow. The lone byte DC becomes C3 9C, the UTF-8 form of the same Latin-1
    // letter; C0 AF, an overlong slash, becomes two separate letters.
    const struct {
        const char* name;
        std::string port;
        std::string shown;
    } rows[] = {
        {"ascii", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"utf-8 kept as it is", "/dev/serial/by-id/\xC3\x9C" "ber", "/dev/serial/by-id/\xC3\x9C" "ber"},
        {"three- and four-byte letters", "\xE2\x82\xAC\xF0\x9F\x94\x8C", "\xE2\x82\xAC\xF0\x9F\x94\x8C"},
        {"a lone Latin-1 byte", "/tmp/\xDC" "ber", "/tmp/\xC3\x9C" "ber"},
        {"a cut sequence", "a\xC3", "a\xC3\x83"},
        {"an overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
    };
    for (const auto& row : rows) {
        TFlashSettings settings;
        TDeviceReport device;
        device.port = row.port;
        // The suffix puts a full stop after the cut sequence, so C3 is tried both at the end of a
        // text and before a byte that cannot continue it.
        device.logFile = row.port + ".log";
        const auto report = nlohmann::json::parse(JsonReport(settings, {device}, {}, 1));
        EXPECT_EQ(report["devices"][0]["port"], row.shown) << row.name;
        EXPECT_EQ(report["devices"][0]["log"], row.shown + ".log") << row.name;
    }
}

TEST(Report, the_password_is_masked_in_every_text)
{
    TFlashSettings settings;
    settings.password = "s3cret";
    TDeviceReport device;
    device.port = "/dev/ttyUSB0";
    device.outcome = "failed";
    device.reason = "Unknown command: s3cret";
    device.transfers.push_back({"1.dat", "10.0.0.2:1234", 0, true, false, "the peer sent \"s3cret\"", "", 0, 1, {}});
    const std::string text =
        JsonReport(settings, {device}, {{"s3cret.dat", "10.0.0.3:9", "stray", {}}}, 2, {"error: s3cret"});
    // The raw text is searched, so a password in a field not compared below is found too. The mask
    // has eight stars for a six-letter password and so does not show its length.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    const auto report = nlohmann::json::parse(text);
    EXPECT_EQ(report["devices"][0]["reason"], "Unknown command: ********");
    EXPECT_EQ(report["errors"][0], "error: ********");
}

TEST(Report, a_report_path_is_checked_before_the_run_with_the_system_reason)
{
    Folder folder;
    fs::create_directory(folder.path / "sub");
    const struct {
        const char* name;
        std::string path;
        std::string problem;  // empty: fine
    } rows[] = {
        {"none asked for", "", ""},
        {"standard output", "-", ""},
        {"a new file", (folder.path / "r.json").string(), ""},
        {"a folder", (folder.path / "sub").string(),
         "The report " + (folder.path / "sub").string() + " cannot be written: it is a folder."},
        {"a missing folder", (folder.path / "no/r.json").string(),
         "The report " + (folder.path / "no/r.json").string() + " cannot be written: No such file or directory."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CheckReportPath(row.path), row.problem) << row.name;
        EXPECT_EQ(fs::directory_iterator(folder.path)->path(), folder.path / "sub") << "the probe is left behind";
    }
}

TEST(Report, a_report_is_written_whole_over_the_old_one_or_not_at_all)
{
    Folder folder;
    const fs::path path = folder.path / "r.json";
    std::ofstream(path) << "old";
    std::string problem;
    ASSERT_TRUE(WriteReportFile(path.string(), "new\n", problem)) << problem;
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    EXPECT_FALSE(WriteReportFile((folder.path / "gone" / "r.json").string(), "x", problem));
#ifdef _WIN32
    // The system's words, which differ between Windows and wine.
    EXPECT_FALSE(problem.empty());
#else
    EXPECT_EQ(problem, "No such file or directory");
#endif
    // A folder in the way: the temporary file is written, the rename fails,
    // and nothing is left behind.
    fs::create_directory(folder.path / "d");
    fs::create_directory(folder.path / "d" / "x");
    // With a file inside, the folder cannot be cleared away as an empty one could, so the rename
    // has to fail.
    std::ofstream(folder.path / "d" / "x" / "keep");
    EXPECT_FALSE(WriteReportFile((folder.path / "d" / "x").string(), "x", problem));
    EXPECT_NE(problem, "");
    EXPECT_FALSE(fs::exists(folder.path / "d" / "x.tmp"));
}

#ifndef _WIN32
// Created so, not changed afterwards, whatever mode the report it replaces
// had: it names the devices' addresses and their logs.
TEST(Report, a_report_is_the_users_alone)
{
    Folder folder;
    const fs::path path = folder.path / "r.json";
    std::ofstream(path) << "old";
    fs::permissions(path, fs::perms(0644));
    // An existing file keeps its mode when it is opened for writing, so reusing this leftover as
    // it is would give the report 0644.
    std::ofstream(path.string() + ".tmp") << "left by a crash";
    fs::permissions(path.string() + ".tmp", fs::perms(0644));
    const unsigned umask = orb::test::SetFileCreationMask(022);
    std::string problem;
    const bool written = WriteReportFile(path.string(), "new\n", problem);
    // The mask belongs to the whole process, so it is put back before ASSERT_TRUE, which leaves
    // the test on failure and would hand 022 on to later tests.
    orb::test::SetFileCreationMask(umask);
    ASSERT_TRUE(written) << problem;
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(orb::test::PermissionBits(path.string()), 0600);
}
#endif

// The need is five files for each port and 32 besides. The number offered is what fits, rounded
// down: (1024 - 32) / 5 gives 198. A limit of 16 is below the 32 alone, and the text then says 0,
// not a negative number.
TEST(PortCount, more_ports_than_the_process_can_hold_files_for_are_refused)
{
    EXPECT_EQ(CheckPortCount(1, 1024), "");
    EXPECT_EQ(CheckPortCount(198, 1024), "") << "198 * 5 + 32 = 1022";
    EXPECT_EQ(CheckPortCount(199, 1024),
              "199 ports need about 1027 open files, and this process may hold 1024: give at most 198 ports at "
              "once, or raise the limit (ulimit -n).");
    EXPECT_EQ(CheckPortCount(1000, 16),
              "1000 ports need about 5032 open files, and this process may hold 16: give at most 0 ports at once, "
              "or raise the limit (ulimit -n).");
}

}  // namespace
}  // namespace orb::flash
