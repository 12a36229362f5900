#include "app/qt/QtUiLoop.h"

#include "platform/Thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <mutex>

// Shared with the wake handler, which any thread may still hold a copy of
// after the loop is gone: `target` is cleared under the lock before the
// object it points to is destroyed.
struct QtUiLoop::State {
    std::mutex mutex;
    QObject* target = nullptr;
    std::atomic<bool> posted{false};  // one queued drain covers many wake-ups
};

namespace {

// Runs the queued calls when Qt delivers an event posted by a wake-up. The
// event is never read here: it was made on the posting thread and handed
// over inside Qt, whose locks ThreadSanitizer cannot see. The calls come
// through orb::ui's own lock, which it does see.
class Drain : public QObject {
public:
    explicit Drain(std::atomic<bool>& posted) : posted_(posted) {}

    bool event(QEvent*) override
    {
        // Cleared first: a call queued while these run posts anew.
        posted_ = false;
        orb::ui::ProcessPending();
        return true;
    }

private:
    std::atomic<bool>& posted_;
};

}  // namespace

QtUiLoop::QtUiLoop() : state_(std::make_shared<State>())
{
    state_->target = new Drain(state_->posted);
    orb::ui::BindToCurrentThread();
    orb::ui::SetWakeHandler([state = state_] {
        if (state->posted.exchange(true))
            return;
        std::lock_guard lock(state->mutex);
        if (state->target)
            QCoreApplication::postEvent(state->target, new QEvent(QEvent::User));
    });
}

QtUiLoop::~QtUiLoop()
{
    orb::ui::SetWakeHandler(nullptr);
    QObject* target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->target;
        state_->target = nullptr;
    }
    delete target;
    orb::ui::Shutdown();
}
