/*
 * Checks how worker threads hand calls to the UI thread and how a thread object lives from
 * creation to deletion. The fixture makes the test's own thread the UI thread, so a worker blocked
 * in Synchronize moves on only when that thread waits, runs the loop, serves pending calls or
 * shuts down. Results are read after a join with WaitFor or after an atomic value has shown that
 * the work is done. Further tests cover failed creation, escaping exceptions, names and
 * priorities.
 */
#include "platform/Thread.h"
#include "platform/tests/TestSystem.h"
#include "platform/tests/ThreadMakers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace orb;

namespace {

// Runs a closure as the thread's body. It is created suspended, so a test can set a name or
// priority before Start.
class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void()> body) : TThread(true), body_(std::move(body)) {}
    // The wait belongs in this destructor: by the time the base destructor runs, body_ and this
    // Execute are already gone.
    ~LambdaThread() override { WaitFor(); }

protected:
    void Execute() override { body_(); }

private:
    std::function<void()> body_;
};

class UiThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Binding anew for each test also undoes a Shutdown made by an earlier one.
        ui::BindToCurrentThread();
        ui::SetWakeHandler(nullptr);
    }
    // Handlers capture locals of the test body by reference, so none may stay installed once that
    // body has returned.
    void TearDown() override { ui::SetWakeHandler(nullptr); }
};

TEST_F(UiThreadTest, many_workers_calling_at_once_each_call_runs_once_on_the_ui_thread)
{
    constexpr int kThreads = 16;
    constexpr int kCalls = 300;
    long counter = 0;  // plain on purpose: only the UI thread may touch it
    std::atomic<int> wrongThread{0};
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<LambdaThread>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::make_unique<LambdaThread>([&] {
            for (int i = 0; i < kCalls; ++i)
                TThread::Synchronize([&] {
                    if (!ui::IsUiThread())
                        ++wrongThread;
                    ++counter;
                });
            // Counted before Notify, so that the wait this wakes finds the new value when it
            // checks its condition again.
            ++done;
            ui::Notify();
        }));
    }
    for (auto& w : workers)
        w->Start();
    // The wait itself runs the queued calls. A plain join of one worker after another would not
    // test this path.
    ui::WaitUntil([&] { return done == kThreads; });
    // 16 threads times 300 calls make 4800; a lost call, a repeated one or two overlapping
    // increments would change the sum.
    EXPECT_EQ(counter, long(kThreads) * kCalls);
    EXPECT_EQ(wrongThread, 0);
}

// The exception is thrown on the UI thread and caught on the worker. The second call then shows
// that the failure did not stop the serving of calls.
TEST_F(UiThreadTest, an_exception_inside_a_call_reaches_the_caller_and_the_loop_goes_on)
{
    std::string seen;
    int laterCalls = 0;
    LambdaThread worker([&] {
        try {
            TThread::Synchronize([] { throw Exception("Port not open (Error: -1)"); });
        } catch (const Exception& e) {
            seen = e.Message();
        }
        TThread::Synchronize([&] { ++laterCalls; });
    });
    worker.Start();
    // Both results are plain variables written during the worker's life, so they are read only
    // after this join.
    worker.WaitFor();
    EXPECT_EQ(seen, "Port not open (Error: -1)");
    EXPECT_EQ(laterCalls, 1);
}

TEST_F(UiThreadTest, waiting_for_a_worker_on_the_ui_thread_runs_its_calls_meanwhile)
{
    int calls = 0;
    LambdaThread worker([&] {
        for (int i = 0; i < 50; ++i)
            TThread::Synchronize([&] { ++calls; });
    });
    worker.Start();
    worker.WaitFor();  // would deadlock if the wait did not run queued calls
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(calls, 50);
}

// Covers both ways a call can be aborted: the first is already queued when Shutdown comes, the
// second is made afterwards. Hence two aborts and no run.
TEST_F(UiThreadTest, shutdown_aborts_a_waiting_call_and_refuses_later_ones)
{
    std::atomic<bool> queued{false};
    std::atomic<int> aborted{0};
    bool ran = false;
    ui::SetWakeHandler([&] { queued = true; });
    LambdaThread worker([&] {
        for (int i = 0; i < 2; ++i) {
            try {
                TThread::Synchronize([&] { ran = true; });
            } catch (const ESynchronizeAborted&) {
                ++aborted;
            }
        }
    });
    worker.Start();
    // Spins instead of using ui::WaitUntil, which would run the queued call and leave nothing for
    // Shutdown to abort.
    while (!queued)
        std::this_thread::yield();
    ui::Shutdown();
    // The UI thread is gone as far as the worker knows: it must end by itself.
    ui::WaitUntil([&] { return worker.Finished(); });
    worker.WaitFor();
    EXPECT_FALSE(ran);
    EXPECT_EQ(aborted, 2);
}

