// orbeline-flash: the update of one or many devices from the command line.
// See --help; the work is done by TFleet (Fleet.h).
#include "platform/StopSignals.h"
#include "platform/SysInfo.h"
#include "platform/Terminal.h"
#include "tools/flash/Fleet.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace orb::flash;
    // Before any thread exists, so that every thread leaves the requests
    // to the one that takes them, outside any write.
    orb::TStopSignals stops;
    TParsed parsed = ParseCommandLine(argc, argv, std::getenv("ORBELINE_PASSWORD"), orb::ListSerialPorts(),
                                      orb::ListLocalAddresses());
    TStdOutput out(orb::TStdStream::ssOutput);
    TStdOutput err(orb::TStdStream::ssError);
    if (!parsed.run) {
        out.Write(parsed.out);
        err.Write(parsed.err);
        return parsed.exitStatus;
    }
    TFlashSettings settings = *parsed.run;
    settings.terminal = orb::IsTerminal(orb::TStdStream::ssOutput);
    if (const int width = orb::TerminalWidth(orb::TStdStream::ssOutput); settings.terminal && width > 0)
        settings.width = width;

    TFleet fleet(settings, out);
    stops.Listen([&] { fleet.Interrupt(); }, [&] { fleet.Terminate(); });
    const int status = fleet.Run();
    stops.EndListening();
    return status;
}
