// orbeline-devsim: a simulated Orbeline device on a pseudo-terminal (or on a
// given terminal), for trying the update tool without hardware. Prints the
// port to pick, then plays
// the device's console until SIGINT/SIGTERM or until it hangs up itself.
#include "tools/devsim/Device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The defaults named here are plain text copied from DeviceOptions and DeviceTiming, so a change
// there must be made here too.
const char* const kHelp =
    "Usage: orbeline-devsim [OPTION]...\n"
    "Simulates an Orbeline device whose serial console is a pseudo-terminal.\n"
    "Prints \"Port: /dev/pts/N\"; give that name to the update tool as its serial port.\n"
    "Runs until interrupted (SIGINT/SIGTERM) or until it hangs up the port itself.\n"
    "\n"
    "Console:\n"
    "  --user NAME            login user name (default tovel)\n"
    "  --password TEXT        login password (default tovel)\n"
    "  --tftp-port PORT       UDP port of the TFTP server the images come from (default 69)\n"
    "  --source-address IP    fetch the images from this local address (e.g. 127.0.0.2, so that\n"
    "                         several simulated devices on one machine are told apart)\n"
    "  --blksize N            block size asked for when fetching (default 1468; 0 asks for none)\n"
    "  --expect NAME=FILE     the fetched image NAME must equal FILE, else flashing fails\n"
    "  --record FILE          write every byte the console receives to FILE\n"
    "  --fetched-dir DIR      save each fetched image as DIR/NAME\n"
    "  --tty DEVICE           play the console on this terminal (set raw at 115200 8N1)\n"
    "                         instead of a new pseudo-terminal, e.g. /dev/ttyS1 in a VM\n"
    "\n"
    "Times in milliseconds:\n"
    "  --boot-ms MS           boot messages before the boot-loader countdown (default 1000)\n"
    "  --countdown-ms MS      boot-loader countdown that Ctrl-C interrupts (default 2000)\n"
    "  --flash-ms MS          from a fetched image to the end of flashing (default 3000)\n"
    "  --fis-create-ms MS     \"fis create\" (default 3000)\n"
    "  --tftp-timeout-ms MS   wait for each TFTP packet before resending (default 1000)\n"
    "  --tftp-retries N       resends before a fetch fails (default 5)\n"
    "  --fast                 all of the above a few milliseconds (for tests)\n"
    "\n"
    "Failures on purpose:\n"
    "  --fail                 flashing never succeeds\n"
    "  --wrong-case           print the success text in other letter case\n"
    "  --split                print the success text in two writes with a pause\n"
    "  --split-pause-ms MS    that pause (default 300)\n"
    "  --success-delay MS     print the success text only MS after flashing ended\n"
    "  --flood BYTES_PER_SEC  print log lines at this rate from the first received byte\n"
    "  --hangup-after-login   close the port right after a good login\n"
    "  --hangup-after MS      close the port MS after the first received byte\n"
    "  --skip-second-image    take the order to load \"2.dat\" and never fetch it\n"
    "\n"
    "  --help                 show this text\n";

// Exit status 2 means a bad command line, as opposed to 1 when the device cannot start. std::exit
// does not destroy main's locals; that does no harm because every call comes before the Device
// exists.
[[noreturn]] void Usage(const std::string& problem)
{
    std::cerr << "orbeline-devsim: " << problem << "\nTry 'orbeline-devsim --help'.\n";
    std::exit(2);
}

