// orbeline-tftpd [--port N] [--options full|described] [--writable] [DIR] | --help | --version
//
// Serves DIR (default: the working directory) by TFTP on UDP port N
// (default 69) with the tool's own server, until Ctrl-C or a terminate
// request (on Windows also the console window's close). Read-only unless
// --writable, which lets peers create new files, never replace one. Options are
// negotiated in full (RFC 2347 to 2349 and 7440: blksize, tsize,
// windowsize, any order) unless `--options described` asks for the
// window's own rule.
#include "platform/Stream.h"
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
    "Usage: orbeline-tftpd [--port N] [--options full|described] [--writable] [DIR]\n"
    "Serves the files of DIR (default: the working directory) by TFTP with the Orbeline\n"
    "Update Tool's own server, on every local IPv4 address, until Ctrl-C or a\n"
    "termination request. Without root, the port 69 needs the cap_net_bind_service\n"
    "capability, which the package gives the program.\n"
    "\n"
    "What is served: a read request gets any regular file beneath DIR. Refused with\n"
    "an error to the peer: a name that leads out of DIR (an absolute name, \"..\", a\n"
    "symbolic link pointing out), anything but a regular file, and every write\n"
    "request (\"Access to NAME denied\") unless --writable is given. With --writable\n"
    "a peer may create a new file beneath DIR, taking the permissions 0666 less the\n"
    "umask; a file that exists is never replaced (\"File already exists\").\n"
    "\n"
    "Options:\n"
    "  --port N     UDP port to listen on (default 69)\n"
    "  --options full|described\n"
    "               full (default): blksize, tsize and windowsize, in any order and\n"
    "               letter case; described: the update tool's own rule, a lower-case\n"
    "               blksize as the first option, nothing else\n"
    "  --writable   let peers create new files beneath DIR (never replace one)\n"
    "  --help       show this text and end\n"
    "  --version    show the version and end\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C or a termination request, 1 the folder or the\n"
    "port could not be used, 2 a usage error.\n";

// A peer's upload, made exclusively so that nothing already there is ever
// replaced, also when it appears between two requests.
orb::TStream* CreateNewFile(const std::string& fileName)
{
    try {
        return orb::TFileStream::CreateNewBeneath(fileName, orb::smExclusive);
    } catch (const orb::EFFileExists&) {
        throw EIdTFTPFileAlreadyExists("File already exists");
    } catch (const orb::EFAccessRefused&) {
        throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
    } catch (const orb::Exception&) {
        throw EIdTFTPAllocationExceeded("Cannot create file " + fileName);
    }
}

int Usage()
{
    std::fprintf(stderr, "usage: orbeline-tftpd [--port N] [--options full|described] [--writable] [DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 69;
    TOptionPolicy policy = opFull;
    const char* dir = nullptr;
    bool writable = false;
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
        } else if (std::strcmp(argv[i], "--writable") == 0) {
            writable = true;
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
    // Requests are answered where they arrive: no hand-over to the main
    // thread between a request and its first DATA.
    server->ThreadedEvent = true;
    server->OnWriteFile = [writable](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo&, bool& grant,
                                     orb::TStream*& stream, bool& freeOnComplete) {
        grant = writable && !orb::NameLeadsOut(fileName);
        if (grant) {
            stream = CreateNewFile(fileName);
            freeOnComplete = true;
        }
    };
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
