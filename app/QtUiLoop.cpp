#include "app/QtUiLoop.h"

#include "platform/Thread.h"

#include <QCoreApplication>
#include <QMetaObject>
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

QtUiLoop::QtUiLoop() : state_(std::make_shared<State>())
{
    state_->target = new QObject;
    orb::ui::BindToCurrentThread();
    orb::ui::SetWakeHandler([state = state_] {
        if (state->posted.exchange(true))
            return;
        std::lock_guard lock(state->mutex);
        if (!state->target)
            return;
        QMetaObject::invokeMethod(
            state->target,
            [state] {
                // Cleared first: a call queued while these run posts anew.
                state->posted = false;
                orb::ui::ProcessPending();
            },
            Qt::QueuedConnection);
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
