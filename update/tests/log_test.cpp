// The run log: what a run leaves in it, and that a log that cannot be
// written never stops a run.
#include "platform/Sha256.h"
#include "update/RunLog.h"
#include "update/UpdateProcedure.h"
#include "update/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace orb::update;
using orb::update::test::TempFolder;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A device that answers each line on its console and fetches the images.
class LoggedRun : public TSerialSide, public TFrontEnd {
public:
    LoggedRun(TRunLog& log, TTransferLedger& ledger) : log_(log), ledger_(ledger) {}

    std::string Open(const std::string&) override { return {}; }
    void WriteLine(const std::string& bytes) override
    {
        if (bytes.find("system firmware load") == 0) {
            ledger_.Requested("1.dat", "127.0.0.1", 4001, 70000, PrintOf("1.dat", std::string(70000, '1')).sha256);
            ledger_.Completed("127.0.0.1", 4001, true);
            Print("Flash update succeeded.\r\n");
        } else if (bytes.find("firmware load") == 0 && bytes.find("2.dat") != std::string::npos) {
            ledger_.Requested("2.dat", "127.0.0.1", 4002, 33000);
            ledger_.Completed("127.0.0.1", 4002, true);
        } else {
            Print("ok " + std::to_string(bytes.size()) + "\r\n> ");
        }
    }
    std::int32_t OutputQueued() override { return 0; }
    void Close() override {}

    std::string PortName() override { return "/dev/ttyUSB0"; }
    std::string UserName() override { return "tovel"; }
    std::string Password() override { return "s3cret"; }
    std::string Address() override { return "127.0.0.1"; }
    bool SuccessSeen() override { return TranscriptHasSuccess(transcript_); }
    void StepBegun(int, const std::string&) override {}
    void Progress(int) override {}
    void Outcome(const TOutcome&) override {}

private:
    void Print(const std::string& text)
    {
        transcript_ += text;
        log_.Console(text);
    }

    TRunLog& log_;
    TTransferLedger& ledger_;
    std::string transcript_;
};

TEST(RunLog, a_run_leaves_its_inputs_lines_console_transfers_and_outcome_in_a_dated_file)
{
    TempFolder folder;
    auto log = TRunLog::Create(folder.path);
    ASSERT_TRUE(log->Writing()) << log->Problem();
    // In the system's own separator throughout: no "C:\...\logs/x.log".
    const std::string separator(1, char(std::filesystem::path::preferred_separator));
    const std::string logs = folder.path + separator + "logs" + separator;
    ASSERT_EQ(log->Path().rfind(logs, 0), 0u) << log->Path();
    EXPECT_TRUE(std::regex_match(log->Path().substr(logs.size()),
                                 std::regex("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.log")))
        << log->Path();
    TTransferLedger ledger;
    ledger.OnChange = [&](const TTransferRecord& r) { log->Transfer(r); };
    LoggedRun run(*log, ledger);
    TRunOptions options;
    options.sleep = [](std::uint32_t) {};
    options.imageFolder = folder.path;
    options.transfers = &ledger;
    options.log = log.get();
    EXPECT_EQ(RunUpdate(run, run, options).kind, TOutcomeKind::okComplete);

    // Written as the run went: readable before the log is closed.
    const std::string text = ReadFile(log->Path());
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    const std::string sha1 = orb::Sha256Hex(std::string(70000, '1')) + "\n";
    const std::string sha2 = orb::Sha256Hex(std::string(33000, '2')) + "\n";
    const std::string delivered1 = "tftp    1.dat to 127.0.0.1:4001, 70000 bytes: delivered, SHA-256 " + sha1;
    const char* expected[] = {
        "input   port /dev/ttyUSB0\n",
        "input   user name tovel\n",
        "input   password not logged\n",
        "input   local IP address 127.0.0.1\n",
        "input   images in " ,
        ": 1.dat 70000 bytes 2.dat 33000 bytes\n",
        // Known digests of the fixture's images: 70000 '1's and 33000 '2's.
        "image   at Start 1.dat 70000 bytes, SHA-256 ",
        sha1.c_str(),
        "image   at Start 2.dat 33000 bytes, SHA-256 ",
        sha2.c_str(),
        "sent    step 1/13 (log in: user name): tovel\n",
        "device  ok 6\n",
        "sent    step 2/13 (log in: password): ********\n",
        "sent    step 5/13 (load and flash 1.dat): system firmware load 127.0.0.1 1.dat\n",
        "tftp    1.dat to 127.0.0.1:4001, 70000 bytes: requested\n",
        delivered1.c_str(),
        "device  Flash update succeeded.\n",
        "device  > \n",  // an unfinished line goes out before the next entry
        "sent    step 7/13 (stop the start-up (Ctrl-C)): ^C\n",
        "tftp    2.dat to 127.0.0.1:4002, 33000 bytes: delivered\n",
        "outcome complete after step 13/13: Operation complete!\n",
    };
    std::size_t at = 0;
    for (const char* piece : expected) {
        const std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        at = found;
    }
    // Every entry carries its time.
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("Orbeline update run, ", 0), 0u);
    while (std::getline(lines, line))
        EXPECT_TRUE(std::regex_search(line, std::regex("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\w+ +"))) << line;
}

