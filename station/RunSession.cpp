#include "station/RunSession.h"

#include "serial/Comm.h"
#include "station/DeviceLine.h"
#include "station/RunRecords.h"

namespace orb::station {

TRunSession::TRunSession(TComm& port, std::shared_ptr<TPortKeeper> keeper, TConsoleRules rules)
    : port_(port), shared_(std::make_shared<TShared>()), intake_(rules)
{
    shared_->keeper = std::move(keeper);
    Tie();
}

TRunSession::TRunSession(std::unique_ptr<TComm> port, TConsoleRules rules)
    : owned_(std::move(port)), port_(*owned_), shared_(std::make_shared<TShared>()), intake_(rules)
{
    shared_->keeper = std::make_shared<TOwnedPort>(port_);
    port_.OnRxChar = [this](orb::TComponent*, std::uint32_t) { TakeConsole(); };
    Tie();
}

TRunSession::~TRunSession()
{
    // An own port closes while the intake it feeds is still there.
    owned_.reset();
}

void TRunSession::Tie()
{
    SetDeviceLineSettings(port_);
    // What is still queued for a port that is gone will not leave: the run
    // stops before its next line, and ends with the lost port's error.
    OnPortLost(port_, [shared = shared_] {
        shared->keeper->MarkLost();
        shared->stop->store(true);
    });
}

TRunSettings TRunSession::Begin(std::shared_ptr<TRunRecords> records)
{
    // No run is on: the port is closed, so neither its notifications nor a
    // worker look at what is replaced here.
    shared_->stop = std::make_shared<std::atomic<bool>>(false);
    shared_->keeper->MarkLost(false);
    records_ = std::move(records);
    {
        std::lock_guard lock(consoleMutex_);
        intake_.SetLog(records_ ? records_->SharedLog() : nullptr);
    }
    TRunSettings settings;
    settings.stop = shared_->stop.get();
    // The flag lives as long as the worker, whatever its front end does.
    settings.stopOwner = shared_->stop;
    return settings;
}

bool TRunSession::PortLost() const
{
    return shared_->keeper->PortLost();
}

void TRunSession::TakeConsole()
{
    std::lock_guard lock(consoleMutex_);
    intake_.TakeWaiting(port_);
}

void TRunSession::OnConsoleText(std::function<void(std::string_view text)> onText)
{
    std::lock_guard lock(consoleMutex_);
    intake_.OnText = std::move(onText);
}

void TRunSession::ResetConsole(const std::string& password)
{
    std::lock_guard lock(consoleMutex_);
    intake_.Reset(password);
}

void TRunSession::ConsoleNotice(const std::string& line)
{
    std::lock_guard lock(consoleMutex_);
    intake_.Notice(line);
}

void TRunSession::FlushConsole()
{
    std::lock_guard lock(consoleMutex_);
    intake_.Flush();
}

bool TRunSession::SuccessSeen()
{
    std::lock_guard lock(consoleMutex_);
    return intake_.SuccessSeen();
}

}  // namespace orb::station
