// The PC side of a run beneath both front ends, on a scripted port.
#include "platform/Thread.h"
#include "platform/tests/TestSystem.h"
#include "serial/Comm.h"
#include "station/ConsoleIntake.h"
#include "station/DeviceLine.h"
#include "station/RunRecords.h"
#include "station/RunWorker.h"
#include "station/ScreenTie.h"
#include "station/Texts.h"
#include "station/tests/FakePort.h"
#include "update/RunLog.h"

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

TEST_F(Station, a_cr_at_the_end_of_one_notification_pairs_with_an_lf_at_the_start_of_the_next_until_reset)
{
    FakePort port;
    TComm device(nullptr, port);
    device.Open();
    TConsoleIntake intake(kWindowConsole);
    std::string text;
    intake.OnText = [&](std::string_view piece) { text += piece; };
    port.Receive("one\r");
    intake.TakeWaiting(device);
    port.Receive("\ntwo\r");
    intake.TakeWaiting(device);
    EXPECT_EQ(text, "one\ntwo\n");
    intake.Reset();  // a new transcript: the CR before it pairs with nothing
    port.Receive("\nthree");
    intake.TakeWaiting(device);
    EXPECT_EQ(text, "one\ntwo\n\nthree");
    device.Close();
}

TEST(PaneBacklog, a_hidden_pane_gets_its_text_in_slices_when_shown_and_new_text_waits_behind_them)
{
    TPaneBacklog backlog;
    EXPECT_TRUE(backlog.Arrived("shown at once", true));
    EXPECT_FALSE(backlog.Arrived(std::string(TPaneBacklog::kSlice + 10, 'h'), false));
    EXPECT_EQ(backlog.Pending().size(), TPaneBacklog::kSlice + 10);
    // Shown now, but older text waits: the new text goes behind it.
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
    EXPECT_TRUE(backlog.Arrived("then at once again", true));
    EXPECT_TRUE(backlog.NextSlice().empty());

    backlog.Arrived("dropped", false);
    backlog.Clear();
    EXPECT_FALSE(backlog.Waiting());
    EXPECT_TRUE(backlog.Pending().empty());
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
    // Windows finds no folder on the way to the file.
    EXPECT_EQ(records.LogProblem().rfind("Cannot write " + folder.path + "/logs/", 0), 0u) << records.LogProblem();
#else
    EXPECT_NE(records.LogProblem().find("Not a directory"), std::string::npos) << records.LogProblem();
#endif
    records.Requested("1.dat", "127.0.0.2", 4000, 70000);  // the ledger works all the same
    EXPECT_TRUE(records.Ledger().Fate("1.dat", orb::update::TRunPhase::rpBefore).requested);
    EXPECT_EQ(records.OutcomeText({orb::update::TOutcomeKind::okComplete, "Operation complete!", {}, 13}),
              "Operation complete!");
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

}  // namespace
