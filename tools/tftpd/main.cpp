// orbeline-tftpd [--port N] [--options full|described] [DIR]
//
// Serves DIR (default: the working directory) by TFTP on UDP port N
// (default 69) with the tool's own server, until SIGINT or SIGTERM. Options
// are negotiated in full (RFC 2347 to 2349 and 7440: blksize, tsize,
// windowsize, any order) unless `--options described` asks for the
// window's own rule.
#include "platform/Thread.h"
#include "tftp/IdTrivialFTPServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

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
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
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
    if (dir && ::chdir(dir) != 0) {
        std::fprintf(stderr, "orbeline-tftpd: %s: %s\n", dir, std::strerror(errno));
        return 1;
    }

    // Blocked before any thread exists, so every thread inherits the mask
    // and only the waiting thread below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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

    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        orb::ui::Quit();
    });
    orb::ui::Run();
    waiter.join();

    delete server;
    // Transfers still running are not waited for; they see no UI thread
    // and finish without reporting.
    orb::ui::Shutdown();
    return 0;
}
