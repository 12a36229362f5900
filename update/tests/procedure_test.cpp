// RunUpdate against a scripted serial side and front end that write every
// call into one journal, so the order of reads, writes, waits and reports
// shows.
#include "update/UpdateProcedure.h"

#include <gtest/gtest.h>

#include <thread>

using namespace orb::update;

namespace {

class Journal : public TSerialSide, public TFrontEnd {
public:
    std::vector<std::string> calls;
    std::string openFailure;
    std::string user = "tovel", password = "tovel", address = "10.0.0.1";
    std::string transcript = "... Flash update succeeded. ...";
    std::function<void(const std::string& call)> onCall;  // may raise

    std::string Open(const std::string& name) override
    {
        Note("open " + name);
        return openFailure;
    }
    void WriteLine(const std::string& bytes) override { Note("write " + bytes); }
    void Close() override { Note("close"); }

    std::string PortName() override { return Read("port", "/dev/ttyX"); }
    std::string UserName() override { return Read("user", user); }
    std::string Password() override { return Read("password", password); }
    std::string Address() override { return Read("address", address); }
    std::string Transcript() override { return Read("transcript", transcript); }
    void StepBegun(int step, const std::string& maskedText) override
    {
        Note("step " + std::to_string(step) + " " + maskedText);
    }
    void Progress(int position) override { Note("progress " + std::to_string(position)); }
    void Outcome(const TOutcome& outcome) override
    {
        Note("outcome " + outcome.text + (outcome.detail.empty() ? "" : " / " + outcome.detail));
    }

    TSleep Sleep()
    {
        return [this](std::uint32_t ms) { Note("sleep " + std::to_string(ms)); };
    }

