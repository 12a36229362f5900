// The PC side of a run beneath both front ends, on a scripted port.
#include "platform/Thread.h"
#include "platform/tests/TestSystem.h"
#include "serial/Comm.h"
#include "station/ConsoleIntake.h"
#include "station/DeviceLine.h"
#include "station/RunRecords.h"
#include "station/RunSession.h"
#include "station/RunWorker.h"
#include "station/ScreenTie.h"
#include "station/ServingRule.h"
#include "station/StationSession.h"
#include "station/Texts.h"
#include "station/tests/FakePort.h"
#include "testsupport/FreeUdpPort.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/ImagePrint.h"
#include "update/RunLog.h"
#include "update/UpdateScript.h"
#include "update/tests/ExpectedScript.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace orb::station;

class Station : public ::testing::Test {
protected:
    void SetUp() override { orb::ui::BindToCurrentThread(); }
    void TearDown() override
    {
        comm.Close();
        orb::ui::Shutdown();
    }

    FakePort api;
    TComm comm{nullptr, api};
};

struct Folder {
    Folder() : path(orb::test::MakeTempFolder("orb-station")) {}
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

// A device that is there and is no serial port.
#ifdef _WIN32
const std::string kNullDevice = "NUL";
#else
const std::string kNullDevice = "/dev/null";
#endif

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- the device line ------------------------------------------------------------

TEST_F(Station, the_line_opens_at_the_device_settings_then_raises_rts_then_dtr_and_writes_at_once)
{
    SetDeviceLineSettings(comm);
    TOwnedPort port(comm);
    TDeviceLine line(port);
    ASSERT_EQ(line.Open("/dev/ttyUSB0"), "");
    line.WriteLine("tovel\r");
    const std::vector<std::string> journal = api.Journal();
    const std::vector<std::string> expected = {"open /dev/ttyUSB0", "dcb 115200 8 0 0", "escape 3", "escape 5",
                                               "write 6"};
    ASSERT_GE(journal.size(), expected.size());
    // The settings may be applied more than once while opening; the order
    // of the rest is the procedure's promise.
    std::vector<std::string> seen;
    for (const std::string& entry : journal)
        if (seen.empty() || seen.back() != entry)
            seen.push_back(entry);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(api.Written(), "tovel\r");
    EXPECT_EQ(line.OutputQueued(), 0);
    line.Close();
    EXPECT_FALSE(comm.Enabled());
}

TEST_F(Station, a_port_that_does_not_open_is_named_with_the_reason_and_no_line_is_raised)
{
    const struct {
        const char* name;
        int openErrno;
        std::string text;
        orb::DWORD openError;
    } rows[] = {
#ifdef _WIN32
        // Windows reads the system's code, not errno: a port held elsewhere
        // refuses access, and no right is needed to open one. Its own words
        // for a missing port are wine's or Windows', so the text is compared
        // up to them.
        {"missing", ENOENT, "Cannot open /nonexistent/ttyUSB0: no such port (", orb::ERROR_FILE_NOT_FOUND},
        {"in use", EBUSY,
         "Cannot open /nonexistent/ttyUSB0: it is in use by another program. Close the other program that has it "
         "open (a terminal, another flasher).",
         orb::ERROR_ACCESS_DENIED},
#else
        {"missing", ENOENT, "Cannot open /nonexistent/ttyUSB0: No such file or directory.", orb::ERROR_ACCESS_DENIED},
        {"in use", EBUSY, "Cannot open /nonexistent/ttyUSB0: it is in use by another program.",
         orb::ERROR_ACCESS_DENIED},
        {"no right", EACCES,
         "Cannot open /nonexistent/ttyUSB0: Permission denied. Add your user to the dialout group.",
         orb::ERROR_ACCESS_DENIED},
#endif
    };
    for (const auto& row : rows) {
        FakePort failing;
        failing.openErrno = row.openErrno;
        failing.openError = row.openError;
        TComm port(nullptr, failing);
        TOwnedPort owned(port);
        TDeviceLine line(owned);
#ifdef _WIN32
        const std::string text = line.Open("/nonexistent/ttyUSB0");
        EXPECT_EQ(text.rfind(row.text, 0), 0u) << row.name << ": " << text;
#else
        EXPECT_EQ(line.Open("/nonexistent/ttyUSB0"), row.text) << row.name;
#endif
        EXPECT_EQ(failing.Journal(), std::vector<std::string>{"open /nonexistent/ttyUSB0"}) << row.name;
    }
}

TEST_F(Station, a_device_that_takes_no_serial_settings_is_named_and_closed_again)
{
    FakePort nullDevice;
    nullDevice.takesNoSettings = true;
    TComm port(nullptr, nullDevice);
    TOwnedPort owned(port);
    TDeviceLine line(owned);
    EXPECT_EQ(line.Open("/nonexistent/null"), "Cannot open /nonexistent/null: it is not a serial port.");
    EXPECT_FALSE(port.Enabled());
    const std::vector<std::string> journal = nullDevice.Journal();
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& c) { return c.rfind("escape", 0) == 0; }),
              0) << "no modem line raised";
}

TEST_F(Station, a_short_write_stops_the_run_and_says_whether_the_port_is_gone)
{
    const struct {
        const char* name;
        std::string port;
        std::string text;
    } rows[] = {
        {"port gone", "/nonexistent/ttyUSB0",
         "Lost the serial port /nonexistent/ttyUSB0: it is gone (was the adapter unplugged?). The run was stopped."},
        {"port still there", kNullDevice,
         "Writing to the serial port " + kNullDevice +
             " failed: 3 of 10 bytes of a command line went out. The run was stopped."},
    };
    for (const auto& row : rows) {
        FakePort shortPort;
        shortPort.shortWriteAfter = 3;
        TComm port(nullptr, shortPort);
        TOwnedPort owned(port);
        TDeviceLine line(owned);
        ASSERT_EQ(line.Open(row.port), "") << row.name;
        try {
            line.WriteLine("123456789\r");
            ADD_FAILURE() << row.name << ": a short write went unnoticed";
        } catch (const orb::Exception& error) {
            EXPECT_EQ(error.Message(), row.text) << row.name;
        }
        EXPECT_TRUE(line.Lost()) << row.name;
        // What is queued for a lost port never leaves: the run does not wait.
        EXPECT_EQ(line.OutputQueued(), -1) << row.name;
        line.Close();
    }
}

// ---- the console intake ---------------------------------------------------------