TEST_F(UiThreadTest, calls_during_shutdown_never_hang_whichever_side_wins)
{
    // Bounded: a few rounds of workers racing a shutdown.
    for (int round = 0; round < 20; ++round) {
        // The previous round ended in Shutdown, so calls would be refused from the start without a
        // new binding.
        ui::BindToCurrentThread();
        std::atomic<int> finished{0};
        std::vector<std::unique_ptr<LambdaThread>> workers;
        for (int t = 0; t < 4; ++t)
            workers.push_back(std::make_unique<LambdaThread>([&] {
                for (int i = 0; i < 100; ++i) {
                    try {
                        TThread::Synchronize([] {});
                    } catch (const ESynchronizeAborted&) {
                        // One abort ends the worker's loop, since calls after a shutdown are
                        // refused too. Either way out of the loop reaches the count below.
                        break;
                    }
                }
                ++finished;
            }));
        for (auto& w : workers)
            w->Start();
        // Serves what is queued at this moment, so a round may mix calls that ran with calls that
        // Shutdown aborts.
        ui::ProcessPending();
        ui::Shutdown();
        for (auto& w : workers)
            w->WaitFor();
        EXPECT_EQ(finished, 4);
    }
}

TEST_F(UiThreadTest, the_wake_handler_is_told_of_each_queued_call)
{
    constexpr int kCalls = 5;
    // Atomic because the handler runs on the calling worker, not on the UI thread.
    std::atomic<int> wakes{0};
    ui::SetWakeHandler([&] { ++wakes; });
    LambdaThread worker([] {
        for (int i = 0; i < kCalls; ++i)
            TThread::Synchronize([] {});
    });
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(wakes, kCalls);
}

TEST_F(UiThreadTest, synchronize_on_the_ui_thread_runs_the_call_at_once)
{
    int calls = 0;
    TThread::Synchronize([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // Zero shows that the call bypassed the queue. Queued on its own thread, it would have waited
    // for itself.
    EXPECT_EQ(ui::ProcessPending(), 0);
}

TEST_F(UiThreadTest, run_serves_calls_until_quit)
{
    int calls = 0;
    LambdaThread worker([&] {
        for (int i = 0; i < 10; ++i)
            TThread::Synchronize([&] { ++calls; });
        // Synchronize returns only after its call has run, so all ten are done before the loop is
        // told to stop.
        ui::Quit();
    });
    worker.Start();
    ui::Run();
    worker.WaitFor();
    EXPECT_EQ(calls, 10);
}

// Deletes itself when its body ends. Its destructor therefore has no WaitFor, and the flags live
// in the test, which can read them after the object is gone.
class SelfReleasing : public TThread {
public:
    SelfReleasing(std::atomic<bool>& deleted, std::atomic<bool>& ran)
        : TThread(true), deleted_(deleted), ran_(ran)
    {
        SetFreeOnTerminate(true);
    }
    ~SelfReleasing() override
    {
        // The flag is set before Notify; the other way round, the woken wait could still see false
        // and go back to sleep.
        deleted_ = true;
        ui::Notify();
    }

protected:
    void Execute() override
    {
        TThread::Synchronize([this] { ran_ = true; });
    }

private:
    std::atomic<bool>& deleted_;
    std::atomic<bool>& ran_;
};

TEST_F(UiThreadTest, a_self_releasing_thread_deletes_itself_when_its_body_ends)
{
    std::atomic<bool> deleted{false}, ran{false};
    (new SelfReleasing(deleted, ran))->Start();
    // The object may vanish at any time after Start, so no pointer is kept and only the flag is
    // watched.
    ui::WaitUntil([&] { return deleted.load(); });
    EXPECT_TRUE(ran);
}

TEST_F(UiThreadTest, an_exception_escaping_the_body_is_kept)
{
    LambdaThread worker([] { throw Exception("body failed"); });
    worker.Start();
    worker.WaitFor();
    // An assertion rather than an expectation, because rethrowing a null exception pointer is
    // undefined.
    ASSERT_TRUE(worker.FatalException());
    try {
        std::rethrow_exception(worker.FatalException());
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "body failed");
    }
}

TEST_F(UiThreadTest, a_thread_that_cannot_be_created_raises_and_leaves_nothing_to_wait_for)
{
    std::atomic<int> runs{0};
    {
        LambdaThread worker([&] { ++runs; });
        {
            // Thread creation fails while this object is in scope, and works again after the
            // block.
            test::FailingThreadMaker failing;
            try {
                worker.Start();
                ADD_FAILURE() << "Start did not raise";
            } catch (const EThread& e) {
                EXPECT_EQ(e.Message(), test::FailingThreadMaker::kMessage);
            }
            EXPECT_FALSE(worker.Started());
            worker.WaitFor();  // returns: there is no body to wait for
        }
        // The object is as before Start: a later start runs the body.
        worker.Start();
        worker.WaitFor();
        EXPECT_EQ(runs, 1);
    }
    {
        test::FailingThreadMaker failing;
        // Declared after the failing maker, so it is destroyed first, while creation still fails.
        // Its destructor waits, and must not hang on a body that never started.
        LambdaThread never([&] { ++runs; });
        EXPECT_THROW(never.Start(), EThread);
    }  // destroying it returns at once
    EXPECT_EQ(runs, 1);
}

// Self-deletion takes effect only once a thread has run. After a failed Start the caller still
// owns the object and must delete it, exactly once.
TEST_F(UiThreadTest, a_self_releasing_thread_that_cannot_be_created_stays_with_its_caller)
{
    std::atomic<bool> deleted{false}, ran{false};
    auto* thread = new SelfReleasing(deleted, ran);
    {
        test::FailingThreadMaker failing;
        EXPECT_THROW(thread->Start(), EThread);
    }
    EXPECT_FALSE(deleted);
    delete thread;
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(ran);
}

// The object is gone once its body has failed, so nobody can ask it for FatalException; standard
// error is where the failure shows.
class FailsAlone : public TThread {
public:
    explicit FailsAlone(std::atomic<bool>& deleted) : TThread(true), deleted_(deleted)
    {
        SetFreeOnTerminate(true);
    }
    ~FailsAlone() override
    {
        deleted_ = true;
        ui::Notify();
    }

protected:
    void Execute() override { throw Exception("Cannot reach 10.0.0.9"); }

private:
    std::atomic<bool>& deleted_;
};

TEST_F(UiThreadTest, a_failure_that_ends_a_self_releasing_thread_is_written_to_standard_error)
{
    std::atomic<bool> deleted{false};
    ::testing::internal::CaptureStderr();
    (new FailsAlone(deleted))->Start();
    ui::WaitUntil([&] { return deleted.load(); });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("A thread ended with a failure: Cannot reach 10.0.0.9\n"), std::string::npos)
        << written;
}

