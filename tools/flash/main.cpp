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
    settings.stateDir = orb::UserStateFolder();
    // With the report on standard output, the progress goes to standard
    // error and the report stays clean for the script that reads it.
    const orb::TStdStream viewStream =
        settings.jsonPath == "-" ? orb::TStdStream::ssError : orb::TStdStream::ssOutput;
    TStdOutput& view = settings.jsonPath == "-" ? err : out;
    settings.terminal = orb::IsTerminal(viewStream);
    if (const int width = orb::TerminalWidth(viewStream); settings.terminal && width > 0)
        settings.width = width;

    TFleet fleet(settings, {view, err, out});
    stops.Listen([&] { fleet.Interrupt(); }, [&] { fleet.Terminate(); });
    const int status = fleet.Run();
    stops.EndListening();
    return status;
}
