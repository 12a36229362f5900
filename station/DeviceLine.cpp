#include "station/DeviceLine.h"

#include "platform/PortAccess.h"
#include "serial/Comm.h"
#include "station/Texts.h"
#include "update/Preflight.h"

namespace orb::station {

void SetDeviceLineSettings(TComm& comm)
{
    comm.SetBaudRate(br115200);
    comm.SetDataBits(da8);
    comm.SetParity(paNone);
    comm.SetStopBits(sb10);
    comm.SetFlowControl(fcDefault);
    comm.SetMonitorEvents(kAllCommEvents);
}

std::string TDeviceLine::Open(const std::string& name)
{
    name_ = name;
    lost_ = false;
    keeper_.WithPort([&](TComm& comm) { comm.SetDeviceName(name); });
    // Open stays quiet when the device cannot be opened; the reason is the
    // system's, kept by the component.
    bool opened = false;
    int openErrno = 0;
    std::uint32_t openError = 0;
    keeper_.WithPort([&](TComm& comm) {
        comm.Open();
        opened = comm.Enabled();
        openErrno = comm.LastOpenErrno();
        openError = comm.LastOpenError();
    });
    if (!opened)
        return update::PortOpenFailure(name, PortOpenFailed(name, openErrno, openError));
    keeper_.WithPort([](TComm& comm) {
        comm.SetRTSState(true);
        comm.SetDTRState(true);
    });
    return {};
}

void TDeviceLine::WriteLine(const std::string& bytes)
{
    std::int32_t written = -1;
    keeper_.WithPort([&](TComm& comm) { written = comm.Write(bytes.data(), std::uint32_t(bytes.size())); });
    // At the device's rate a line goes out whole unless the port has failed
    // (a USB adapter pulled out).
    if (written == std::int32_t(bytes.size()))
        return;
    lost_ = true;
    throw orb::Exception(LostPortText(name_, written, bytes.size(), PortStillThere(name_)));
}

std::int32_t TDeviceLine::OutputQueued()
{
    if (lost_)
        return -1;
    std::int32_t queued = -1;
    keeper_.WithPort([&](TComm& comm) { queued = comm.OutQueCount(); });
    return queued;
}

void TDeviceLine::Close()
{
    keeper_.WithPort([](TComm& comm) { comm.Close(); });
}

}  // namespace orb::station