    void Note(const std::string& call)
    {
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

const std::vector<std::string> kFirstHalfCalls = {
    "read port", "open /dev/ttyX",
    "read user", "step 1 tovel", "write tovel\r", "sleep 100",
    "read password", "step 2 ********", "write tovel\r", "sleep 100",
    "step 3 /", "write /\r", "sleep 100",
    "read address", "step 4 firmware load 10.0.0.1 1.dat", "write firmware load 10.0.0.1 1.dat\r",
    "read address", "step 5 system firmware load 10.0.0.1 1.dat",
    "write system firmware load 10.0.0.1 1.dat\r", "sleep 80000",
    "read transcript",
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UpdateProcedure, a_successful_run_reads_each_input_when_its_step_runs_and_reports_every_step)
{
    Journal j;
    const TOutcome outcome = RunUpdate(j, j, {j.Sleep()});
    const std::string fis = "fis create -b 0x00100000 -l 0x00760000 -f 0x80040000 -e 0x00100040 managed";
    EXPECT_EQ(j.calls, Concat(kFirstHalfCalls, {
        "progress 10",
        "step 6 system reboot", "write system reboot\r", "sleep 1500", "progress 20",
        "step 7 \x03", "write \x03\r", "sleep 1000",
        "step 8 fis load managed", "write fis load managed\r", "sleep 1000", "progress 30",
        "step 9 fis init", "write fis init\r", "sleep 500",
        "step 10 y", "write y\r", "sleep 3000", "progress 40",
        "step 11 " + fis, "write " + fis + "\r", "sleep 180000", "progress 70",
        "step 12 reset", "write reset\r", "sleep 12000", "progress 80",
        "read address", "step 13 firmware load 10.0.0.1 2.dat", "write firmware load 10.0.0.1 2.dat\r",
        "sleep 160000", "progress 100",
        "outcome Operation complete!", "close"}));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okComplete);
    EXPECT_EQ(outcome.lastStep, 13);
}

TEST(UpdateProcedure, without_the_success_text_the_run_fails_after_the_first_half)
{
    Journal j;
    j.transcript = "Flash update failed.";
    const TOutcome outcome = RunUpdate(j, j, {j.Sleep()});
    EXPECT_EQ(j.calls, Concat(kFirstHalfCalls, {"outcome Operation Failed!", "close"}));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okFailed);
    EXPECT_EQ(outcome.lastStep, 5);
}

TEST(UpdateProcedure, a_port_that_does_not_open_ends_the_run_with_its_reason_and_sends_nothing)
{
    Journal j;
    j.openFailure = "Cannot open /dev/ttyX: No such file or directory.";
    const TOutcome outcome = RunUpdate(j, j, {j.Sleep()});
    EXPECT_EQ(j.calls, (std::vector<std::string>{"read port", "open /dev/ttyX",
                                                 "outcome " + j.openFailure, "close"}));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
    EXPECT_EQ(outcome.lastStep, 0);
}

TEST(UpdateProcedure, an_input_too_long_for_its_line_ends_the_run_before_that_line)
{
    const struct {
        const char* name;
        std::string Journal::*field;
        std::size_t length;
        const char* says;
        int linesBefore;
    } rows[] = {
        {"user name", &Journal::user, 127, "The user name has 127 characters; at most 126", 0},
        {"password", &Journal::password, 127, "The password has 127 characters; at most 126", 1},
        {"address", &Journal::address, 100, "The local IP address has 100 characters; at most 99", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        j.*row.field = std::string(row.length, '1');
        const TOutcome outcome = RunUpdate(j, j, {j.Sleep()});
        EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
        EXPECT_NE(outcome.text.find(row.says), std::string::npos) << outcome.text;
        int writes = 0;
        for (const std::string& call : j.calls)
            writes += call.rfind("write ", 0) == 0;
        EXPECT_EQ(writes, row.linesBefore);
        EXPECT_EQ(j.calls.back(), "close");
    }
}

TEST(UpdateProcedure, a_failure_in_a_wait_ends_the_run_with_its_message_and_closes_the_port)
{
    Journal j;
    const TOutcome outcome = RunUpdate(j, j, {[](std::uint32_t) { throw std::runtime_error("no memory"); }});
    EXPECT_EQ(outcome.kind, TOutcomeKind::okError);
    EXPECT_EQ(outcome.text, "no memory");
    EXPECT_EQ(outcome.lastStep, 1);
    EXPECT_EQ(j.calls.back(), "close");
}

TEST(UpdateProcedure, an_abandoned_run_ends_at_once_without_report_or_close)
{
    Journal j;
    j.onCall = [](const std::string& call) {
        if (call == "step 3 /")
            throw ERunAbandoned("gone");
    };
    EXPECT_THROW(RunUpdate(j, j, {j.Sleep()}), ERunAbandoned);
    EXPECT_EQ(j.calls.back(), "step 3 /");
}

TEST(UpdateProcedure, the_stop_flag_ends_the_run_between_steps_with_no_line_cut)
{
    const struct {
        const char* name;
        const char* stopAfter;  // the call after which the flag is set
        int lastStep;
    } rows[] = {
        {"before anything", "", 0},
        {"during the long wait", "sleep 80000", 5},
        {"during a second-half wait", "sleep 1500", 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Journal j;
        std::atomic<bool> stop{*row.stopAfter == '\0'};
        j.onCall = [&](const std::string& call) {
            if (call == row.stopAfter)
                stop = true;
        };
        const TOutcome outcome = RunUpdate(j, j, {j.Sleep(), &stop});
        EXPECT_EQ(outcome.kind, TOutcomeKind::okStopped);
        EXPECT_EQ(outcome.lastStep, row.lastStep);
        EXPECT_NE(outcome.detail.find("before step " + std::to_string(row.lastStep + 1) + " of 13"),
                  std::string::npos) << outcome.detail;
        ASSERT_GE(j.calls.size(), 2u);
        EXPECT_EQ(j.calls[j.calls.size() - 2].rfind("outcome Stopped", 0), 0u);
        EXPECT_EQ(j.calls.back(), "close");
    }
}

TEST(UpdateProcedure, the_default_wait_ends_early_when_the_stop_flag_is_set)
{
    Journal j;
    std::atomic<bool> stop{false};
    std::jthread stopper;
    j.onCall = [&](const std::string& call) {
        if (call == "step 5 system firmware load 10.0.0.1 1.dat")
            stopper = std::jthread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                stop = true;
            });
    };
    // The first three waits are real (300 ms); the 80 s one is cut short.
    const auto start = std::chrono::steady_clock::now();
    const TOutcome outcome = RunUpdate(j, j, {nullptr, &stop});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(outcome.kind, TOutcomeKind::okStopped);
    EXPECT_EQ(outcome.lastStep, 5);
}

}  // namespace
