#include "app/Unit2.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

std::mutex sleepMutex;
TUpdateSleep sleepHook;

// The window never stops a run: a plain sleep, or the tests' hook.
void Wait(std::uint32_t milliseconds)
{
    TUpdateSleep sleep;
    {
        std::lock_guard lock(sleepMutex);
        sleep = sleepHook;
    }
    if (sleep)
        sleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

orb::station::TRunSettings WindowRun()
{
    orb::station::TRunSettings settings;
    settings.sleep = Wait;
    // The TFTP server serves from the working folder.
    settings.imageFolder = std::filesystem::current_path().string();
    return settings;
}

}  // namespace

UpdateThread::UpdateThread(bool CreateSuspended, std::shared_ptr<orb::station::TScreenTie> window,
                           std::shared_ptr<orb::station::TRunRecords> records)
    : TRunWorker(std::move(window), std::move(records), WindowRun())
{
    if (!CreateSuspended)
        Start();
}

void SetUpdateSleep(TUpdateSleep sleep)
{
    std::lock_guard lock(sleepMutex);
    sleepHook = std::move(sleep);
}