// Passes false to the base for an immediate start. Making it through TThread::Create delays the
// body until ran_ and the Execute override exist.
class StartsAtOnce : public TThread {
public:
    explicit StartsAtOnce(std::atomic<bool>& ran) : TThread(false), ran_(ran) {}
    ~StartsAtOnce() override { WaitFor(); }

protected:
    void Execute() override { ran_ = true; }

private:
    std::atomic<bool>& ran_;
};

TEST_F(UiThreadTest, a_thread_created_not_suspended_starts_after_construction)
{
    std::atomic<bool> ran{false};
    std::unique_ptr<StartsAtOnce> t(TThread::Create<StartsAtOnce>(ran));
    t->WaitFor();
    EXPECT_TRUE(ran);
}

// The name is what tells a thread's processor time apart from outside; a
// name longer than the system takes must be cut, not refused.
TEST_F(UiThreadTest, a_named_thread_carries_its_name_cut_to_fifteen_bytes)
{
    // The rows have 8, 15 and 26 bytes: below the limit, exactly at it, and cut after "pas".
    const struct {
        std::string given;
        std::string shown;
    } rows[] = {
        {"orb comm", "orb comm"},
        {"fifteen bytes!!", "fifteen bytes!!"},
        {"a name well past the limit", "a name well pas"},
    };
    for (const auto& row : rows) {
        std::string seen;
        LambdaThread t([&seen] { seen = test::ThisThreadName(); });
        t.SetName(row.given);
        t.Start();
        t.WaitFor();
        EXPECT_EQ(seen, row.shown) << row.given;
    }
}

// Hundreds of transfer threads, workers and monitors must give way to the
// one that takes the requests and to the program's loop; a thread lowered
// lowers no other.
TEST_F(UiThreadTest, a_thread_that_gives_way_runs_below_the_others)
{
    // The yardstick for every row, and for the final check that lowering a worker left this thread
    // alone.
    const int before = test::ThisThreadPriority();
    const struct {
        const char* name;
        bool givesWay;  // SetGivesWay before Start
        bool lowersItself;
        bool lowered;
    } rows[] = {
        {"a plain thread", false, false, false},
        {"one started to give way", true, false, true},
        {"one that lowers itself", false, true, true},
    };
    for (const auto& row : rows) {
        int seen = before;
        LambdaThread t([&seen, &row] {
            if (row.lowersItself)
                LowerThisThreadsPriority();
            seen = test::ThisThreadPriority();
        });
        t.SetGivesWay(row.givesWay);
        t.Start();
        t.WaitFor();
        // A lower number means a lower priority here, so a thread that gives way must read
        // strictly less.
        if (row.lowered)
            EXPECT_LT(seen, before) << row.name;
        else
            EXPECT_EQ(seen, before) << row.name;
    }
    EXPECT_EQ(test::ThisThreadPriority(), before);
}

}  // namespace
