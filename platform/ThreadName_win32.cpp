#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/Thread.h"

namespace orb {

void NameThisThread(const std::string& name)
{
    // Windows 10 1607 and later; looked up because older systems (and the
    // mingw headers) lack it. Without it the thread stays unnamed.
    using TSetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<TSetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!setDescription)
        return;
    const std::string cut = name.substr(0, 15);
    const std::wstring wide(cut.begin(), cut.end());
    setDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace orb
