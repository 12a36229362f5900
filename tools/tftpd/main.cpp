// orbeline-tftpd [--port N] [DIR]
//
// Serves DIR (default: the working directory) by TFTP on UDP port N
// (default 69) with the tool's own server, until Ctrl-C or a terminate
// request (on Windows also the console window's close).
#include "platform/StopSignals.h"
#include "platform/Thread.h"
#include "platform/UdpSocket.h"
#include "tftp/IdTrivialFTPServer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: orbeline-tftpd [--port N] [DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 69;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 65535)
                return Usage();
            port = int(value);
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
    try {
        server->SetActive(true);
    } catch (const EIdCouldNotBindSocket& e) {
        std::fprintf(stderr, "orbeline-tftpd: UDP port %d: %s %s\n", port, e.what(),
                     orb::net::PortHolderAdvice(port).c_str());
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
