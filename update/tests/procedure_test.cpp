// RunUpdate against a scripted serial side and front end that write every
// call into one journal, so the order of reads, writes, waits and reports
// shows.
#include "update/UpdateProcedure.h"

#include "update/ImagePrint.h"
#include "update/RunLog.h"
#include "update/TransferLedger.h"
#include "update/tests/ExpectedScript.h"
#include "update/tests/TempFolder.h"

#include "platform/ProgramRights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace orb::update;

namespace {

// Runs RunUpdate without a device: one object plays both the serial side and the front end and
// notes their calls in one list, which the tests compare whole or from its end. Its fields choose
// the inputs and failures, and onCall lets a test act at an exact point, such as setting the stop
// flag or recording a transfer as a line is written. The expected lines come from ExpectedScript
// through ScriptLine, Step and Write. Later tests add a TTransferLedger, whose records decide the
// outcome together with the transcript; the last test drives that ledger alone.
class Journal : public TSerialSide, public TFrontEnd {
public:
    std::vector<std::string> calls;
    // What Open returns: empty means the port opened, anything else is the reason it did not.
    std::string openFailure;
    std::string checkFailure;  // what the look at the port finds
    std::string lostReason;    // the port's owner learnt that it is gone
    // ScriptLine builds its lines for this same user, password and address, so changing a default
    // here breaks the comparisons with the script.
    std::string user = "tovel", password = "tovel", address = "10.0.0.1";
    // The success text stands between other characters because it has to be found inside a longer
    // transcript.
    std::string transcript = "... Flash update succeeded. ...";
    std::function<void(const std::string& call)> onCall;  // may raise
    std::function<std::int32_t()> outputQueued;  // set: each call is noted

    // Leaves no note, so the expected call lists do not show when the port is looked at; a test
    // sees it only through the outcome's text.
    std::string Check(const std::string&) override { return checkFailure; }
    std::string Open(const std::string& name) override
    {
        // Noted before the result is returned, so an attempt that fails is in the list as well.
        Note("open " + name);
        return openFailure;
    }
    void WriteLine(const std::string& bytes) override { Note("write " + bytes); }
    std::int32_t OutputQueued() override
    {
        // Without the hook the queue counts as empty and nothing is noted, which keeps looks at
        // the queue out of the lists of tests that are not about closing.
        if (!outputQueued)
            return 0;
        const std::int32_t queued = outputQueued();
        Note("queued " + std::to_string(queued));
        return queued;
    }
    void Close() override { Note("close"); }
    // Not noted either; it is empty unless a test plays a port that was lost during the run.
    std::string LostReason() override { return lostReason; }

    std::string PortName() override { return Read("port", "/dev/ttyX"); }
    std::string UserName() override { return Read("user", user); }
    std::string Password() override { return Read("password", password); }
    std::string Address() override { return Read("address", address); }
    // The transcript is judged by the same function that LoggedRun in the log tests uses, so the
    // tests script a device's text and not a ready yes or no.
    bool SuccessSeen() override { return TranscriptHasSuccess(Read("transcript", transcript)); }
    void StepBegun(int step, const std::string& maskedText) override
    {
        // The text arrives already masked, so the list shows what a user would see in this entry
        // and the real bytes in the "write" entry after it.
        Note("step " + std::to_string(step) + " " + maskedText);
    }
    void Progress(int position) override { Note("progress " + std::to_string(position)); }
    void Outcome(const TOutcome& outcome) override
    {
        // A detail is joined on with " / ", so an entry that ends after the text proves that the
        // detail was empty.
        Note("outcome " + outcome.text + (outcome.detail.empty() ? "" : " / " + outcome.detail));
    }

    // Notes the wait and returns at once, so a run with minutes of waiting takes no time. The
    // function keeps a pointer to this journal and must not be called after the journal is gone.
    TSleep Sleep()
    {
        return [this](std::uint32_t ms) { Note("sleep " + std::to_string(ms)); };
    }

    // The options of a run with the journal's sleep and the images folder.
    TRunOptions Options(const std::atomic<bool>* stop = nullptr)
    {
        TRunOptions options;
        options.sleep = Sleep();
        options.stop = stop;
        options.imageFolder = images.path;
        return options;
    }

    // Each journal has its own images, so a test can delete or rewrite them without touching
    // another run's.
    orb::update::test::TempFolder images;

