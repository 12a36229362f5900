/*
 * Creates update workers and keeps one wait function for the whole process, with a mutex around
 * each access to it.
 */
#include "app/Unit2.h"

#include <mutex>

namespace {

std::mutex sleepMutex;
TUpdateSleep sleepHook;

}  // namespace

UpdateThread::UpdateThread(bool CreateSuspended, std::shared_ptr<orb::station::TScreenTie> window,
                           std::shared_ptr<orb::station::TRunRecords> records, orb::station::TRunSettings settings)
    : TRunWorker(std::move(window), std::move(records), std::move(settings))
{
    if (!CreateSuspended)
        Start();
}

std::unique_ptr<orb::station::TRunWorker> NewUpdateThread(std::shared_ptr<orb::station::TScreenTie> window,
                                                          std::shared_ptr<orb::station::TRunRecords> records,
                                                          orb::station::TRunSettings settings)
{
    // True skips Start in the constructor, so the caller decides when the run begins.
    return std::make_unique<UpdateThread>(true, std::move(window), std::move(records), std::move(settings));
}

void SetUpdateSleep(TUpdateSleep sleep)
{
    std::lock_guard lock(sleepMutex);
    sleepHook = std::move(sleep);
}

TUpdateSleep UpdateSleep()
{
    std::lock_guard lock(sleepMutex);
    // The copy is made before the lock is released, so callers wait without holding the mutex and
    // a later SetUpdateSleep leaves their copy unchanged.
    return sleepHook;
}
