// orbeline-flash: the update of one or many devices from the command line.
// See --help; the work is done by TFleet (Fleet.h).
#include "platform/SysInfo.h"
#include "tools/flash/Fleet.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace orb::flash;
    TParsed parsed = ParseCommandLine(argc, argv, std::getenv("ORBELINE_PASSWORD"), orb::ListSerialPorts(),
                                      orb::ListLocalAddresses());
    TFdOutput out(STDOUT_FILENO);
    TFdOutput err(STDERR_FILENO);
    if (!parsed.run) {
        out.Write(parsed.out);
        err.Write(parsed.err);
        return parsed.exitStatus;
    }
    TFlashSettings settings = *parsed.run;
    // With the report on standard output, the progress goes to standard
    // error and the report stays clean for the script that reads it.
    const bool reportToStdout = settings.jsonPath == "-";
    const int viewFd = reportToStdout ? STDERR_FILENO : STDOUT_FILENO;
    TFdOutput& view = reportToStdout ? err : out;
    settings.terminal = ::isatty(viewFd) == 1;
    winsize size{};
    if (settings.terminal && ::ioctl(viewFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        settings.width = size.ws_col;

    // Blocked before any thread exists, so every thread inherits the mask
    // and only the signal thread below takes them, outside any write.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);   // the terminal or the SSH session closed
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGUSR2);  // ends the signal thread
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TFleet fleet(settings, {view, err, out});
    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            sigwait(&signals, &signal);
            if (signal == SIGINT)
                fleet.Interrupt();
            else if (signal == SIGUSR2)
                return;
            else
                fleet.Terminate();
        }
    });
    const int status = fleet.Run();
    pthread_kill(signalThread.native_handle(), SIGUSR2);
    signalThread.join();
    return status;
}
