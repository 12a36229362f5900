#include "app/Unit2.h"

#include "station/Texts.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

std::mutex sleepMutex;
TUpdateSleep sleepHook;

// A sleep that a stop wakes, or the tests' hook (the run looks at the stop
// after every wait all the same).
void Wait(std::uint32_t milliseconds, const std::atomic<bool>* stop)
{
    TUpdateSleep sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = sleepHook;
    }
    if (sleep)
        sleep(milliseconds);
    else
        orb::update::SleepUnlessStopped(milliseconds, stop);
}

orb::station::TRunSettings WindowRun(std::shared_ptr<std::atomic<bool>> stop)
{
    orb::station::TRunSettings settings;
    // The flag lives as long as the worker's settings, whatever the window does.
    settings.stop = stop.get();
    settings.sleep = [stop](std::uint32_t milliseconds) { Wait(milliseconds, stop.get()); };
    settings.stoppedText = orb::station::StoppedByOperatorText();
    // The TFTP server serves from the working folder.
    settings.imageFolder = std::filesystem::current_path().string();
    return settings;
}

}  // namespace

UpdateThread::UpdateThread(bool CreateSuspended, std::shared_ptr<orb::station::TScreenTie> window,
                           std::shared_ptr<orb::station::TRunRecords> records,
                           std::shared_ptr<std::atomic<bool>> stop)
    : TRunWorker(std::move(window), std::move(records),
                 WindowRun(stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false)))
{
    if (!CreateSuspended)
        Start();
}

void SetUpdateSleep(TUpdateSleep sleep)
{
    std::lock_guard lock(sleepMutex);
    sleepHook = std::move(sleep);
}