    void Note(const std::string& call)
    {
        // The call is stored before the hook runs, so when the hook throws, the call that set it
        // off is still the last entry in the list.
        calls.push_back(call);
        if (onCall)
            onCall(call);
    }

private:
    std::string Read(const char* what, const std::string& value)
    {
        Note(std::string("read ") + what);
        return value;
    }
};

// Line n of the script (1 to 13) as the oracle has it for the journal's
// inputs, without its line end.
std::string ScriptLine(int n)
{
    // Built at the first call and kept. Splitting at the carriage returns gives 13 entries, and
    // because each line in the script ends with one, nothing is left over after the last.
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> all;
        std::istringstream in(orb::update::test::ExpectedScript("10.0.0.1"));
        for (std::string line; std::getline(in, line, '\r');)
            all.push_back(line);
        return all;
    }();
    // The steps count from 1 and the vector from 0; at() throws for a number outside 1 to 13 where
    // [] would read past the end.
    return lines.at(n - 1);
}

// Puts back the carriage return that getline took off, since WriteLine gets the line with its end.
std::string Write(int n)
{
    return "write " + ScriptLine(n) + "\r";
}

// Fits the steps whose text is shown as it is sent. For step 2 it would give the password itself,
// so the expected lists write "step 2 ********" out.
std::string Step(int n)
{
    return "step " + std::to_string(n) + " " + ScriptLine(n);
}

// The inputs are read twice: all four before the port is opened, for the checks, and then each one
// again when its step needs it. Step 4 has no wait after it, so step 5 follows directly. The
// transcript is read only after the 80 seconds that follow step 5.
const std::vector<std::string> kFirstHalfCalls = {
    "read port", "read user", "read password", "read address", "open /dev/ttyX",
    "read user", Step(1), Write(1), "sleep 100",
    "read password", "step 2 ********", Write(2), "sleep 100",
    Step(3), Write(3), "sleep 100",
    "read address", Step(4), Write(4),
    "read address", Step(5), Write(5), "sleep 80000",
    "read transcript",
};

// Takes the first list by value, so kFirstHalfCalls stays as it is for the next test.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares the whole list, so an extra call, a missing one or two in the wrong order fails the
// test. The waits add up to 439300 ms, more than seven minutes, which the journal only notes.
TEST(UpdateProcedure, a_successful_run_reads_each_input_when_its_step_runs_and_reports_every_step)
{
    Journal j;
    const TOutcome outcome = RunUpdate(j, j, j.Options());
    EXPECT_EQ(j.calls, Concat(kFirstHalfCalls, {
        "progress 10",
        Step(6), Write(6), "sleep 1500", "progress 20",
        Step(7), Write(7), "sleep 1000",
        Step(8), Write(8), "sleep 1000", "progress 30",
        Step(9), Write(9), "sleep 500",
        Step(10), Write(10), "sleep 3000", "progress 40",
        Step(11), Write(11), "sleep 180000", "progress 70",
        Step(12), Write(12), "sleep 12000", "progress 80",
        "read address", Step(13), Write(13),
        "sleep 160000", "progress 100",
        "outcome Operation complete!", "close"}));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okComplete);
    EXPECT_EQ(outcome.lastStep, 13);
}

TEST(UpdateProcedure, without_the_success_text_the_run_fails_after_the_first_half)
{
    Journal j;
    j.transcript = "Flash update failed.";
    const TOutcome outcome = RunUpdate(j, j, j.Options());
    // The list ends without step 6: a device that did not confirm its first image is not rebooted,
    // and no progress is reported.
    EXPECT_EQ(j.calls, Concat(kFirstHalfCalls, {"outcome Operation Failed!", "close"}));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okFailed);
    EXPECT_EQ(outcome.lastStep, 5);
}

TEST(UpdateProcedure, a_port_that_does_not_open_ends_the_run_with_its_reason_and_sends_nothing)
{
    Journal j;
    j.openFailure = "Cannot open /dev/ttyX: No such file or directory.";
    const TOutcome outcome = RunUpdate(j, j, j.Options());
    // Close is called although the port did not open, so a serial side has to accept that.
    EXPECT_EQ(j.calls, (std::vector<std::string>{"read port", "read user", "read password", "read address",
                                                 "open /dev/ttyX", "outcome " + j.openFailure, "close"}));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
    EXPECT_EQ(outcome.lastStep, 0);
}

