// Worker threads and the hand-over of calls to the UI thread.
//
// One thread of the process is the UI thread (ui::BindToCurrentThread). Any
// other thread hands it work with ui::Synchronize: the call is queued, the UI
// thread runs it, and the caller blocks until it has finished; an exception
// thrown by the call is rethrown in the caller. The UI thread runs queued
// calls from its event loop (ui::ProcessPending, prompted by the wake
// handler) and also while it waits itself (TThread::WaitFor, ui::WaitUntil),
// so a worker waiting for the UI thread and a UI thread waiting for that
// worker never deadlock.
//
// When the UI thread is gone (ui::Shutdown), queued and later calls are not
// run: Synchronize raises ESynchronizeAborted instead of blocking for ever.
#pragma once

#include "platform/Exception.h"

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace orb {

// Start could not create the thread (the system is out of threads or memory).
class EThread : public Exception {
public:
    explicit EThread(const std::string& reason) : Exception("Thread creation error: " + reason) {}
};

// The call was not run because there is no UI thread to run it.
class ESynchronizeAborted : public Exception {
public:
    ESynchronizeAborted() : Exception("The user interface thread is not running") {}
};

namespace ui {

// Makes the calling thread the UI thread and opens the queue for calls.
void BindToCurrentThread();
bool IsUiThread();

// Called from any thread when a call is queued and the UI thread should run
// ProcessPending soon. An event loop installs it; it must not block.
void SetWakeHandler(std::function<void()> handler);

// Runs `call` on the UI thread and waits for it. On the UI thread itself the
// call runs at once.
void Synchronize(const std::function<void()>& call);

// UI thread: runs every queued call, oldest first. Returns how many ran.
int ProcessPending();

// UI thread: runs queued calls until `done` holds. Elsewhere: waits until
// `done` holds. Whoever changes what `done` reads calls Notify afterwards.
void WaitUntil(const std::function<bool()>& done);
void Notify();

// A minimal event loop for programs without a toolkit: runs queued calls
// until Quit is called (from any thread).
void Run();
void Quit();

// Aborts queued calls and refuses new ones until the next BindToCurrentThread.
void Shutdown();

}  // namespace ui

// How TThread::Start makes its system thread: the std::thread constructor,
// unless a test has put a maker in its place that fails as the system does
// when it is out of threads (std::system_error, EAGAIN). Returns the maker it
// replaces; an empty one restores the default. Set it while no thread starts.
using TThreadMaker = std::function<std::thread(std::function<void()> body)>;
TThreadMaker SetThreadMaker(TThreadMaker maker);

// A system thread for `body`, made as TThread::Start makes one; raises
// EThread when the system has no thread to give.
std::thread MakeSystemThread(std::function<void()> body);

// Names the calling thread where the system shows it (Linux: its comm;
// Windows: its description, which wine passes on as the Linux one), so that
// a thread's processor time can be told from outside. Cut to 15 bytes on
// both, Linux's longest.
void NameThisThread(const std::string& name);

// Makes the calling thread give way to the process's other threads when the
// cores are short: for threads of which there may be hundreds at once, so
// that the few that take requests and run the program's loop keep their
// turn. Only ever lowered; the thread keeps it to its end.
void LowerThisThreadsPriority();

// A thread with a body of its own (Execute), created suspended and started
// with Start. WaitFor blocks until the body has ended; on the UI thread it
// keeps running queued calls meanwhile. With FreeOnTerminate set before Start
// the object deletes itself when the body ends; nobody may touch it then.
// When the system thread cannot be created, Start raises EThread and the
// object is as before Start: not started, the caller's to delete (also when
// self-releasing), WaitFor and the destructor return at once.
// An exception that escapes Execute is kept as FatalException; a
// self-releasing thread, which nobody can ask, writes it to standard error.
class TThread {
public:
    // Threads always start through Start: C++ cannot start a body from the
    // base constructor before the derived part exists. A caller that wants
    // the thread running at once passes false and calls AfterConstruction
    // from the most derived constructor, or uses Create.
    explicit TThread(bool createSuspended);
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    template <class T, class... Args>
    static T* Create(Args&&... args)
    {
        T* thread = new T(std::forward<Args>(args)...);
        thread->AfterConstruction();
        return thread;
    }

    void AfterConstruction();
    void Start();
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    void SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }
    // Before Start: the name the body's thread takes (NameThisThread).
    void SetName(std::string name) { name_ = std::move(name); }
    // Before Start: the body's thread gives way to others
    // (LowerThisThreadsPriority), for threads there are hundreds of at once.
    void SetGivesWay(bool value) { givesWay_ = value; }
    bool FreeOnTerminate() const { return freeOnTerminate_; }
    bool Started() const { return started_; }
    bool Finished() const { return finished_; }
    void WaitFor();
    std::exception_ptr FatalException() const { return fatal_; }

    static void Synchronize(const std::function<void()>& call) { ui::Synchronize(call); }

protected:
    virtual void Execute() = 0;

private:
    static void Main(TThread* self);

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> starting_{false};  // Start has been called and not failed
    std::atomic<bool> started_{false};   // the system thread exists
    std::atomic<bool> finished_{false};
    bool freeOnTerminate_ = false;
    bool createSuspended_;
    std::string name_;
    bool givesWay_ = false;
    std::exception_ptr fatal_;
};

}  // namespace orb
