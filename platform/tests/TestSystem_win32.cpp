/*
 * Answers the memory and thread questions through Win32 calls. The two memory functions share
 * Counters and read different fields of the structure it fills; nothing is reset between them.
 */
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

namespace orb::test {

std::string ThisThreadName()
{
    using TGetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time because older Windows versions do not export it; without it the name
    // is empty.
    const auto getDescription = reinterpret_cast<TGetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!getDescription || FAILED(getDescription(GetCurrentThread(), &wide)))
        return {};
    std::string name;
    for (PWSTR c = wide; *c; ++c)
        name += char(*c);
    // GetThreadDescription allocated the text, and its caller must free it with LocalFree.
    LocalFree(wide);
    return name;
}

int ThisThreadPriority()
{
    return GetThreadPriority(GetCurrentThread());
}

}  // namespace orb::test
