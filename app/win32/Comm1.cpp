/*
 * Builds a named, configured serial component and adapts its two-argument event to a plain
 * callback.
 */
#include "app/win32/Comm1.h"

#include "serial/Comm.h"
#include "station/DeviceLine.h"

TComm* CreateComm1(orb::TComponent* owner, std::function<void()> onRxChar)
{
    auto* comm = new TComm(owner);
    comm->SetDeviceName("Com1");
    orb::station::SetDeviceLineSettings(*comm);
    // An empty onRxChar would throw std::bad_function_call when the event fires, not here.
    comm->OnRxChar = [onRxChar = std::move(onRxChar)](orb::TComponent*, std::uint32_t) { onRxChar(); };
    return comm;
}
