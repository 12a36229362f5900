#include "platform/Thread.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

namespace orb {
namespace ui {
namespace {

struct PendingCall {
    const std::function<void()>* call;
    std::exception_ptr error;
    bool done = false;
    // Its caller alone waits on it: with one shared signal every finished
    // call would wake every waiting thread, and a hundred threads waking
    // for each call keep the UI thread from the mutex.
    std::condition_variable finished;  // notified under the queue's mutex
};

struct Queue {
    std::mutex mutex;
    std::condition_variable changed;   // a call was queued or Notify was called
    std::deque<PendingCall*> calls;
    std::thread::id uiThread;
    bool open = false;
    bool quit = false;
    unsigned long generation = 0;
    std::function<void()> wake;
};

Queue& TheQueue()
{
    // Never destroyed: self-releasing threads may still finish while the
    // program exits.
    static Queue* queue = new Queue;
    return *queue;
}

}  // namespace

void BindToCurrentThread()
{
    Queue& q = TheQueue();
    std::lock_guard lock(q.mutex);
    q.uiThread = std::this_thread::get_id();
    q.open = true;
    q.quit = false;
}

bool IsUiThread()
{
    Queue& q = TheQueue();
    std::lock_guard lock(q.mutex);
    return q.open && q.uiThread == std::this_thread::get_id();
}

void SetWakeHandler(std::function<void()> handler)
{
    Queue& q = TheQueue();
    std::lock_guard lock(q.mutex);
    q.wake = std::move(handler);
}

void Synchronize(const std::function<void()>& call)
{
    if (IsUiThread()) {
        call();
        return;
    }
    Queue& q = TheQueue();
    PendingCall pending{&call, nullptr, false, {}};
    std::function<void()> wake;
    {
        std::lock_guard lock(q.mutex);
        if (!q.open)
            throw ESynchronizeAborted();
        q.calls.push_back(&pending);
        ++q.generation;
        wake = q.wake;
    }
    q.changed.notify_all();
    if (wake)
        wake();
    std::unique_lock lock(q.mutex);
    pending.finished.wait(lock, [&] { return pending.done; });
    if (pending.error)
        std::rethrow_exception(pending.error);
}

int ProcessPending()
{
    Queue& q = TheQueue();
    int ran = 0;
    for (;;) {
        PendingCall* pending;
        {
            std::lock_guard lock(q.mutex);
            if (q.calls.empty() || q.uiThread != std::this_thread::get_id())
                return ran;
            pending = q.calls.front();
            q.calls.pop_front();
        }
        std::exception_ptr error;
        try {
            (*pending->call)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // Notified before the lock goes: the caller, and `pending` on
            // its stack, cannot go before.
            std::lock_guard lock(q.mutex);
            pending->error = std::move(error);  // the caller alone owns it now
            pending->done = true;
            pending->finished.notify_one();
        }
        ++ran;
    }
}

void Notify()
{
    Queue& q = TheQueue();
    {
        std::lock_guard lock(q.mutex);
        ++q.generation;
    }
    q.changed.notify_all();
}

void WaitUntil(const std::function<bool()>& done)
{
    Queue& q = TheQueue();
    const bool onUi = IsUiThread();
    for (;;) {
        if (onUi)
            ProcessPending();
        unsigned long seen;
        {
            std::lock_guard lock(q.mutex);
            seen = q.generation;
        }
        // The generation is read before the condition, so a Notify that
        // follows the test is never missed.
        if (done())
            return;
        std::unique_lock lock(q.mutex);
        q.changed.wait(lock, [&] {
            return q.generation != seen || (onUi && !q.calls.empty());
        });
    }
}

void Run()
{
    Queue& q = TheQueue();
    WaitUntil([&] {
        std::lock_guard lock(q.mutex);
        return q.quit;
    });
}

void Quit()
{
    Queue& q = TheQueue();
    {
        std::lock_guard lock(q.mutex);
        q.quit = true;
        ++q.generation;
    }
    q.changed.notify_all();
}

void Shutdown()
{
    Queue& q = TheQueue();
    {
        std::lock_guard lock(q.mutex);
        q.open = false;
        for (PendingCall* pending : q.calls) {
            pending->error = std::make_exception_ptr(ESynchronizeAborted());
            pending->done = true;
            pending->finished.notify_one();
        }
        q.calls.clear();
        ++q.generation;
    }
    q.changed.notify_all();
}

}  // namespace ui

namespace {

std::mutex makerMutex;
TThreadMaker maker;

std::thread MakeThread(std::function<void()> body)
{
    TThreadMaker make;
    {
        std::lock_guard lock(makerMutex);
        make = maker;
    }
    if (make)
        return make(std::move(body));
    return std::thread(std::move(body));
}

// Nobody holds a self-releasing thread to ask for its FatalException, so its
// end must not be silent.
void ReportLostFailure(std::exception_ptr error)
{
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        text = e.Message();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "an exception of unknown type";
    }
    std::fprintf(stderr, "A thread ended with a failure: %s\n", text.c_str());
}

}  // namespace

std::thread MakeSystemThread(std::function<void()> body)
{
    try {
        return MakeThread(std::move(body));
    } catch (const std::system_error& e) {
        throw EThread(e.code().message());
    }
}

TThreadMaker SetThreadMaker(TThreadMaker replacement)
{
    std::lock_guard lock(makerMutex);
    std::swap(maker, replacement);
    return replacement;
}

TThread::TThread(bool createSuspended) : createSuspended_(createSuspended) {}

TThread::~TThread()
{
    // Derived destructors must end the body first (WaitFor): Execute may not
    // run on a half-destroyed object. A self-releasing thread's std::thread
    // was detached at Start.
    if (thread_.joinable()) {
        Terminate();
        WaitFor();
    }
}

void TThread::AfterConstruction()
{
    if (!createSuspended_)
        Start();
}

void TThread::Start()
{
    if (starting_.exchange(true))
        return;
    // A self-releasing thread may be gone before the maker returns here, so
    // nothing of *this is touched after it starts; its body marks it started.
    const bool selfReleasing = freeOnTerminate_;
    std::thread thread;
    try {
        thread = MakeSystemThread([this] { Main(this); });
    } catch (...) {
        starting_ = false;
        throw;
    }
    if (selfReleasing) {
        thread.detach();
        return;
    }
    thread_ = std::move(thread);
    started_ = true;
}

void TThread::WaitFor()
{
    if (!started_)
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        return;
    ui::WaitUntil([this] { return finished_.load(); });
    if (thread_.joinable())
        thread_.join();
}

void TThread::Main(TThread* self)
{
    self->started_ = true;
    if (!self->name_.empty())
        NameThisThread(self->name_);
    if (self->givesWay_)
        LowerThisThreadsPriority();
    try {
        self->Execute();
    } catch (...) {
        self->fatal_ = std::current_exception();
    }
    if (self->freeOnTerminate_) {
        if (self->fatal_)
            ReportLostFailure(self->fatal_);
        delete self;
        return;
    }
    self->finished_ = true;
    ui::Notify();
}

}  // namespace orb
