#include "station/DeviceLine.h"

#include "platform/PortAccess.h"
#include "serial/Comm.h"
#include "station/Texts.h"
#include "update/Preflight.h"

#include <optional>

namespace orb::station {

void OnPortLost(TComm& comm, std::function<void()> lost)
{
    // The layer reports a hang-up (the other end closed, the adapter
    // unplugged) once, as an I/O error.
    comm.OnError = [lost = std::move(lost)](orb::TComponent*, std::int32_t errors) {
        if (std::uint32_t(errors) & orb::CE_IOE)
            lost();
    };
}

void SetDeviceLineSettings(TComm& comm)
{
    comm.SetBaudRate(br115200);
    comm.SetDataBits(da8);
    comm.SetParity(paNone);
    comm.SetStopBits(sb10);
    comm.SetFlowControl(fcDefault);
    comm.SetMonitorEvents(kAllCommEvents);
}

std::string TDeviceLine::Check(const std::string& name)
{
    const TPortAccess access = PortAccess(name);
    // In use shows only when opening: the open says so itself.
    if (access.kind == TPortAccessKind::pkOpenable || access.kind == TPortAccessKind::pkInUse)
        return {};
    return update::PortOpenFailure(name, access);
}

std::string TDeviceLine::Open(const std::string& name)
{
    name_ = name;
    lost_ = false;
    // Raw mode and the login would land on the operator's own screen.
    if (IsOwnTerminal(name))
        return update::PortOpenFailure(name, {TPortAccessKind::pkOwnTerminal, {}, {}});
    keeper_.WithPort([&](TComm& comm) { comm.SetDeviceName(name); });
    // Open stays quiet when the device cannot be opened; the reason is the
    // system's, kept by the component.
    bool opened = false;
    int openErrno = 0;
    std::uint32_t openError = 0;
    std::optional<ECommError> setUpFailed;
    keeper_.WithPort([&](TComm& comm) {
        try {
            comm.Open();
        } catch (const ECommError& error) {
            // Opened, but it takes no serial settings (/dev/null, a
            // terminal-less character device): closed again at once.
            setUpFailed = error;
            comm.Close();
        }
        opened = comm.Enabled();
        openErrno = comm.LastOpenErrno();
        openError = comm.LastOpenError();
    });
    if (setUpFailed) {
        if (setUpFailed->Code() == ERROR_INVALID_FUNCTION)
            return update::PortOpenFailure(name, {TPortAccessKind::pkNotSerial, {}, {}});
        return update::PortOpenFailure(name, {TPortAccessKind::pkOther, setUpFailed->Message(), {}});
    }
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
    if (Lost())
        return -1;
    std::int32_t queued = -1;
    keeper_.WithPort([&](TComm& comm) { queued = comm.OutQueCount(); });
    return queued;
}

std::string TDeviceLine::LostReason()
{
    if (!keeper_.PortLost())
        return {};
    return LostRunText(name_, PortStillThere(name_));
}

void TDeviceLine::Close()
{
    keeper_.WithPort([](TComm& comm) { comm.Close(); });
}

}  // namespace orb::station