TEST_F(Station, everything_waiting_is_taken_in_reads_of_the_rules_chunk_in_order)
{
    Folder folder;
    auto log = std::shared_ptr<orb::update::TRunLog>(orb::update::TRunLog::AtPath(folder.path + "/run.log"));
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes += char('a' + i % 26);
    // A CR LF split between the first and the second read, a zero byte,
    // and a lone LF.
    bytes[1022] = '\r';
    bytes[1023] = '\n';
    bytes[1500] = '\0';
    bytes[2000] = '\n';
    const struct {
        const char* name;
        TConsoleRules rules;
        std::vector<orb::DWORD> reads;
    } rows[] = {
        {"window", kWindowConsole, {1023, 1023, 954}},
        {"flasher", kFlasherConsole, {3000}},
    };
    for (const auto& row : rows) {
        FakePort port;
        TComm device(nullptr, port);
        device.Open();
        TConsoleIntake intake(row.rules);
        intake.SetLog(log);
        std::string text;
        int calls = 0;
        intake.OnText = [&](std::string_view piece) {
            text += piece;
            ++calls;
        };
        port.Receive(bytes);
        intake.TakeWaiting(device);
        EXPECT_EQ(port.ReadSizes(), row.reads) << row.name;
        EXPECT_EQ(calls, 1) << row.name;
        if (row.rules.asPaneText) {
            std::string expected = bytes;
            expected.erase(1500, 1);            // the zero byte
            expected.replace(1022, 2, "\n");    // CR LF: one break
            EXPECT_EQ(text, expected) << row.name;
        } else {
            EXPECT_EQ(text, bytes) << row.name;
        }
        // Nothing waits: a notification that finds an empty queue says nothing.
        intake.TakeWaiting(device);
        EXPECT_EQ(calls, 1) << row.name;
        device.Close();
    }
    log.reset();
    // The log got the bytes as received, both times.
    const std::string logged = ReadAll(folder.path + "/run.log");
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = logged.find(" device  ", at)) != std::string::npos; ++at)
        ++lines;
    // Each copy ends two lines (at the CR LF and at the LF); the first copy's
    // unfinished last line runs on into the second's first.
    EXPECT_EQ(lines, 5u) << logged;
    EXPECT_NE(logged.find("\\x00"), std::string::npos);
}

// A window's console over the scripted port; `text` is what the pane was given.
struct ConsoleRig {
    ConsoleRig()
    {
        device.Open();
        intake.OnText = [this](std::string_view piece) { text += piece; };
    }
    ~ConsoleRig() { device.Close(); }
    // The device says `bytes`, and the port's notification takes them.
    void Say(const std::string& bytes)
    {
        port.Receive(bytes);
        intake.TakeWaiting(device);
    }

    FakePort port;
    TComm device{nullptr, port};
    TConsoleIntake intake{kWindowConsole};
    std::string text;
};

TEST_F(Station, a_cr_at_the_end_of_one_notification_pairs_with_an_lf_at_the_start_of_the_next_until_reset)
{
    ConsoleRig rig;
    rig.Say("one\r");
    rig.Say("\ntwo\r");
    EXPECT_EQ(rig.text, "one\ntwo\n");
    rig.intake.Reset();  // a new transcript: the CR before it pairs with nothing
    rig.Say("\nthree");
    EXPECT_EQ(rig.text, "one\ntwo\n\nthree");
}

TEST_F(Station, the_pane_masks_the_password_cut_anywhere_and_the_success_test_sees_the_device_text)
{
    const std::string password = "secret9";
    const std::string said = "% Unknown command: secret9\r\nFlash update succeeded.\r\n";
    // Every cut of the device's text into two notifications.
    for (std::size_t cut = 0; cut <= said.size(); ++cut) {
        ConsoleRig rig;
        rig.intake.Reset(password);
        for (const std::string& piece : {said.substr(0, cut), said.substr(cut)})
            if (!piece.empty())
                rig.Say(piece);
        rig.intake.Flush();
        EXPECT_EQ(rig.text, "% Unknown command: ********\nFlash update succeeded.\n") << "cut at " << cut;
        EXPECT_TRUE(rig.intake.SuccessSeen()) << "cut at " << cut;
    }

    // A password inside the success text hides it from the pane, not from
    // the success test; Reset starts a new watch and a new mask.
    ConsoleRig rig;
    rig.intake.Reset("update");
    rig.Say("Flash update succeeded.\r\n");
    EXPECT_EQ(rig.text, "Flash ******** succeeded.\n");
    EXPECT_FALSE(orb::update::TranscriptHasSuccess(rig.text));
    EXPECT_TRUE(rig.intake.SuccessSeen());
    rig.intake.Reset();
    EXPECT_FALSE(rig.intake.SuccessSeen());
    rig.Say("update");
    EXPECT_EQ(rig.text, "Flash ******** succeeded.\nupdate");
}

TEST_F(Station, a_notice_stands_on_a_line_of_its_own_and_a_held_back_password_start_stays_masked)
{
    ConsoleRig rig;
    rig.intake.Notice("first");
    rig.intake.Reset("secret9");
    rig.Say("login: sec");
    rig.intake.Notice("192.0.2.77 asked to write .bashrc: refused");
    rig.Say("ret9\r\n");
    rig.intake.Notice("after");
    EXPECT_EQ(rig.text, "first\nlogin: \n192.0.2.77 asked to write .bashrc: refused\n********\nafter\n");
}

TEST(PaneBacklog, a_shown_pane_asks_once_for_what_came_and_a_hidden_one_gets_it_in_slices_when_shown)
{
    TPaneBacklog backlog;
    // Shown: the first text asks for a later slice, the rest rides along.
    EXPECT_TRUE(backlog.Arrived("first ", true));
    EXPECT_FALSE(backlog.Arrived("second", true));
    EXPECT_EQ(backlog.Pending(), "first second");
    EXPECT_EQ(backlog.NextSlice(), "first second");
    EXPECT_FALSE(backlog.Waiting());
    EXPECT_TRUE(backlog.NextSlice().empty());
    EXPECT_TRUE(backlog.Arrived("then asks again", true));
    EXPECT_EQ(backlog.NextSlice(), "then asks again");

    // Hidden: kept without asking; shown, older text goes first.
    EXPECT_FALSE(backlog.Arrived(std::string(TPaneBacklog::kSlice + 10, 'h'), false));
    EXPECT_EQ(backlog.Pending().size(), TPaneBacklog::kSlice + 10);
    EXPECT_FALSE(backlog.Arrived("new", true));
    std::string pane;
    int slices = 0;
    while (backlog.Waiting()) {
        pane += backlog.NextSlice();
        ++slices;
    }
    EXPECT_EQ(slices, 2);
    EXPECT_EQ(pane, std::string(TPaneBacklog::kSlice + 10, 'h') + "new");
    EXPECT_TRUE(backlog.Pending().empty());

    backlog.Arrived("dropped", false);
    backlog.Clear();
    EXPECT_FALSE(backlog.Waiting());
    EXPECT_TRUE(backlog.Pending().empty());
}