// Accepts the text only if all of it is one decimal number in the range, so "12x" and an empty
// text are refused. The caller's upper limit must fit an int, since the result is narrowed after
// the check.
int Number(const std::string& option, const char* text, long low, long high)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high)
        Usage(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
              ", not '" + text + "'");
    return int(v);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Usage("cannot read " + path);
    std::ostringstream s;
    // An empty file puts the string stream in a failed state, but str() still returns the empty
    // text.
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Parses the options, starts the device and then only waits: the console runs on the device's own
// thread. When an option is repeated the last one wins, and the first bad one ends the program.
int main(int argc, char** argv)
{
    orb::devsim::DeviceOptions o;
    // One day, 86,400,000 ms, which fits the int fields it limits.
    constexpr long kMaxMs = 24L * 3600 * 1000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value, so the loop does not read it as an option. The next argument is
        // taken whatever it looks like, even if it begins with dashes.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        } else if (a == "--user") {
            o.user = value();
        } else if (a == "--password") {
            o.password = value();
        } else if (a == "--tftp-port") {
            o.tftpPort = std::uint16_t(Number(a, value(), 1, 65535));
        } else if (a == "--source-address") {
            o.tftpSourceAddress = value();
        } else if (a == "--blksize") {
            o.blockSize = Number(a, value(), 0, 65464);
            // Number lets 1 to 7 through because 0 has a meaning of its own. TftpFetch refuses
            // these sizes too, but only once a fetch starts.
            if (o.blockSize != 0 && o.blockSize < 8)
                Usage("--blksize must be 0 or from 8 to 65464");
        } else if (a == "--expect") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                Usage("--expect needs NAME=FILE");
            // The first equals sign splits the pair, so the path may contain more of them:
            // "1.dat=/tmp/a=b" reads /tmp/a=b. The file is read now, and later changes to it have
            // no effect.
            o.expected[v.substr(0, eq)] = ReadFile(v.substr(eq + 1));
        } else if (a == "--record") {
            o.recordPath = value();
        } else if (a == "--fetched-dir") {
            o.fetchedDir = value();
        } else if (a == "--tty") {
            o.tty = value();
        } else if (a == "--boot-ms") {
            o.timing.bootMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--countdown-ms") {
            o.timing.countdownMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--flash-ms") {
            o.timing.flashMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--fis-create-ms") {
            o.timing.fisCreateMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--tftp-timeout-ms") {
            // The minimum is 1, because with 0 the wait would end before the socket is even
            // polled.
            o.timing.tftpTimeoutMs = Number(a, value(), 1, kMaxMs);
        } else if (a == "--tftp-retries") {
            o.timing.tftpRetries = Number(a, value(), 0, 1000);
        } else if (a == "--split-pause-ms") {
            o.timing.splitPauseMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--fast") {
            // Fast() replaces the whole set of times, so order counts: "--flash-ms 500 --fast"
            // ends with 40, while "--fast --flash-ms 500" ends with 500. Only the split pause is
            // carried over, so it may be given on either side.
            int pause = o.timing.splitPauseMs;
            o.timing = orb::devsim::DeviceTiming::Fast();
            o.timing.splitPauseMs = pause;
        } else if (a == "--fail") {
            o.fail = true;
        } else if (a == "--wrong-case") {
            o.wrongCase = true;
        } else if (a == "--split") {
            o.split = true;
        } else if (a == "--success-delay") {
            o.successDelayMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--flood") {
            o.floodBytesPerSec = Number(a, value(), 1, 100 * 1000 * 1000);
        } else if (a == "--hangup-after-login") {
            o.hangupAfterLogin = true;
        } else if (a == "--hangup-after") {
            // 0 is a real delay here; the field's default of -1 is what turns the hang-up off.
            o.hangupAfterMs = Number(a, value(), 0, kMaxMs);
        } else if (a == "--skip-second-image") {
            o.skipSecondImage = true;
        } else {
            Usage("unknown option " + a);
        }
    }

    // Signals are taken synchronously below; blocked before any thread starts
    // so that no thread of the device receives them.
    // A shell starts background jobs with SIGINT ignored, and whether an
    // ignored signal stays pending while blocked is left open by POSIX; we
    // want it either way.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit this mask from the thread that creates them, so it has to be set before
    // Start. sigtimedwait also needs the signals blocked: otherwise their default action would end
    // the process before Stop could run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    orb::devsim::Device device(o);
    try {
        device.Start();
    } catch (const std::exception& e) {
        std::cerr << "orbeline-devsim: " << e.what() << "\n";
        return 1;
    }
    // The name is known only after Start. endl flushes, so a script reading it through a pipe gets
    // it at once.
    std::cout << "Port: " << device.PortName() << std::endl;

    // A hang-up by the device raises no signal, so the wait is cut into slices of 200 ms and
    // Finished is checked between them.
    const timespec slice{0, 200 * 1000 * 1000};
    while (!device.Finished()) {
        if (sigtimedwait(&signals, nullptr, &slice) >= 0)
            break;
    }
    // Needed after a hang-up too: Finished turns true while the console thread may still be
    // ending, and Stop joins it and closes the record file.
    device.Stop();
    return 0;
}
