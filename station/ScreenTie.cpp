#include "station/ScreenTie.h"

#include "platform/Thread.h"

namespace orb::station {
namespace {

class EScreenGone : public update::ERunAbandoned {
public:
    EScreenGone() : update::ERunAbandoned("The window has been closed") {}
};

}  // namespace

void TScreenTie::Cut()
{
    screen_ = nullptr;
    // A worker in the middle of a port call finishes it first; the wait
    // keeps serving the UI calls that call may be waiting for.
    ui::WaitUntil([this] { return portLock_.try_lock(); });
    port_ = nullptr;
    portLock_.unlock();
}

void TScreenTie::OnScreen(const std::function<void(TRunScreen&)>& call)
{
    try {
        ui::Synchronize([&] {
            if (!screen_)
                throw EScreenGone();
            call(*screen_);
        });
    } catch (const ESynchronizeAborted&) {
        throw EScreenGone();
    }
}

void TScreenTie::WithPort(const std::function<void(TComm&)>& use)
{
    // Cut may be waiting for the lock: it looks again once it is free.
    struct NotifyAfterUnlock {
        ~NotifyAfterUnlock() { ui::Notify(); }
    } notify;
    std::lock_guard lock(portLock_);
    if (!port_)
        throw EScreenGone();
    use(*port_);
}

}  // namespace orb::station