// A console that keeps coming is taken twice a second, not five times: the
// first text after a quiet spell still shows at once.
TEST(PaneBacklog, holds_text_longer_while_the_console_floods)
{
    using namespace std::chrono_literals;
    const TPaneBacklog::Clock::time_point start{100s};
    TPaneBacklog backlog;
    EXPECT_EQ(backlog.HoldMs(start), TPaneBacklog::kHoldMs);  // nothing taken yet
    backlog.Arrived("line\n", true);
    ASSERT_EQ(backlog.NextSlice(start), "line\n");
    // Asking when nothing waits takes nothing.
    EXPECT_TRUE(backlog.NextSlice(start + 400ms).empty());
    const struct {
        std::chrono::milliseconds after;
        int hold;
    } rows[] = {
        {5ms, TPaneBacklog::kFloodHoldMs},
        {499ms, TPaneBacklog::kFloodHoldMs},
        {500ms, TPaneBacklog::kHoldMs},
        {3s, TPaneBacklog::kHoldMs},
    };
    for (const auto& row : rows)
        EXPECT_EQ(backlog.HoldMs(start + row.after), row.hold) << row.after.count() << " ms after";
}

// The pane (the slices taken) and what still waits are, at every moment,
// exactly the text that arrived, in order, however arrivals, showing,
// hiding and slices interleave. A screen that asks for a slice whenever
// Arrived says so, and on being shown, never leaves text behind.
TEST(PaneBacklog, the_pane_and_what_waits_are_always_exactly_what_arrived)
{
    struct Row {
        const char* name;
        std::size_t pieceSize;
        int showEvery;  // the pane toggles every so many pieces (0: always shown)
        int sliceEvery;  // a due slice is taken only every so many pieces
    };
    const Row rows[] = {
        {"lines_while_shown", 82, 0, 3},
        {"bytes_while_shown", 1, 0, 50},
        {"lines_shown_and_hidden", 82, 40, 5},
        {"large_pieces_shown_and_hidden", 9000, 7, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPaneBacklog backlog;
        std::string arrived, pane;
        bool shown = true;
        bool asked = false;  // a slice is due (the screen's timer runs)
        for (int i = 0; i < 300; ++i) {
            std::string piece(row.pieceSize, char('a' + i % 26));
            piece.back() = '\n';
            arrived += piece;
            if (backlog.Arrived(piece, shown))
                asked = true;
            if (row.showEvery && i % row.showEvery == 0) {
                shown = !shown;
                if (shown)
                    asked = true;  // shown: the screen takes what waits
            }
            if (asked && shown && i % row.sliceEvery == 0) {
                pane += backlog.NextSlice();
                asked = backlog.Waiting();  // more slices: the screen comes back
            }
            ASSERT_EQ(pane + std::string(backlog.Pending()), arrived) << "after piece " << i;
        }
        // Shown at the end, every due slice taken: all is in the pane.
        if (!shown)
            asked = true;
        while (asked) {
            pane += backlog.NextSlice();
            asked = backlog.Waiting();
        }
        EXPECT_EQ(pane, arrived);
        EXPECT_FALSE(backlog.Waiting());
    }
}

// ---- what the TFTP server hands out ---------------------------------------------

TEST(ServingRule, only_reads_of_the_two_images_are_served_byte_for_byte)
{
    using K = TRequestKind;
    const struct {
        std::string name;
        K kind;
        bool served;
    } rows[] = {
        {"1.dat", K::rkRead, true},
        {"2.dat", K::rkRead, true},
        {"1.dat", K::rkWrite, false},
        {"2.dat", K::rkWrite, false},
        {".bashrc", K::rkWrite, false},
        {"1.DAT", K::rkRead, false},
        {"./1.dat", K::rkRead, false},
        {"../1.dat", K::rkRead, false},
        {"sub/1.dat", K::rkRead, false},
        {"/1.dat", K::rkRead, false},
        {"1.dat ", K::rkRead, false},
        {std::string("1.dat\0x", 7), K::rkRead, false},
        {"", K::rkRead, false},
        {"3.dat", K::rkRead, false},
        {"logs/run.log", K::rkRead, false},
        {".ssh/id_ed25519", K::rkRead, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(IsServed(row.name, row.kind), row.served) << ShownName(row.name);
        TServingRule rule;
        std::vector<std::string> told;
        rule.OnRefused = [&](const std::string& line) { told.push_back(line); };
        EXPECT_EQ(rule.Admit(row.name, "192.0.2.77", row.kind), row.served) << ShownName(row.name);
        // A refusal is told at once, a served request never.
        EXPECT_EQ(told.size(), row.served ? 0u : 1u) << ShownName(row.name);
    }
}

TEST(ServingRule, a_refused_line_names_peer_kind_and_name_shown_safely)
{
    const struct {
        const char* what;
        std::string name;
        TRequestKind kind;
        std::string line;
    } rows[] = {
        {"plain write", ".bashrc", TRequestKind::rkWrite, "192.0.2.77 asked to write .bashrc: refused"},
        {"plain read", "notes.txt", TRequestKind::rkRead, "192.0.2.77 asked to read notes.txt: refused"},
        {"empty", "", TRequestKind::rkRead, "192.0.2.77 asked to read (empty name): refused"},
        {"controls", std::string("a\r\n\x1b[2J\0b", 9), TRequestKind::rkRead,
         "192.0.2.77 asked to read a\\x0D\\x0A\\x1B[2J\\x00b: refused"},
        {"high bytes and backslash", "\xe9t\xe9\\x", TRequestKind::rkRead,
         "192.0.2.77 asked to read \\xE9t\\xE9\\x5Cx: refused"},
        // A name cannot spell the success text into the pane.
        {"success text", "Flash update succeeded.", TRequestKind::rkRead,
         "192.0.2.77 asked to read Flash\\x20update\\x20succeeded.: refused"},
        {"long", std::string(kShownNameLength, 'a') + "tail", TRequestKind::rkRead,
         "192.0.2.77 asked to read " + std::string(kShownNameLength, 'a') + "...: refused"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RefusalLine("192.0.2.77", row.name, row.kind), row.line) << row.what;
}

TEST(ServingRule, a_flood_gives_one_line_per_key_then_a_line_per_tenfold_and_the_rest_at_the_end)
{
    TServingRule rule;
    std::vector<std::string> told;
    rule.OnRefused = [&](const std::string& line) { told.push_back(line); };
    for (int i = 0; i < 1005; ++i)
        rule.Admit(".bashrc", "192.0.2.77", TRequestKind::rkWrite);
    // The same name read, and from another peer: keys of their own.
    rule.Admit(".bashrc", "192.0.2.77", TRequestKind::rkRead);
    rule.Admit(".bashrc", "192.0.2.78", TRequestKind::rkWrite);
    // Long names that differ behind the cut are one key.
    for (char c = 'a'; c <= 'e'; ++c)
        rule.Admit(std::string(kShownNameLength + 1, 'n') + c, "192.0.2.77", TRequestKind::rkRead);
    const std::string write = "192.0.2.77 asked to write .bashrc: refused";
    const std::string longName = "192.0.2.77 asked to read " + std::string(kShownNameLength, 'n') + "...: refused";
    EXPECT_EQ(told, (std::vector<std::string>{write, write + " 10 times", write + " 100 times",
                                              write + " 1000 times", "192.0.2.77 asked to read .bashrc: refused",
                                              "192.0.2.78 asked to write .bashrc: refused", longName}));
    // The end tells what no line has told yet, then forgets every key.
    std::vector<std::string> summary = rule.Summary();
    std::sort(summary.begin(), summary.end());
    EXPECT_EQ(summary, (std::vector<std::string>{longName + " 5 times", write + " 1005 times"}));
    EXPECT_TRUE(rule.Summary().empty());
    told.clear();
    rule.Admit(".bashrc", "192.0.2.77", TRequestKind::rkWrite);
    EXPECT_EQ(told, std::vector<std::string>{write});
}

TEST(ServingRule, keys_beyond_the_kept_number_are_counted_together)
{
    TServingRule rule;
    std::vector<std::string> told;
    rule.OnRefused = [&](const std::string& line) { told.push_back(line); };
    // A flood from spoofed addresses: every request a key of its own.
    const std::size_t requests = TServingRule::kKeysKept + 25;
    for (std::size_t i = 0; i < requests; ++i)
        rule.Admit("x", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), TRequestKind::rkRead);
    ASSERT_EQ(told.size(), TServingRule::kKeysKept + 1);
    EXPECT_EQ(told.back(), "Other refused requests: 10 times");
    EXPECT_EQ(rule.Summary(), std::vector<std::string>{"Other refused requests: 25 times"});
}

// ---- the run's records ----------------------------------------------------------

TEST(RunRecords, every_transfer_reaches_the_log_and_the_end_names_the_log)
{
    Folder folder;
    std::string logPath;
    {
        auto writer = std::make_shared<TLogWriter>();
        TRunRecords records(folder.path + "/logs", "ttyUSB0", writer);
        ASSERT_NE(records.Log(), nullptr) << records.LogProblem();
        logPath = records.Log()->Path();
        records.Requested("1.dat", "127.0.0.2", 4000, 70000);
        records.Completed("127.0.0.2", 4000, true, "");
        EXPECT_EQ(records.Ledger().Fate("1.dat", orb::update::TRunPhase::rpBefore).result,
                  orb::update::TTransferResult::trDelivered);
        const orb::update::TOutcome outcome{orb::update::TOutcomeKind::okFailed, "Operation Failed!",
                                            "The device never asked for \"2.dat\".", 13};
        EXPECT_EQ(records.OutcomeText(outcome),
                  "Operation Failed!\nThe device never asked for \"2.dat\".\nLog: " + logPath);
    }
    // The writer has ended: everything posted is in the file.
    const std::string logged = ReadAll(logPath);
    EXPECT_NE(logged.find("1.dat to 127.0.0.2:4000, 70000 bytes: requested"), std::string::npos) << logged;
    EXPECT_NE(logged.find("1.dat to 127.0.0.2:4000, 70000 bytes: delivered"), std::string::npos) << logged;
    EXPECT_NE(logPath.find("ttyUSB0"), std::string::npos);
}

TEST(RunRecords, a_folder_that_takes_no_log_gives_records_without_one)
{
    Folder folder;
    std::ofstream(folder.path + "/logs") << "a file where the folder would be";
    TRunRecords records(folder.path + "/logs", "", std::make_shared<TLogWriter>());
    EXPECT_EQ(records.Log(), nullptr);
#ifdef _WIN32
    // Windows finds no folder on the way to the file (its name joined with
    // the system's separator).
    EXPECT_EQ(records.LogProblem().rfind("Cannot write " + folder.path + "/logs\\", 0), 0u) << records.LogProblem();
#else
    EXPECT_NE(records.LogProblem().find("Not a directory"), std::string::npos) << records.LogProblem();
#endif
    records.Requested("1.dat", "127.0.0.2", 4000, 70000);  // the ledger works all the same
    EXPECT_TRUE(records.Ledger().Fate("1.dat", orb::update::TRunPhase::rpBefore).requested);
    EXPECT_EQ(records.OutcomeText({orb::update::TOutcomeKind::okComplete, "Operation complete!", {}, 13}),
              "Operation complete!");
}

// During a run the window's read hook serves the file from memory: the
// digest recorded is of the bytes the transfer sends, whatever happens to
// the file on disk after the request. Refused names and missing images get
// no stream: the rule or the server's own open answers them.
TEST(RunRecords, a_read_during_a_run_is_served_from_memory_and_recorded_with_the_digest_of_those_bytes)
{
    Folder folder;
    const std::string image(3000, 'a');
    std::ofstream(folder.path + "/1.dat", std::ios::binary) << image;
    std::ofstream(folder.path + "/outside.dat", std::ios::binary) << "x";
    fs::create_directory(folder.path + "/served");
    std::ofstream(folder.path + "/served/1.dat", std::ios::binary) << image;
    const fs::path before = fs::current_path();
    fs::current_path(folder.path + "/served");
    TRunRecords records(folder.path + "/logs", "", std::make_shared<TLogWriter>());
    TIdTrivialFTPServer server(nullptr);
    TServingRule rule;
    FeedRecordsFromServer(server, rule, [&] { return &records; });
    const struct {
        const char* name;
        std::string file;
        bool granted;
        bool fromMemory;
    } rows[] = {
        {"an image", "1.dat", true, true},
        {"a name leading out", "../outside.dat", false, false},
        {"a missing file", "2.dat", true, false},  // the server's open answers it
    };
    int port = 4000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = row.file;
        bool grant = true;
        orb::TStream* stream = nullptr;
        bool freeOnComplete = false;
        server.OnReadFile(&server, name, {"127.0.0.2", ++port}, grant, stream, freeOnComplete);
        const std::unique_ptr<orb::TStream> owned(stream);
        EXPECT_EQ(grant, row.granted);
        ASSERT_EQ(stream != nullptr, row.fromMemory);
        if (!row.fromMemory)
            continue;
        EXPECT_TRUE(freeOnComplete);
        // Changed on disk after the request: the transfer still sends what
        // was read, and that is what the record's digest names.
        std::ofstream(folder.path + "/served/1.dat", std::ios::binary) << std::string(3000, 'b');
        std::string sent(std::size_t(stream->Size()), '\0');
        EXPECT_EQ(stream->Read(sent.data(), sent.size()), image.size());
        EXPECT_EQ(sent, image);
        const auto record = records.Ledger().Records().back();
        EXPECT_EQ(record.bytes, image.size());
        EXPECT_EQ(record.sha256, orb::update::PrintOf("1.dat", image).sha256);
    }
    fs::current_path(before);
    // A refused name is the rule's to tell, not a transfer of the run.
    EXPECT_EQ(records.Ledger().Records().size(), 2u);
}

// ---- the texts ------------------------------------------------------------------

TEST(Texts, a_refused_tftp_port_gives_the_system_words_and_the_fix_when_there_is_one)
{
    EXPECT_EQ(TftpPortRefusedText(69, "Permission denied", "Run it as root."),
              "The TFTP server cannot listen on UDP port 69 (Permission denied).\nRun it as root.");
    EXPECT_EQ(TftpPortRefusedText(6969, "Address already in use", ""),
              "The TFTP server cannot listen on UDP port 6969 (Address already in use).");
}

TEST(Texts, the_images_folder_is_named_whole_on_one_line)
{
    EXPECT_EQ(ServedFromText("C:\\Users\\Ana María\\Documents\\Orbeline"),
              "The images \"1.dat\" and \"2.dat\" are served from C:\\Users\\Ana María\\Documents\\Orbeline");
}

// The pane's width as a count of characters, for the rows below.
struct BreakRow {
    const char* name;
    const char* text;
    std::size_t width;
    std::vector<std::string> lines;
};

class PaneBreaks : public ::testing::TestWithParam<BreakRow> {};

TEST_P(PaneBreaks, lines_fit_and_break_only_after_a_space_or_a_separator)
{
    const BreakRow& row = GetParam();
    const auto fits = [&](std::string_view line) { return line.size() <= row.width; };
    EXPECT_EQ(BreakForPane(row.text, fits), row.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PaneBreaks,
    ::testing::Values(
        BreakRow{"short_text_stays_one_line", "served from /srv/img", 40, {"served from /srv/img"}},
        BreakRow{"exactly_the_width_stays_one_line", "served from /srv/img", 20, {"served from /srv/img"}},
        BreakRow{"a_posix_path_breaks_after_its_slashes",
                 "from /home/technician/orbeline/images", 16,
                 {"from /home/", "technician/", "orbeline/images"}},
        BreakRow{"a_windows_path_breaks_after_its_backslashes",
                 "from C:\\Users\\ana\\Documents\\Orbeline", 14,
                 {"from C:\\Users\\", "ana\\Documents\\", "Orbeline"}},
        BreakRow{"a_space_at_a_break_is_left_out", "served from here", 7, {"served", "from", "here"}},
        BreakRow{"a_name_longer_than_a_line_stays_whole", "in /a/averyveryverylongname/b", 8,
                 {"in /a/", "averyveryverylongname/", "b"}},
        BreakRow{"empty_text_is_one_empty_line", "", 10, {""}}),
    [](const ::testing::TestParamInfo<BreakRow>& info) { return std::string(info.param.name); });

// ---- the worker and its screen --------------------------------------------------

// A screen that answers at once and notes what it was told; every call must
// come on the UI thread.
class NotingScreen : public TRunScreen {
public:
    // A device the look before the run finds openable; the scripted port
    // stands behind it.
    std::string PortName() override { return Here(kNullDevice); }
    std::string UserName() override { return Here("tovel"); }
    std::string Password() override { return Here("secret"); }
    std::string Address() override { return Here("127.0.0.1"); }
    std::string Transcript() override { return Here(transcript); }
    void Progress(int position) override { progress.push_back(position), Here(""); }
    void ImagesChecked(const std::string& lines) override { paneLines += Here(lines); }
    void RunEnded(const orb::update::TOutcome& outcome, const std::string& text) override
    {
        Here("");
        ended.push_back(text);
        kind = outcome.kind;
    }

    std::string Here(std::string value)
    {
        offThread = offThread || !orb::ui::IsUiThread();
        return value;
    }

    std::string transcript;
    std::string paneLines;
    std::vector<int> progress;
    std::vector<std::string> ended;
    orb::update::TOutcomeKind kind = orb::update::TOutcomeKind::okError;
    bool offThread = false;
};

class Worker : public Station {
protected:
    void SetUp() override
    {
        Station::SetUp();
        std::ofstream(images.path + "/1.dat") << "one";
        std::ofstream(images.path + "/2.dat") << "two";
        SetDeviceLineSettings(comm);
        tie = std::make_shared<TScreenTie>(screen, comm);
    }
    void TearDown() override
    {
        tie->Cut();
        Station::TearDown();
    }

    TRunSettings Settings(std::function<void(std::uint32_t)> sleep)
    {
        TRunSettings settings;
        settings.sleep = std::move(sleep);
        settings.imageFolder = images.path;
        settings.onEnd = [this](const orb::update::TOutcome&) { ++ends; };
        return settings;
    }

    Folder images;
    NotingScreen screen;
    std::shared_ptr<TScreenTie> tie;
    std::atomic<int> ends{0};
};

TEST_F(Worker, a_run_for_a_screen_reaches_it_only_on_the_ui_thread_and_ends_with_its_text)
{
    screen.transcript = "...Flash update succeeded.\n";
    TRunWorker worker(tie, nullptr, Settings([](std::uint32_t) {}));
    worker.Start();
    worker.WaitFor();  // runs the worker's UI calls meanwhile
    EXPECT_FALSE(screen.offThread);
    EXPECT_EQ(screen.progress, (std::vector<int>{10, 20, 30, 40, 70, 80, 100}));
    // SHA-256 of "one" and "two".
    EXPECT_EQ(screen.paneLines,
              "Start checked 1.dat 3 bytes, SHA-256 7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed\n"
              "Start checked 2.dat 3 bytes, SHA-256 3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3\n");
    EXPECT_EQ(screen.ended, std::vector<std::string>{"Operation complete!"});
    EXPECT_EQ(screen.kind, orb::update::TOutcomeKind::okComplete);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(comm.Enabled());
    EXPECT_EQ(api.Written().substr(0, 14), "tovel\rsecret\r/");
}

TEST_F(Worker, a_screen_that_goes_mid_run_ends_the_run_quietly_and_its_port_is_left_alone)
{
    std::atomic<bool> inWait{false}, cut{false};
    TRunWorker worker(tie, nullptr, Settings([&](std::uint32_t) {
                          inWait = true;
                          orb::ui::Notify();
                          while (!cut)
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }));
    worker.Start();
    orb::ui::WaitUntil([&] { return inWait.load(); });
    tie->Cut();
    const std::size_t writes = api.Written().size();
    cut = true;
    orb::ui::Notify();
    worker.WaitFor();
    EXPECT_TRUE(screen.ended.empty());
    EXPECT_EQ(ends, 0);  // abandoned: no end to report
    EXPECT_EQ(api.Written().size(), writes);
}

// ---- the station session beneath a window -------------------------------------

TEST(RunCaption, tells_the_step_and_the_time_the_fixed_waits_still_take)
{
    const struct {
        int step;
        int elapsedMs;
        const char* caption;
    } rows[] = {
        {0, 0, "Tool 261218"},
        {5, 0, "Tool 261218 - step 5 of 13, 7:19 left"},
        {5, 30000, "Tool 261218 - step 5 of 13, 6:49 left"},
        {13, 60000, "Tool 261218 - step 13 of 13, 1:40 left"},
        {13, 200000, "Tool 261218 - step 13 of 13, 0:00 left"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RunCaption("Tool 261218", row.step, std::chrono::milliseconds(row.elapsedMs)), row.caption)
            << row.step << " " << row.elapsedMs;
}

TEST(LastConsoleLine, is_the_last_whole_line_with_text_or_else_the_prompt)
{
    const struct {
        const char* name;
        std::string transcript;
        std::string line;
    } rows[] = {
        {"a prompt after it", "login: \nPassword: \nLogin incorrect\n\nlogin: ", "Login incorrect"},
        {"blanks trimmed", "  Busy: a firmware load is in progress \t\n", "Busy: a firmware load is in progress"},
        {"only a prompt", "login: ", "login:"},
        {"nothing", " \n\n", ""},
        {"a long line cut", std::string(100, 'x') + "\n", std::string(80, 'x') + "..."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LastConsoleLine(row.transcript), row.line) << row.name;
}

TEST_F(Station, only_a_hang_up_of_the_port_counts_as_lost)
{
    int lost = 0;
    OnPortLost(comm, [&] { ++lost; });
    comm.OnError(&comm, std::int32_t(orb::CE_FRAME));
    EXPECT_EQ(lost, 0);
    comm.OnError(&comm, std::int32_t(orb::CE_IOE | orb::CE_FRAME));
    EXPECT_EQ(lost, 1);
}

// A window as the session sees it: what it was told to draw, and its
// answers (the stop question's).
class FakeWindow : public TSessionScreen {
public:
    struct TBox {
        std::string text;
        std::string caption;
        bool stopIcon;
    };

    void ShowCaption(const std::string& text) override { captions.push_back(text); }
    void ShowProgress(int position) override { progress.push_back(position); }
    void EnableInputs(bool enabled) override { inputsEnabled = enabled; }
    void PaneAppend(std::string_view text) override { pane += text; }
    void PaneNote(const std::string& lines) override { pane += lines; }
    void PaneClear() override { pane.clear(); }
    std::string PaneText() override { return pane; }
    bool PaneShown() override { return true; }
    bool PaneFits(std::string_view line) override { return line.size() <= 40; }
    void PaneLater(int afterMs) override { later.push_back(afterMs); }
    void ShowBox(const std::string& text, const std::string& caption, bool stopIcon) override
    {
        boxes.push_back({text, caption, stopIcon});
    }
    void Notice(const std::string& text, const std::string& caption)
    {
        std::lock_guard lock(noticesLock);
        notices.push_back({text, caption, false});
    }
    bool Ask(const std::string& question, const std::string&) override
    {
        asked.push_back(question);
        return answer;
    }
    void CloseLater() override { ++closes; }

    std::vector<std::string> captions;
    std::vector<int> progress;
    std::vector<int> later;  // the pane's requests to be called back
    bool inputsEnabled = true;
    std::string pane;
    std::vector<TBox> boxes;
    std::mutex noticesLock;
    std::vector<TBox> notices;
    std::vector<std::string> asked;
    bool answer = false;
    int closes = 0;
};

// A session over the scripted port, serving from a folder of its own with
// both images, its waits at once unless a test holds them.
class Session : public Station {
protected:
    void SetUp() override
    {
        Station::SetUp();
        std::ofstream(images.path + "/1.dat") << "one";
        std::ofstream(images.path + "/2.dat") << "two";
        before = fs::current_path();
        fs::current_path(images.path);
        comm.OnRxChar = [this](orb::TComponent*, std::uint32_t) { session->TakeConsole(); };
        TSessionSetup setup;
        setup.tftpPort = orb::test::FreeUdpPort();
        setup.title = "orbeline-update";
        setup.completeCaption = "Infomation";
        setup.failedCaption = "ERROR";
        setup.notice = [this](const std::string& text, const std::string& caption) { window.Notice(text, caption); };
        setup.sleep = [this] { return orb::update::TSleep([this](std::uint32_t ms) { Wait(ms); }); };
        session = std::make_unique<TStationSession>(window, comm, server, std::move(setup));
        session->SetCaption("Tool 261218");
        session->SetLocalAddresses({"192.0.2.10", "127.0.0.1"});
        session->SetSerialPorts({"/dev/ttyS0"});
    }
    void TearDown() override
    {
        release = true;
        WaitForEnd();
        session->Cut();
        Station::TearDown();
        session.reset();
        fs::current_path(before);
    }

    // Runs with the kept port behind `port`, which the checks find there.
    void Start(const std::string& port = kNullDevice, const std::string& address = "127.0.0.1",
               const std::string& user = "tovel")
    {
        session->Start({port, user, "secret", address});
    }
    // The run's box dismissed and its port closed.
    void WaitForEnd()
    {
        orb::ui::WaitUntil([&] { return !session->Running() && !comm.Enabled(); });
    }

    // A wait of the script: the first one before the long wait is held
    // until released, when `hold` is set.
    void Wait(std::uint32_t ms)
    {
        if (duringWait)
            duringWait(ms);
        if (!hold || ms < 80000)
            return;
        inWait = true;
        orb::ui::Notify();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Folder images;
    fs::path before;
    TIdTrivialFTPServer server{nullptr};
    FakeWindow window;
    std::unique_ptr<TStationSession> session;
    std::function<void(std::uint32_t)> duringWait;
    std::atomic<bool> hold{false}, inWait{false}, release{false};
};

TEST_F(Session, the_caption_tells_the_step_and_time_left_and_is_the_described_one_again_at_the_end)
{
    Start();
    WaitForEnd();
    const auto& seen = window.captions;
    const auto has = [&](const std::string& caption) {
        return std::find(seen.begin(), seen.end(), caption) != seen.end();
    };
    std::string all;
    for (const std::string& caption : seen)
        all += caption + "\n";
    EXPECT_TRUE(has("Tool 261218 - step 1 of 13, 7:20 left")) << all;
    EXPECT_TRUE(has("Tool 261218 - step 5 of 13, 7:19 left"));
    // The long wait's end: what the first half's last step leaves.
    EXPECT_TRUE(has("Tool 261218 - step 5 of 13, 5:59 left"));
    EXPECT_FALSE(has("Tool 261218 - step 6 of 13, 5:59 left")) << "a failed first half goes no further";
    EXPECT_EQ(seen.back(), "Tool 261218");
    // Start set the bar back first.
    ASSERT_FALSE(window.progress.empty());
    EXPECT_EQ(window.progress.front(), 0);
}

TEST_F(Session, a_device_that_never_asked_for_the_first_image_is_told_with_what_its_console_said_last)
{
    const struct {
        const char* name;
        std::string console;  // what the device prints during the long wait
        std::string said;
    } rows[] = {
        {"a refused login", "login: \r\nLogin incorrect\r\n\r\nlogin: ", "The console's last line: \"Login incorrect\""},
        {"a silent device", "", "The console showed nothing from the device."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        window.boxes.clear();
        duringWait = [&](std::uint32_t ms) {
            if (ms == 80000 && !row.console.empty()) {
                api.Receive(row.console);
                // The console is the UI thread's: in the pane before the wait ends.
                bool arrived = false;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!arrived && std::chrono::steady_clock::now() < limit) {
                    orb::ui::Synchronize(
                        [&] { arrived = session->ConsoleTranscript().find("Login incorrect") != std::string::npos; });
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        };
        Start(kNullDevice, "127.0.0.1", "");
        WaitForEnd();
        ASSERT_EQ(window.boxes.size(), 1u);
        EXPECT_EQ(window.boxes[0].caption, "ERROR");
        EXPECT_TRUE(window.boxes[0].stopIcon);
        EXPECT_EQ(window.boxes[0].text.rfind("Operation Failed!\nThe device never asked for \"1.dat\".", 0), 0u)
            << window.boxes[0].text;
        EXPECT_NE(window.boxes[0].text.find("\n" + row.said + "\nLog: "), std::string::npos) << window.boxes[0].text;
        const std::string log = window.boxes[0].text.substr(window.boxes[0].text.find("Log: ") + 5);
        EXPECT_NE(ReadAll(log).find(row.said), std::string::npos) << ReadAll(log);
    }
}

TEST_F(Session, each_outcome_has_its_box_and_the_inputs_come_back_after_it)
{
    const struct {
        const char* name;
        orb::update::TOutcomeKind kind;
        const char* caption;
        bool stopIcon;
    } rows[] = {
        {"complete", orb::update::TOutcomeKind::okComplete, "Infomation", false},
        {"failed", orb::update::TOutcomeKind::okFailed, "ERROR", true},
        {"an error", orb::update::TOutcomeKind::okError, "orbeline-update", true},
        {"stopped", orb::update::TOutcomeKind::okStopped, "orbeline-update", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        window.boxes.clear();
        window.inputsEnabled = false;
        session->RunEnded({row.kind, "first", "second", 3}, "first\nsecond");
        ASSERT_EQ(window.boxes.size(), 1u);
        EXPECT_EQ(window.boxes[0].text, "first\nsecond");
        EXPECT_EQ(window.boxes[0].caption, row.caption);
        EXPECT_EQ(window.boxes[0].stopIcon, row.stopIcon);
        EXPECT_TRUE(window.inputsEnabled);
    }
}

TEST_F(Session, an_address_the_device_cannot_fetch_from_is_warned_of_and_the_run_goes_on)
{
    const struct {
        const char* name;
        std::string port;
        std::string address;
        std::string user;
        std::string warning;  // its start; empty: none
    } rows[] = {
        {"another machine's", kNullDevice, "192.0.2.99", "tovel", "192.0.2.99"},
        {"loopback on a serial port of this machine", "/dev/ttyS0", "127.0.0.1", "tovel",
         "The device on /dev/ttyS0 cannot reach 127.0.0.1"},
        // A simulated device on a pseudo-terminal runs on this PC.
        {"loopback on a port typed in", kNullDevice, "127.0.0.1", "tovel", ""},
        {"this PC's", kNullDevice, "192.0.2.10", "tovel", ""},
        // The checks' box says what is wrong instead.
        {"with an input refused", "/dev/ttyS0", "127.0.0.1", std::string(300, 'u'), ""},
        {"with an image missing", "/dev/ttyS0", "127.0.0.1", "tovel", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool imageMissing = std::string(row.name) == "with an image missing";
        if (imageMissing)
            fs::rename(images.path + "/2.dat", images.path + "/2.dat.away");
        {
            std::lock_guard lock(window.noticesLock);
            window.notices.clear();
        }
        window.boxes.clear();
        Start(row.port, row.address, row.user);
        WaitForEnd();
        std::lock_guard lock(window.noticesLock);
        if (row.warning.empty()) {
            EXPECT_TRUE(window.notices.empty()) << window.notices[0].text;
        } else {
            ASSERT_EQ(window.notices.size(), 1u);
            EXPECT_NE(window.notices[0].text.find(row.warning), std::string::npos) << window.notices[0].text;
            EXPECT_EQ(window.notices[0].caption, "orbeline-update");
        }
        EXPECT_EQ(window.boxes.size(), 1u) << "the run went on to its end";
        if (imageMissing)
            fs::rename(images.path + "/2.dat.away", images.path + "/2.dat");
    }
}

TEST_F(Session, closing_mid_run_asks_and_only_a_confirmed_stop_ends_the_run_and_then_the_window)
{
    EXPECT_TRUE(session->MayClose()) << "no run: no question";
    EXPECT_TRUE(window.asked.empty());
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "declined");
        window.boxes.clear();
        window.asked.clear();
        window.answer = confirmed;
        hold = true;
        release = false;
        inWait = false;
        Start();
        orb::ui::WaitUntil([&] { return inWait.load(); });
        const std::size_t sent = api.Written().size();
        EXPECT_FALSE(session->MayClose());
        EXPECT_EQ(window.asked, std::vector<std::string>{StopRunQuestion()});
        release = true;
        WaitForEnd();
        ASSERT_EQ(window.boxes.size(), 1u);
        if (confirmed) {
            EXPECT_EQ(window.boxes[0].text.rfind(StoppedByOperatorText(), 0), 0u) << window.boxes[0].text;
            EXPECT_EQ(api.Written().size(), sent) << "nothing after the stop";
            EXPECT_EQ(window.closes, 1);
        } else {
            EXPECT_EQ(window.boxes[0].text.rfind("Operation Failed!", 0), 0u) << window.boxes[0].text;
            EXPECT_EQ(window.closes, 0);
        }
    }
}

// ---- one run session beneath a window and a flasher's device -------------------

// What a flasher's device gives its run: the inputs it holds, nothing drawn.
class DeviceFront : public orb::update::TFrontEnd {
public:
    std::string PortName() override { return kNullDevice; }
    std::string UserName() override { return "tovel"; }
    std::string Password() override { return "secret"; }
    std::string Address() override { return "127.0.0.1"; }
    bool SuccessSeen() override { return false; }
    void StepBegun(int, const std::string&) override {}
    void Progress(int) override {}
    void Outcome(const orb::update::TOutcome&) override {}
};

// A port that hangs up in the long wait: the run stops before its next line
// and ends with the lost port's error, whether a window or a flasher's
// device runs it.
TEST_F(Session, a_port_that_hangs_up_ends_a_window_run_and_a_device_run_alike)
{
    struct TEnd {
        std::string text;  // the outcome's text and its second line
        std::string written;
    };
    const struct {
        const char* name;
        std::function<TEnd()> run;
    } rows[] = {
        {"a window's run",
         [&] {
             // The window's port reports on the UI thread.
             duringWait = [&](std::uint32_t ms) {
                 if (ms == 80000)
                     orb::ui::Synchronize([&] { comm.OnError(&comm, std::int32_t(orb::CE_IOE)); });
             };
             window.boxes.clear();
             Start();
             WaitForEnd();
             duringWait = nullptr;
             EXPECT_EQ(window.boxes.size(), 1u);
             if (window.boxes.empty())
                 return TEnd{};
             EXPECT_EQ(window.boxes[0].caption, "orbeline-update");
             EXPECT_TRUE(window.boxes[0].stopIcon);
             const std::string& box = window.boxes[0].text;
             return TEnd{box.substr(0, box.find("\nLog: ")), api.Written()};
         }},
        {"a flasher's device run",
         [&] {
             FakePort deviceApi;
             TRunSession device(std::make_unique<TComm>(nullptr, deviceApi), kFlasherConsole);
             TRunSettings settings = device.Begin(nullptr);
             settings.imageFolder = images.path;
             // A device's port reports on its monitor thread, not the UI thread.
             settings.sleep = [&](std::uint32_t ms) {
                 if (ms == 80000)
                     device.Port().OnError(&device.Port(), std::int32_t(orb::CE_IOE));
             };
             orb::update::TOutcome outcome;
             settings.onEnd = [&](const orb::update::TOutcome& end) { outcome = end; };
             DeviceFront front;
             TRunWorker worker(front, device.Keeper(), nullptr, std::move(settings));
             worker.Start();
             worker.WaitFor();
             EXPECT_EQ(outcome.kind, orb::update::TOutcomeKind::okError);
             EXPECT_TRUE(device.PortLost());
             EXPECT_FALSE(device.Port().Enabled());
             return TEnd{outcome.text + "\n" + outcome.detail, deviceApi.Written()};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TEnd end = row.run();
        EXPECT_EQ(end.text.rfind("Lost the serial port " + kNullDevice + ": ", 0), 0u) << end.text;
        EXPECT_NE(end.text.find(". The run was stopped.\nStopped before step 6 of 13; nothing more was sent."),
                  std::string::npos)
            << end.text;
        EXPECT_EQ(end.text.find("Stopped by the operator"), std::string::npos) << end.text;
        EXPECT_EQ(end.written, orb::update::test::ExpectedFirstHalf("127.0.0.1", "tovel", "secret"));
    }
}

// A run begins with its port there again and a stop flag of its own: an
// earlier run's loss or stop does not end it.
TEST_F(Station, a_new_run_forgets_the_last_runs_loss_and_stop)
{
    TRunSession session(comm, std::make_shared<TOwnedPort>(comm), kWindowConsole);
    const TRunSettings first = session.Begin(nullptr);
    comm.OnError(&comm, std::int32_t(orb::CE_IOE));
    EXPECT_TRUE(session.PortLost());
    EXPECT_TRUE(first.stop->load());
    const TRunSettings second = session.Begin(nullptr);
    EXPECT_FALSE(session.PortLost());
    EXPECT_FALSE(second.stop->load());
    EXPECT_TRUE(first.stop->load()) << "the earlier run's worker still sees its stop";
    session.Stop();
    EXPECT_TRUE(second.stop->load());
}

}  // namespace
