#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>

#include "platform/tests/TestSystem.h"

namespace orb::test {
namespace {

bool Counters(PROCESS_MEMORY_COUNTERS& counters)
{
    counters = {};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) != 0;
}

}  // namespace

long long StartPeakResident()
{
    PROCESS_MEMORY_COUNTERS counters;
    return Counters(counters) ? (long long)counters.WorkingSetSize : -1;
}

long long PeakResident()
{
    PROCESS_MEMORY_COUNTERS counters;
    return Counters(counters) ? (long long)counters.PeakWorkingSetSize : -1;
}

}  // namespace orb::test
