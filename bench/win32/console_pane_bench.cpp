// The Windows window's console pane under wine on an X server
// (console_pane_bench.sh starts both), with console lines handed to the UI
// thread one by one at a set rate: the UI thread's busy share. The lines
// come from a thread of the program, one hand-over each, as the serial
// monitor brings them on Windows; serial_wine_bench's pane mode brings them
// through the port under wine instead.
//
//   console_pane_bench SECONDS RATE held|line|none
//
// held   the window's way: TPaneBacklog keeps what comes and the pane takes
//        it kHoldMs after the first of it, in one append
// line   each line appended as it comes (the way before), for contrast
// none   the hand-overs alone, nothing appended: what is not the pane's
//
// At the end the pane's text and what still waits are compared with
// everything sent.
#include "bench/win32/BenchPane.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: console_pane_bench SECONDS RATE held|line|none\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const std::string mode = argv[3];
    if (!MakeBenchPane()) {
        std::fprintf(stderr, "no window (is there an X server?)\n");
        return 1;
    }

    std::string sent;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        double written = 0;
        for (long n = 0; std::chrono::steady_clock::now() < end;) {
            const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * rate;
            if (written > due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::string line = "[" + std::to_string(n++) + "] orbeline: flash block written, continuing\n";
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
    DestroyWindow(BenchFrame());
    orb::ui::SetWakeHandler(nullptr);
    orb::ui::Shutdown();
    return exact ? 0 : 1;
}
