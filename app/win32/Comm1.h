// The window's serial port component, made apart from the window's file:
// the serial layer's names (platform/SerialApi.h) are the system's own and
// clash with the macros of <windows.h>, so no file includes both.
#pragma once

#include <functional>

class TComm;

namespace orb {
class TComponent;
}

// Comm1 as the layout sets it: "Com1", the device's line settings, every
// event monitored, `onRxChar` on each arrival (UI thread). Owned by `owner`.
TComm* CreateComm1(orb::TComponent* owner, std::function<void()> onRxChar);