// A device that echoes every byte it gets, one byte per chunk, and answers
// the password line as an unknown command (it was logged in already).
class EchoingRun : public LoggedRun {
public:
    using LoggedRun::LoggedRun;
    TRunLog* log = nullptr;
    void WriteLine(const std::string& bytes) override
    {
        for (char c : bytes)
            log->Console(std::string(1, c));
        if (bytes == "s3cret\r")
            for (char c : std::string("\nUnknown command: s3cret\r\n> "))
                log->Console(std::string(1, c));
    }
    bool SuccessSeen() override { return true; }
};

TEST(RunLog, the_password_is_masked_in_the_console_text_also_when_it_comes_byte_by_byte)
{
    TempFolder folder;
    {
        auto log = TRunLog::AtPath(folder.path + "/run.log");
        TTransferLedger ledger;
        EchoingRun run(*log, ledger);
        run.log = log.get();
        TRunOptions options;
        options.sleep = [](std::uint32_t) {};
        options.imageFolder = folder.path;
        options.log = log.get();
        RunUpdate(run, run, options);
        // A text that begins like the password stays held back, never cut
        // into the file; what is left is written at the end.
        log->Console("s3cr");
        log->Note("the peer's error: s3cret");
        log->Console("et s3c");
    }
    const std::string text = ReadFile(folder.path + "/run.log");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("device  ********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("device  Unknown command: ********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("note    the peer's error: ********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("device  ******** s3c\n"), std::string::npos) << text;
}

TEST(RunLog, the_password_is_masked_where_a_long_console_line_is_split)
{
    TempFolder folder;
    {
        auto log = TRunLog::AtPath(folder.path + "/run.log");
        log->Inputs({"/dev/ttyUSB0", "tovel", "s3cret", "127.0.0.1"}, folder.path);
        // The log splits a line over 4096 bytes; the password straddles it.
        log->Console(std::string(4094, '.') + "s3c");
        log->Console("ret\n");
    }
    const std::string text = ReadFile(folder.path + "/run.log");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("********\n"), std::string::npos) << text;
}

TEST(RunLog, control_bytes_in_the_inputs_are_written_escaped)
{
    TempFolder folder;
    {
        auto log = TRunLog::AtPath(folder.path + "/run.log");
        log->Inputs({"/dev/ttyUSB0\x1B[2J", "tovel\rreset", "pw", "10.0.0.1\n"}, folder.path);
        log->Note("a request for \"1.dat\x07\" was refused");
    }
    const std::string text = ReadFile(folder.path + "/run.log");
    EXPECT_NE(text.find("input   port /dev/ttyUSB0\\x1B[2J\n"), std::string::npos) << text;
    EXPECT_NE(text.find("input   user name tovel\\x0Dreset\n"), std::string::npos) << text;
    EXPECT_NE(text.find("input   local IP address 10.0.0.1\\x0A\n"), std::string::npos) << text;
    EXPECT_NE(text.find("1.dat\\x07"), std::string::npos) << text;
    for (char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST(RunLog, two_logs_made_in_the_same_second_get_files_of_their_own)
{
    TempFolder folder;
    auto a = TRunLog::Create(folder.path, "/dev/ttyUSB0");
    auto b = TRunLog::Create(folder.path, "/dev/ttyUSB0");
    ASSERT_TRUE(a->Writing() && b->Writing());
    EXPECT_NE(a->Path(), b->Path());
    EXPECT_NE(a->Path().find("_ttyUSB0"), std::string::npos) << a->Path();
}

TEST(RunLog, a_folder_that_cannot_take_the_log_gives_no_log_and_the_run_goes_on)
{
    TempFolder folder;
    // Root writes into any folder: a file where the folder would be stops
    // it too.
    folder.Write("logs", "not a folder");
    auto log = TRunLog::Create(folder.path);
    EXPECT_FALSE(log->Writing());
#ifdef _WIN32
    // Windows finds no folder on the way to the file and says so in its
    // own words.
    EXPECT_EQ(log->Problem().rfind("Cannot write " + folder.path + "\\logs\\", 0), 0u) << log->Problem();
#else
    EXPECT_NE(log->Problem().find("Not a directory"), std::string::npos) << log->Problem();
#endif

    TTransferLedger ledger;
    LoggedRun run(*log, ledger);
    TRunOptions options;
    options.sleep = [](std::uint32_t) {};
    options.imageFolder = folder.path;
    options.log = log.get();
    EXPECT_EQ(RunUpdate(run, run, options).kind, TOutcomeKind::okComplete);
}

// File modes and a disk limit per process are POSIX's: a folder's read-only
// attribute on Windows does not keep files out, and it has no rlimit.
#ifndef _WIN32
// Created with these modes, not changed afterwards: a umask that lets the
// group and others read must not open a window on the log.
TEST(RunLog, the_log_and_its_folder_are_the_users_alone)
{
    TempFolder folder;
    const unsigned umask = orb::test::SetFileCreationMask(022);
    auto log = TRunLog::Create(folder.path);
    orb::test::SetFileCreationMask(umask);
    ASSERT_TRUE(log->Writing()) << log->Problem();
    EXPECT_EQ(orb::test::PermissionBits(folder.path + "/logs"), 0700);
    EXPECT_EQ(orb::test::PermissionBits(log->Path()), 0600);
}

TEST(RunLog, a_read_only_folder_gives_no_log)
{
    TempFolder folder;
    std::filesystem::permissions(folder.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                  std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    const auto check = [&] {
        auto log = TRunLog::Create(folder.path);
        return !log->Writing() && log->Problem() == "Cannot make the folder " + folder.path +
                                                       "/logs: Permission denied"
                   ? 0
                   : 1;
    };
    if (!orb::test::RunsAsRoot()) {
        EXPECT_EQ(check(), 0);
        return;
    }
    const int result = orb::test::AsNobody(check);
    if (result == 77)
        GTEST_SKIP() << "cannot drop privileges to nobody";
    EXPECT_EQ(result, 0);
}

TEST(RunLog, a_disk_that_fills_up_mid_run_stops_the_log_once_and_keeps_what_was_written)
{
    TempFolder folder;
    // In a child: the file size limit stands in for a full disk.
    const int result = orb::test::InChild([&] {
        auto log = TRunLog::AtPath(folder.path + "/run.log");
        int told = 0;
        std::string problem;
        log->OnProblem = [&](const std::string& p) {
            ++told;
            problem = p;
        };
        log->Note("before the limit");
        orb::test::LimitFileSize(4096);
        for (int i = 0; i < 200; ++i)
            log->Console(std::string(100, 'x') + "\n");
        log->Note("after the limit");
        const bool ok = told == 1 && !log->Writing() && problem.find("File too large") != std::string::npos &&
                        log->Problem() == problem;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    const std::string text = ReadFile(folder.path + "/run.log");
    EXPECT_NE(text.find("note    before the limit\n"), std::string::npos);
    EXPECT_EQ(text.find("after the limit"), std::string::npos);
    EXPECT_LE(text.size(), 4096u);
}
#endif

}  // namespace
