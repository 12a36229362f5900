/*
 * Keeps one serial port open for a benchmark and counts what its receive handler sees.
 * OpenWindowPort picks the handler: with a pane callback the text passes through the console
 * intake, otherwise the bytes are read and dropped. The handlers hold a reference to the caller's
 * Counts, which must outlive the open port.
 */
#include "bench/win32/BenchPort.h"

#include "serial/Comm.h"
#include "station/ConsoleIntake.h"
#include "station/DeviceLine.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
std::unique_ptr<TComm> port;
std::vector<char> buffer(4096);
orb::station::TConsoleIntake intake{orb::station::TConsoleRules{}};
}  // namespace

bool OpenWindowPort(const std::string& name, Counts& counts, std::function<void(std::string_view)> toPane)
{
    port = std::make_unique<TComm>(nullptr);
    port->SetDeviceName(name);
    orb::station::SetDeviceLineSettings(*port);
    if (toPane) {
        intake.OnText = [&counts, toPane](std::string_view text) {
            counts.bytes += std::int64_t(text.size());
            toPane(text);
        };
        port->OnRxChar = [&counts](orb::TComponent*, std::uint32_t) {
            ++counts.wakeUps;
            intake.TakeWaiting(*port);
        };
    } else {
        port->OnRxChar = [&counts](orb::TComponent*, std::uint32_t) {
            ++counts.wakeUps;
            // The queue is asked once per wake-up, and only this handler counts empty ones. With
            // 10,000 bytes waiting, the loop reads up to 4096, 4096 and 1808.
            std::int32_t waiting = port->InQueCount();
            if (waiting <= 0)
                ++counts.empty;
            while (waiting > 0) {
                const std::int32_t got =
                    port->Read(buffer.data(), std::uint32_t(std::min<std::int32_t>(waiting, std::int32_t(buffer.size()))));
                if (got <= 0)
                    break;
                counts.bytes += got;
                waiting -= got;
            }
        };
    }
    port->Open();
    if (!port->Enabled()) {
        std::fprintf(stderr, "%s did not open (error %lu)\n", name.c_str(), (unsigned long)port->LastOpenError());
        return false;
    }
    port->SetRTSState(true);
    port->SetDTRState(true);
    return true;
}

std::uint32_t CloseWindowPort()
{
    // Read before the reset below destroys the port object. Needs an earlier OpenWindowPort, as
    // port is null until then.
    const std::uint32_t narrowed = port->MonitorNarrowedTo();
    port->Close();
    port.reset();
    return narrowed;
}
