// orbeline-tftpd [--port N] [--options full|described] [DIR] | --help | --version
//
// Serves DIR (default: the working directory) by TFTP on UDP port N
// (default 69) with the tool's own server, until Ctrl-C or a terminate
// request (on Windows also the console window's close). Options are
// negotiated in full (RFC 2347 to 2349 and 7440: blksize, tsize,
// windowsize, any order) unless `--options described` asks for the
// window's own rule.
#include "platform/StopSignals.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "platform/UdpSocket.h"
#include "tftp/IdTrivialFTPServer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Also the manual page's source (help2man).
const char kHelp[] =
    "Usage: orbeline-tftpd [--port N] [--options full|described] [DIR]\n"
    "Serves the files of DIR (default: the working directory) by TFTP with the Orbeline\n"
    "Update Tool's own server, until Ctrl-C or a termination request: reads and writes\n"
    "on every local IPv4 address. Without root, the port 69 needs the\n"
    "cap_net_bind_service capability, which the package gives the program.\n"
    "\n"
    "Options:\n"
    "  --port N     UDP port to listen on (default 69)\n"
    "  --options full|described\n"
    "               full (default): blksize, tsize and windowsize, in any order and\n"
    "               letter case; described: the update tool's own rule, a lower-case\n"
    "               blksize as the first option, nothing else\n"
    "  --help       show this text and end\n"
    "  --version    show the version and end\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C or a termination request, 1 the folder or the\n"
    "port could not be used, 2 a usage error.\n";

int Usage()
{
    std::fprintf(stderr, "usage: orbeline-tftpd [--port N] [--options full|described] [DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 69;
    TOptionPolicy policy = opFull;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs(orb::VersionLine("orbeline-tftpd").c_str(), stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 65535)
                return Usage();
            port = int(value);
        } else if (std::strcmp(argv[i], "--options") == 0 && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name == "full")
                policy = opFull;
            else if (name == "described")
                policy = opDescribed;
            else
                return Usage();
        } else if (argv[i][0] == '-' || dir) {
            return Usage();
        } else {
            dir = argv[i];
        }
    }
    if (dir) {
        std::error_code error;
        std::filesystem::current_path(dir, error);
        if (error) {
            std::fprintf(stderr, "orbeline-tftpd: %s: %s\n", dir, error.message().c_str());
            return 1;
        }
    }

    // Before any thread exists: only the waiting thread below takes them.
    orb::TStopSignals stopSignals;

    orb::ui::BindToCurrentThread();
    auto* server = new TIdTrivialFTPServer(nullptr);
    server->SetDefaultPort(port);
    server->OptionPolicy = policy;
    try {
        server->SetActive(true);
    } catch (const EIdCouldNotBindSocket& e) {
        std::fprintf(stderr, "orbeline-tftpd: %s %s\n", e.what(), PortInUseText(port).c_str());
        delete server;
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orbeline-tftpd: %s\n", e.what());
        delete server;
        return 1;
    }
    std::printf("Listening on UDP port %d\n", port);
    std::fflush(stdout);

    stopSignals.Listen([] { orb::ui::Quit(); }, [] { orb::ui::Quit(); });
    orb::ui::Run();
    stopSignals.EndListening();

    delete server;
    std::printf("Stopped\n");
    std::fflush(stdout);
    // Transfers still running are not waited for; they see no UI thread
    // and finish without reporting.
    orb::ui::Shutdown();
    return 0;
}