TEST(UpdateProcedure, a_bad_input_or_image_ends_the_run_before_the_port_is_opened)
{
    const struct {
        const char* name;
        std::function<void(Journal&)> change;
        // Only the start of the text is compared, because the sentence about a missing image goes
        // on with the folder's name.
        const char* says;
    } rows[] = {
        {"user name too long", [](Journal& j) { j.user = std::string(127, 'u'); },
         "The user name has 127 bytes; at most 126"},
        {"password too long", [](Journal& j) { j.password = std::string(127, 'p'); },
         "The password has 127 bytes; at most 126"},
        {"password with a line end", [](Journal& j) { j.password = "tovel\rreset"; },
         "The password holds a control character (0x0D at byte 6 of 11)"},
        {"address too long", [](Journal& j) { j.address = std::string(100, '1'); },
         "The local IP address has 100 bytes; at most 99"},
        {"address of no single machine", [](Journal& j) { j.address = "0.0.0.0"; },
         "The local IP address 0.0.0.0 names no single machine"},
        {"address not IPv4", [](Journal& j) { j.address = "10.0.0"; },
         "The local IP address \"10.0.0\" is not an IPv4 address"},
        {"2.dat missing", [](Journal& j) { std::filesystem::remove(j.images.path + "/2.dat"); },
         "The image file \"2.dat\" is not in "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        row.change(j);
        const TOutcome outcome = RunUpdate(j, j, j.Options());
        EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
        EXPECT_EQ(outcome.text.rfind(row.says, 0), 0u) << outcome.text;
        // All four inputs are read even when the first one checked is bad, and "open" is missing
        // from the list, so nothing could have been sent.
        EXPECT_EQ(j.calls, (std::vector<std::string>{"read port", "read user", "read password", "read address",
                                                     "outcome " + outcome.text, "close"}));
    }
}

// The problems come one to a line in a fixed order: inputs, images, then the port. A user can put
// all of them right before the next try.
TEST(UpdateProcedure, every_problem_before_the_run_is_named_at_once_and_the_port_is_left_alone)
{
    Journal j;
    j.user = std::string(127, 'u');
    j.address = "10.0.0";
    std::filesystem::remove(j.images.path + "/1.dat");
    // Opening with trunc and writing nothing leaves a file of 0 bytes, which gives a different
    // sentence from the missing 1.dat.
    std::ofstream(j.images.path + "/2.dat", std::ios::trunc);
    j.checkFailure = "Cannot open /dev/ttyX: Permission denied. Add your user to the dialout group.";
    const TOutcome outcome = RunUpdate(j, j, j.Options());
    EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
    EXPECT_EQ(outcome.text,
              "The user name has 127 bytes; at most 126 fit in a command line.\n"
              "The local IP address \"10.0.0\" is not an IPv4 address (four numbers from 0 to 255 with dots "
              "between, like 192.168.1.10).\n"
              "The image file \"1.dat\" is not in " + j.images.path + ".\n"
              "The image file \"2.dat\" in " + j.images.path + " is empty.\n" + j.checkFailure);
    // Not opened: the device's lines stay as they were.
    EXPECT_EQ(j.calls, (std::vector<std::string>{"read port", "read user", "read password", "read address",
                                                 "outcome " + outcome.text, "close"}));
}

TEST(UpdateProcedure, a_failure_in_a_wait_ends_the_run_with_its_message_and_closes_the_port)
{
    Journal j;
    TRunOptions options = j.Options();
    options.sleep = [](std::uint32_t) { throw std::runtime_error("no memory"); };
    const TOutcome outcome = RunUpdate(j, j, options);
    EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
    EXPECT_EQ(outcome.text, "no memory");
    EXPECT_EQ(outcome.lastStep, 1);
    EXPECT_EQ(j.calls.back(), "close");
}

// ERunAbandoned passes through RunUpdate to the caller, unlike the runtime_error in the test
// above, which becomes an outcome. Nothing more is called on the serial side or the front end.
TEST(UpdateProcedure, an_abandoned_run_ends_at_once_without_report_or_close)
{
    Journal j;
    j.onCall = [](const std::string& call) {
        // This note comes from StepBegun, before the line is written, so "write /" must not appear
        // after it.
        if (call == "step 3 /")
            throw ERunAbandoned("gone");
    };
    EXPECT_THROW(RunUpdate(j, j, j.Options()), ERunAbandoned);
    EXPECT_EQ(j.calls.back(), "step 3 /");
}

TEST(UpdateProcedure, the_stop_flag_ends_the_run_between_steps_with_no_line_cut)
{
    const std::string lost = "Lost the serial port /dev/ttyX: the device hung up. The run was stopped.";
    const struct {
        const char* name;
        // Compared with the text of a whole journal entry; empty means that the flag is set before
        // the run starts.
        const char* stopAfter;  // the call after which the flag is set
        int lastStep;
        std::string lostReason;  // a lost port's stop: the run ends with its error
    } rows[] = {
        {"before anything", "", 0, ""},
        {"during the long wait", "sleep 80000", 5, ""},
        {"during a second-half wait", "sleep 1500", 6, ""},
        {"a lost port during the long wait", "sleep 80000", 5, lost},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        std::atomic<bool> stop{*row.stopAfter == '\0'};
        j.onCall = [&](const std::string& call) {
            if (call == row.stopAfter) {
                // Set in the same call as the flag, so the reason is there when the run notices
                // the stop. A stop with a reason ends as okError with that reason, one without as
                // okStopped.
                j.lostReason = row.lostReason;
                stop = true;
            }
        };
        const TOutcome outcome = RunUpdate(j, j, j.Options(&stop));
        EXPECT_EQ(outcome.kind, row.lostReason.empty() ? TOutcomeKind::okStopped : TOutcomeKind::okError);
        EXPECT_EQ(outcome.lastStep, row.lastStep);
        // The detail names the step that was due next: a stop in the wait after step 5 says
        // "before step 6 of 13".
        EXPECT_NE(outcome.detail.find("before step " + std::to_string(row.lastStep + 1) + " of 13"),
                  std::string::npos) << outcome.detail;
        // Guards the index size() - 2 below, which would wrap round in a list of fewer than two
        // calls.
        ASSERT_GE(j.calls.size(), 2u);
        // The outcome comes right before the close, because this journal has no outputQueued hook
        // and so notes no look at the queue between them.
        EXPECT_EQ(j.calls[j.calls.size() - 2].rfind(row.lostReason.empty() ? "outcome Stopped" : "outcome " + lost, 0),
                  0u)
            << j.calls[j.calls.size() - 2];
        EXPECT_EQ(j.calls.back(), "close");
    }
}

// Closing a port too soon can lose bytes still waiting to be sent, so the run polls the queue
// first. It stops polling at 0, at a negative count, which means the port has failed, or when
// kDrainLimit has passed.
TEST(UpdateProcedure, the_port_is_closed_once_its_output_has_left_or_after_the_bound)
{
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        std::vector<std::int32_t> counts;  // the last one repeats
        bool portOpens;
        std::vector<std::string> lastCalls;  // before "close"; empty: no look at the queue
        // An empty queue still costs kFifoDrain before the close, a failed port costs nothing, and
        // a queue that does not move costs the full kDrainLimit, which this test really waits for.
        milliseconds atLeast;
    } rows[] = {
        {"the queue empties", {40, 12, 0}, true, {"queued 40", "queued 12", "queued 0"}, kFifoDrain},
        {"the port has failed", {-1}, true, {"queued -1"}, milliseconds(0)},
        {"the queue never empties", {5}, true, {"queued 5", "queued 5"}, kDrainLimit},
        {"nothing was written", {5}, false, {}, milliseconds(0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        // The run ends on a failure right after its first line.
        TRunOptions options = j.Options();
        options.sleep = [](std::uint32_t) { throw std::runtime_error("no memory"); };
        // With the port not opened no line is written, and the queue must not be asked although
        // the hook would answer 5.
        if (!row.portOpens)
            j.openFailure = "Cannot open /dev/ttyX: No such file or directory.";
        std::size_t call = 0;
        // Walks through the counts and stays on the last: {40, 12, 0} gives 40, 12, 0 and then 0
        // again, while {5} gives 5 at each look.
        j.outputQueued = [&] { return row.counts[std::min(call++, row.counts.size() - 1)]; };
        std::chrono::steady_clock::time_point closedAt;
        j.onCall = [&](const std::string& c) {
            // The moment is taken inside the call to Close, so work that RunUpdate does afterwards
            // is not counted as waiting.
            if (c == "close")
                closedAt = std::chrono::steady_clock::now();
        };
        const auto start = std::chrono::steady_clock::now();
        RunUpdate(j, j, options);
        // Makes sure the list is long enough for the iterators below to stay inside it: the looks
        // at the queue, the close and at least one call before them.
        ASSERT_GE(j.calls.size(), row.lastCalls.size() + 2);
        EXPECT_EQ(j.calls.back(), "close");
        // Takes as many entries as the row names from just before the close. For the queue that
        // does not empty these are the last two looks, however many came earlier.
        const std::vector<std::string> before(j.calls.end() - std::ptrdiff_t(row.lastCalls.size()) - 1,
                                              j.calls.end() - 1);
        EXPECT_EQ(before, row.lastCalls);
        const auto firstLook = std::find_if(j.calls.begin(), j.calls.end(),
                                            [](const std::string& c) { return c.rfind("queued", 0) == 0; });
        if (row.lastCalls.empty()) {
            EXPECT_EQ(firstLook, j.calls.end());
        } else if (firstLook != j.calls.end()) {
            // The user gets the result before the wait for the queue begins, so a port that is
            // stuck does not delay the report.
            EXPECT_EQ(std::prev(firstLook)->rfind("outcome ", 0), 0u) << "the queue is looked at after the outcome";
        }
        // Only a lower bound is checked, because a busy machine can make the wait longer.
        EXPECT_GE(closedAt - start, row.atLeast);
    }
}

TEST(UpdateProcedure, the_default_wait_ends_early_when_the_stop_flag_is_set)
{
    Journal j;
    std::atomic<bool> stop{false};
    // Declared after the flag and so destroyed before it: the destructor joins the thread while
    // the flag it writes to still exists.
    std::jthread stopper;
    j.onCall = [&](const std::string& call) {
        // Step 5 is reported before its line is written, so the 100 ms give the run time to get
        // into the long wait before the flag is set.
        if (call == Step(5))
            stopper = std::jthread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                stop = true;
            });
    };
    // The first three waits are real (300 ms); the 80 s one is cut short.
    const auto start = std::chrono::steady_clock::now();
    TRunOptions options = j.Options(&stop);
    // An empty sleep function makes RunUpdate use its own wait, the one that watches the stop
    // flag.
    options.sleep = nullptr;
    const TOutcome outcome = RunUpdate(j, j, options);
    // 20 seconds is far above the roughly 0.4 s expected, to allow for a slow machine, and far
    // below the 80 s that an uninterrupted wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okStopped);
    EXPECT_EQ(outcome.lastStep, 5);
}

}  // namespace

