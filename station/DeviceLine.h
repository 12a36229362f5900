// The device's end of a run on the PC: a serial port component set to the
// device's line settings, opened the way the procedure promises (the port,
// then RTS, then DTR, the first line at once), written one command line at a
// time, watched for a lost port, drained and closed.
//
// TDeviceLine is the procedure's serial side (update::TSerialSide) and is
// called on the run's thread. It reaches the port component only through a
// TPortKeeper: the flasher's devices own their ports and hand them over
// directly; the window's port lives with the window, and its keeper
// (TScreenTie) holds the window's lock for each call. A keeper is marked
// lost from any thread (the run session's lost-port rule, where the port's
// notifications run, when the layer reports the port hung up).
#pragma once

#include "update/UpdateProcedure.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class TComm;

namespace orb::station {

// The device's console: 115200 bit/s, 8 data bits, no parity, one stop bit,
// the driver's flow control left as it is, every event monitored. Set while
// the port is closed (the window's layout does the same at creation).
void SetDeviceLineSettings(TComm& comm);

// Ties the port's error event to the lost-port rule: a hang-up (the layer's
// CE_IOE, reported once) calls `lost`, on the UI thread.
void OnPortLost(TComm& comm, std::function<void()> lost);

class TPortKeeper {
public:
    virtual ~TPortKeeper() = default;
    // Runs `use` with the port on the calling thread. Raises
    // update::ERunAbandoned when the port has gone with its owner.
    virtual void WithPort(const std::function<void(TComm&)>& use) = 0;
    // The port's owner learnt that it is gone (any thread); a new run
    // begins with it there again.
    void MarkLost(bool lost = true) { lost_ = lost; }
    bool PortLost() const { return lost_; }

private:
    std::atomic<bool> lost_{false};
};

// A port the caller owns for the whole run.
class TOwnedPort : public TPortKeeper {
public:
    explicit TOwnedPort(TComm& comm) : comm_(comm) {}
    void WithPort(const std::function<void(TComm&)>& use) override { use(comm_); }

private:
    TComm& comm_;
};

class TDeviceLine : public update::TSerialSide {
public:
    explicit TDeviceLine(TPortKeeper& keeper) : keeper_(keeper) {}

    // What the system says against opening `name`, with its fix; empty when
    // nothing (the port is not opened).
    std::string Check(const std::string& name) override;
    // The name given to the component, the port opened, RTS and DTR raised.
    // A port that does not open gives the operator's reason and its fix.
    std::string Open(const std::string& name) override;
    // One command line in one write; a short write means the port is lost,
    // and every later line would be too: raises with the reason (LostPortText).
    void WriteLine(const std::string& bytes) override;
    std::int32_t OutputQueued() override;
    void Close() override;
    // The keeper's port hung up or was pulled out (LostRunText).
    std::string LostReason() override;

    // The port is lost (hung up, unplugged): what is still queued for it
    // will not leave, and the run does not wait for it.
    void MarkLost() { lost_ = true; }
    bool Lost() const { return lost_ || keeper_.PortLost(); }

private:
    TPortKeeper& keeper_;
    std::string name_;
    std::atomic<bool> lost_{false};
};

}  // namespace orb::station
