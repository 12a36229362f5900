// The Windows window's console pane under wine on an X server
// (console_pane_bench.sh starts both), with console lines handed to the UI
// thread one by one at a set rate: the UI thread's busy share. The lines
// come from a thread of the program, one hand-over each, as the serial
// monitor brings them on Windows; serial_wine_bench's pane mode brings them
// through the port under wine instead.
//
//   console_pane_bench SECONDS RATE held|line|none [TFTP_PORT]
//
// held   the window's way: TPaneBacklog keeps what comes and the pane takes
//        it HoldMs() after the first of it, in one append
// line   each line appended as it comes (the way before), for contrast
// none   the hand-overs alone, nothing appended: what is not the pane's
//
// With TFTP_PORT, the window's TFTP server (its hooks and serving rule)
// listens there on the UI thread, serving "1.dat" of 100 bytes from the
// working folder; the program prints "serving" and stays idle for
// kIdleSeconds (an outside probe's idle reference), then "flooding" as the
// lines begin, so that a probe can time the first DATA during the flood.
//
// At the end the pane's text and what still waits are compared with
// everything sent.
#include "bench/win32/BenchPane.h"
#include "platform/Thread.h"
#include "station/RunRecords.h"
#include "station/ServingRule.h"
#include "tftp/IdTrivialFTPServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kIdleSeconds = 4;


void Say(const char* what)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: console_pane_bench SECONDS RATE held|line|none [TFTP_PORT]\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const std::string mode = argv[3];
    if (!MakeBenchPane(BenchBarFromEnvironment())) {
        std::fprintf(stderr, "no window (is there an X server?)\n");
        return 1;
    }

    orb::station::TServingRule rule;
    std::unique_ptr<TIdTrivialFTPServer> server;
    if (argc == 5) {
        std::ofstream("1.dat", std::ios::binary) << std::string(100, 'x');
        server = std::make_unique<TIdTrivialFTPServer>(nullptr);
        orb::station::FeedRecordsFromServer(*server, rule, [] { return nullptr; });
        orb::station::StartTftpServer(*server, std::atoi(argv[4]));
        Say("serving");
        const DWORD until = GetTickCount() + kIdleSeconds * 1000;
        MSG message;
        while (GetTickCount() < until) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        Say("flooding");
    }

    std::string sent;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        double written = 0;
        for (unsigned n = 0; std::chrono::steady_clock::now() < end;) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double due = elapsed * rate;
            if (written > due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::string line = BenchLogLine(n++, elapsed);
            written += double(line.size());
            orb::ui::Synchronize([&, line] {
                sent += line;
                if (mode == "held")
                    HeldToPane(line);
                else if (mode == "line")
                    AtOnceToPane(line);
            });
        }
        done = true;
        PostMessageW(BenchFrame(), kWakeMessage, 0, 0);
    });

    const double cpu0 = UiThreadCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    MSG message;
    while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    const double cpu = UiThreadCpuMs() - cpu0;
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    feeder.join();

    const bool exact = mode == "none" || PaneAndWaiting() == sent;
    std::printf("pane %s: %zu bytes in %.1f s (%.0f bytes/s), UI thread busy %.1f %% (%.0f ms CPU over %.0f ms "
                "wall); pane and what waits %s what was sent\n",
                mode.c_str(), sent.size(), wall / 1000, double(sent.size()) * 1000 / wall, 100 * cpu / wall, cpu,
                wall, exact ? "exactly" : "DIFFER FROM");
    server.reset();
    DestroyWindow(BenchFrame());
    orb::ui::SetWakeHandler(nullptr);
    orb::ui::Shutdown();
    return exact ? 0 : 1;
}