namespace {

using Feed = std::function<void(TTransferLedger&)>;

Feed Fetch(const std::string& file, int port, int result, const std::string& error = {})
{
    // result: 1 delivered, 0 failed, -1 still running
    return [=](TTransferLedger& ledger) {
        // The ledger matches an end to its request by address and port, so the two calls must name
        // the same pair, and transfers within one row use different ports.
        ledger.Requested(file, "10.0.0.2", port, 1000);
        if (result >= 0)
            ledger.Completed("10.0.0.2", port, result == 1, error);
    };
}

// Runs a and then b on the same ledger; the order counts, as in a failed try followed by a good
// one.
Feed Both(Feed a, Feed b)
{
    return [=](TTransferLedger& ledger) {
        a(ledger);
        b(ledger);
    };
}

// Windows adds why the requests may never have arrived: its firewall.
std::string NeverAsked(const std::string& image)
{
    std::string text = "The device never asked for \"" + image + "\".";
#ifdef _WIN32
    text += " " + orb::InboundBlockedHint();
#endif
    return text;
}

// The success text alone is not enough once a ledger is given: 2.dat must also have been delivered
// after the second half began. A fetch of 2.dat in the first half does not count, and a failed try
// is made good by a later delivery.
TEST(UpdateProcedure, the_outcome_rests_on_what_the_device_fetched_in_each_half)
{
    const Feed none = [](TTransferLedger&) {};
    const struct {
        const char* name;
        bool successText;
        Feed firstHalf, secondHalf;
        TOutcomeKind kind;
        std::string detail;
    } rows[] = {
        {"normal run", true, Fetch("1.dat", 1001, 1), Fetch("2.dat", 1002, 1), TOutcomeKind::okComplete, ""},
        {"2.dat never fetched", true, Fetch("1.dat", 1001, 1), none, TOutcomeKind::okFailed,
         NeverAsked("2.dat")},
        {"2.dat fetched only in the first half", true, Both(Fetch("1.dat", 1001, 1), Fetch("2.dat", 1003, 1)),
         Fetch("1.dat", 1002, 1), TOutcomeKind::okFailed, NeverAsked("2.dat")},
        {"2.dat failed", true, Fetch("1.dat", 1001, 1), Fetch("2.dat", 1002, 0, "Timeout"),
         TOutcomeKind::okFailed, "The device asked for \"2.dat\", but the transfer failed: Timeout."},
        {"2.dat failed, then delivered on a second try", true, Fetch("1.dat", 1001, 1),
         Both(Fetch("2.dat", 1002, 0), Fetch("2.dat", 1003, 1)), TOutcomeKind::okComplete, ""},
        {"2.dat still on its way", true, Fetch("1.dat", 1001, 1), Fetch("2.dat", 1002, -1),
         TOutcomeKind::okFailed,
         "The device asked for \"2.dat\", but the transfer had not ended when the wait was over."},
        {"1.dat never asked for", false, none, none, TOutcomeKind::okFailed,
         NeverAsked("1.dat")},
        {"1.dat failed without a known reason", false, Fetch("1.dat", 1001, 0), none, TOutcomeKind::okFailed,
         "The device asked for \"1.dat\", but the transfer failed."},
        {"1.dat aborted by the device", false, Fetch("1.dat", 1001, 0, "the peer sent TFTP error 3 \"Disk full\""),
         none, TOutcomeKind::okFailed,
         "The device asked for \"1.dat\", but the transfer failed: the peer sent TFTP error 3 \"Disk full\"."},
        {"1.dat delivered, no success text", false, Fetch("1.dat", 1001, 1), none, TOutcomeKind::okFailed,
         "The device received \"1.dat\" but did not report \"Flash update succeeded.\"."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        TTransferLedger ledger;
        if (!row.successText)
            j.transcript = "Flash update failed.";
        j.onCall = [&](const std::string& call) {
            if (call == Write(5))
                row.firstHalf(ledger);
            if (call == Write(13))
                row.secondHalf(ledger);
        };
        TRunOptions options = j.Options();
        // The other tests that use a journal's plain options leave this unset, and there the
        // transcript alone decides.
        options.transfers = &ledger;
        const TOutcome outcome = RunUpdate(j, j, options);
        EXPECT_EQ(outcome.kind, row.kind);
        // The text is the same for each kind of failure; only the detail tells the user which
        // image went wrong and how.
        EXPECT_EQ(outcome.text, row.kind == TOutcomeKind::okComplete ? "Operation complete!" : "Operation Failed!");
        EXPECT_EQ(outcome.detail, row.detail);
    }
}

// The device fetches 1.dat twice in the first half (a retry) and 2.dat in
// the second; each fetch serves the file as it is on disk at that moment
// and records the digest of those bytes, as the window's server does.
TEST(RunUpdate, an_image_that_changed_on_disk_during_the_run_is_named_and_no_success_is_reported)
{
    const std::string start1(70000, '1');
    // As long as the first content, so the size gives nothing away and only the digest shows the
    // change.
    const std::string other(70000, 'X');
    const std::string changed = "1.dat changed during the run: the device received " +
                                ShortDigest(PrintOf("1.dat", other).sha256) + ", Start checked " +
                                ShortDigest(PrintOf("1.dat", start1).sha256) + ".";
    const struct {
        const char* name;
        bool beforeFirstFetch;   // 1.dat rewritten after Start, before its first transfer
        bool betweenFetches;     // 1.dat rewritten between its two transfers
        const char* transcript;
        TOutcomeKind kind;
        std::string detail;
    } rows[] = {
        {"unchanged", false, false, "Flash update succeeded.", TOutcomeKind::okComplete, ""},
        {"changed before its transfer", true, false, "Flash update succeeded.", TOutcomeKind::okFailed, changed},
        {"changed between two transfers", false, true, "Flash update succeeded.", TOutcomeKind::okFailed, changed},
        {"changed, and the device failed too", true, false, "Flash update failed.", TOutcomeKind::okFailed,
         "The device received \"1.dat\" but did not report \"Flash update succeeded.\".\n" + changed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        j.transcript = row.transcript;
        TTransferLedger ledger;
        std::vector<TImagePrint> checked;
        // Counted up at each fetch, so the two transfers of 1.dat, on ports 2001 and 2002, stay
        // separate records in the ledger.
        int port = 2000;
        const auto fetch = [&](const std::string& file) {
            // Reads the file at the moment of the fetch, so a rewrite done just before it shows in
            // the recorded digest.
            std::ifstream in(j.images.path + "/" + file, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            ledger.Requested(file, "10.0.0.2", ++port, bytes.size(), PrintOf(file, bytes).sha256);
            ledger.Completed("10.0.0.2", port, true);
        };
        j.onCall = [&](const std::string& call) {
            // In the row that changes 1.dat between the fetches, the first transfer matches what
            // Start checked and the second does not; one that differs is enough to fail the run.
            if (call == Write(5)) {
                if (row.beforeFirstFetch)
                    j.images.Write("1.dat", other);
                fetch("1.dat");
                if (row.betweenFetches)
                    j.images.Write("1.dat", other);
                fetch("1.dat");
            }
            if (call == Write(13))
                fetch("2.dat");
        };
        TRunOptions options = j.Options();
        options.transfers = &ledger;
        const std::string logPath = j.images.path + "/run.log";
        auto log = TRunLog::AtPath(logPath);
        options.log = log.get();
        const TOutcome outcome = RunUpdate(j, j, options);
        // Destroys the log before the file is read back, so text it may still hold is written out.
        // The run has returned by then and no longer uses the pointer in the options.
        log.reset();
        EXPECT_EQ(outcome.kind, row.kind);
        EXPECT_EQ(outcome.text, row.kind == TOutcomeKind::okComplete ? "Operation complete!" : "Operation Failed!");
        EXPECT_EQ(outcome.detail, row.detail);
        std::ifstream in(logPath, std::ios::binary);
        const std::string logged{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The digest logged at Start is that of the first content in each row, also where the file
        // was rewritten later.
        EXPECT_NE(logged.find("image   at Start 1.dat 70000 bytes, SHA-256 " + PrintOf("1.dat", start1).sha256 + "\n"),
                  std::string::npos)
            << logged;
        if (!row.detail.empty()) {
            std::string oneLine = row.detail;
            // The log keeps an outcome to one entry, so the line break between the two sentences
            // of a detail is a blank there.
            std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
            EXPECT_NE(logged.find(": Operation Failed! " + oneLine + "\n"),
                      std::string::npos)
                << logged;
        }
        // What Start checked is the files as they were before the first line.
        const std::vector<std::string> notes = ledger.Changes();
        // One note for the file and not one for each transfer: with 1.dat changed before its first
        // fetch, both transfers differ and still give a single note.
        EXPECT_EQ(notes.size(), row.detail.empty() ? 0u : 1u);
        for (const TTransferRecord& record : ledger.Records())
            EXPECT_EQ(record.sha256.size(), 64u) << record.file;
    }
}

TEST(TransferLedger, an_end_goes_to_the_running_transfer_of_its_peer_and_a_stray_end_is_ignored)
{
    TTransferLedger ledger;
    std::vector<std::string> changes;
    ledger.OnChange = [&](const TTransferRecord& r) {
        // The result is written as its number: 0 while the transfer runs and 1 once it is
        // delivered.
        changes.push_back(r.file + " " + r.peer + " " + std::to_string(int(r.result)));
    };
    // A record takes its phase from the ledger when it is requested, so the phase has to be set
    // first.
    ledger.SetPhase(TRunPhase::rpFirstHalf);
    ledger.Requested("1.dat", "10.0.0.2", 1000, 5);
    // Both peers use port 1000, so the end below finds the right record only if the address is
    // compared too.
    ledger.Requested("1.dat", "10.0.0.3", 1000, 5);
    ledger.Completed("10.0.0.3", 1000, true);
    ledger.Completed("10.0.0.9", 1000, true);   // nobody asked
    // A late failure must not turn a delivered transfer into a failed one.
    ledger.Completed("10.0.0.3", 1000, false);  // that one has ended already
    const auto records = ledger.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].result, TTransferResult::trRunning);
    EXPECT_EQ(records[1].result, TTransferResult::trDelivered);
    EXPECT_EQ(records[1].phase, TRunPhase::rpFirstHalf);
    // Five calls give three changes: the two stray ends change no record and so are not reported.
    EXPECT_EQ(changes, (std::vector<std::string>{"1.dat 10.0.0.2:1000 0", "1.dat 10.0.0.3:1000 0",
                                                 "1.dat 10.0.0.3:1000 1"}));
}

}  // namespace
