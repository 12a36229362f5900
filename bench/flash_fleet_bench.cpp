// orbeline-flash updating many simulated devices at once, against one alone.
//
// The flasher runs in this process (TFleet, as the program runs it), the
// simulated devices as processes of their own (orbeline-devsim --fast, each
// fetching from a loopback address of its own, at the lowest priority), so
// that the CPU time and the memory measured here are the flasher's. The script's waits are divided by
// --scale. Reported for 1 device and for --devices at once:
// - wall time of the whole run, and its ratio to one device alone;
// - the flasher's CPU time over the wall time (share of one core);
// - TFTP throughput: the bytes of "1.dat" served to all devices over the span
//   from the first request to the last acknowledged block;
// - the longest stall of the main loop: the longest a call handed to it
//   waited to be run (each device's steps and outcome go through it; the
//   consoles and the TFTP requests no longer do), probed every 5 ms from the
//   first step on; beside
//   it the same hand-over to a thread that does nothing else, which shows
//   what the machine's load alone costs (a thread waiting for a core);
// - memory: the peak resident size during the run above the size before it,
//   per device.
// With --fleet the devices' addresses are given in a fleet file, so that
// every device starts at once; without it they are learned from the
// requests, the devices of unknown address loading one after another.
// With --runs N each figure is the median of N runs (the one device and the
// many taken in turn, so that the machine's other load falls on both).
//
//   flash_fleet_bench ORBELINE_DEVSIM [--devices N] [--scale S] [--image-kib K] [--runs N] [--fleet]
#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "tools/flash/Fleet.h"
#include "update/UpdateScript.h"
#include "testsupport/FreeUdpPort.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orb::flash;

namespace {

struct Figures {
    bool allSucceeded = false;
    double wallS = 0;
    double cpuS = 0;
    double tftpMBps = 0;
    double longestStallMs = 0;
    double longestControlMs = 0;
    double rssPerDeviceKiB = 0;
};

// A thread that does nothing but answer: the same hand-over as to the main
// loop, so that what the machine's load alone costs a hand-over (a thread
// waiting for a core) is told apart from the main loop being busy.
class Echo {
public:
    Echo()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  changed_.wait(lock, [this] { return asked_ || end_; });
                  if (end_)
                      return;
                  asked_ = false;
                  answered_ = true;
                  changed_.notify_all();
              }
          })
    {
    }
    ~Echo()
    {
        {
            std::lock_guard lock(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Ask()
    {
        std::unique_lock lock(mutex_);
        asked_ = true;
        answered_ = false;
        changed_.notify_all();
        changed_.wait(lock, [this] { return answered_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool answered_ = false;
    bool end_ = false;
    std::thread thread_;
};

using orb::test::FreeUdpPort;

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Device n's own loopback address: 127.0.0.2 on, 254 to a third byte and
// never .0 or .255 (in a /24 they name no host); 127.0.0.1
// is the flasher's.
std::string DeviceAddress(int n)
{
    const int k = n + 1;
    return "127.0." + std::to_string(k / 254) + "." + std::to_string(k % 254 + 1);
}

struct SimulatedDevice {
    pid_t pid = -1;
    std::string port;
};

SimulatedDevice StartDevice(const std::string& devsim, int tftpPort, unsigned scale, int n, const fs::path& dir)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port = std::to_string(tftpPort);
    const std::string source = DeviceAddress(n);
    const std::string expect1 = "1.dat=" + (dir / "1.dat").string();
    const std::string expect2 = "2.dat=" + (dir / "2.dat").string();
    // The fast device answers well within every scaled wait but one: its
    // boot-loader countdown must still be running when the Ctrl-C comes, a
    // scaled wait after the restart; so the countdown outlasts that wait
    // twice over at any scale.
    std::uint32_t ctrlCAfterMs = 0;
    for (int step = 2; step <= orb::update::kStepCount; ++step)
        if (const char* text = orb::update::ScriptStep(step).text; text && std::string_view(text) == "\x03")
            ctrlCAfterMs = orb::update::ScriptStep(step - 1).waitMs / scale;
    const std::string countdown = std::to_string(400 + 2 * ctrlCAfterMs);
    const char* argv[] = {devsim.c_str(), "--fast", "--countdown-ms", countdown.c_str(), "--tftp-port",
                          port.c_str(), "--source-address", source.c_str(), "--expect", expect1.c_str(),
                          "--expect", expect2.c_str(), nullptr};
    SimulatedDevice device;
    if (posix_spawn(&device.pid, devsim.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start " + devsim);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
        text += c;
    ::close(out[0]);
    const auto at = text.find("/dev/");
    if (at == std::string::npos)
        throw std::runtime_error("the simulated device named no port: " + text);
    device.port = text.substr(at, text.find('\n') - at);
    return device;
}

// The simulated devices stand for hardware, which takes nothing of the PC's
// cores: they run at the lowest priority (set on a thread of their own, which
// they inherit), so that the flasher gets the cores it would get on a line
// and what is measured is the flasher, not the simulation's share of them.
std::vector<SimulatedDevice> StartDevices(const std::string& devsim, int tftpPort, unsigned scale, int devices,
                                          const fs::path& dir)
{
    std::vector<SimulatedDevice> sims;
    std::exception_ptr failure;
    std::thread spawner([&] {
        if (::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 19) != 0)
            std::fprintf(stderr, "flash_fleet_bench: the simulated devices keep the bench's priority: %s\n",
                         std::strerror(errno));
        try {
            for (int i = 0; i < devices; ++i)
                sims.push_back(StartDevice(devsim, tftpPort, scale, i, dir));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    spawner.join();
    if (failure)
        std::rethrow_exception(failure);
    return sims;
}

Figures RunFleet(const std::string& devsim, int devices, unsigned scale, const fs::path& dir, bool fleetFile)
{
    TFlashSettings settings;
    settings.address = "127.0.0.1";
    // As the program takes them: the address is checked against them.
    settings.localAddresses = orb::ListLocalAddresses();
    settings.imagesDir = dir.string();
    settings.tftpPort = FreeUdpPort();
    settings.logDir = (dir / "logs").string();
    settings.jsonPath = (dir / "report.json").string();
    settings.timeScale = scale;
    std::vector<SimulatedDevice> sims = StartDevices(devsim, settings.tftpPort, scale, devices, dir);
    std::string fleetText = "port,address,label\n";
    for (int i = 0; i < devices; ++i) {
        fleetText += sims[std::size_t(i)].port + "," + DeviceAddress(i) + ",bay " + std::to_string(i + 1) + "\n";
        if (!fleetFile)
            settings.ports.push_back(sims[std::size_t(i)].port);
    }
    if (fleetFile) {
        settings.fleetPath = (dir / "fleet.csv").string();
        std::ofstream(settings.fleetPath) << fleetText;
    }

    TStringOutput output;
    TFleet fleet(settings, output);
    long peakKiB = 0;
    // Probed from the first step on: before it the program reads its
    // inputs and makes the logs, and no device waits for anything.
    std::atomic<bool> begun{false};
    fleet.OnStepBegun = [&](const std::string&, int) {
        peakKiB = std::max(peakKiB, ResidentKiB());
        begun = true;
    };

    std::atomic<bool> done{false};
    std::atomic<long long> longestNs{0};
    std::atomic<long long> longestControlNs{0};
    Echo echo;
    std::thread probe([&] {
        const auto since = [](Clock::time_point start) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        };
        while (!done) {
            if (!begun) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto start = Clock::now();
            try {
                orb::ui::Synchronize([] {});
                longestNs = std::max(longestNs.load(), since(start));
            } catch (const orb::ESynchronizeAborted&) {
                // Before the loop runs, or after it ended.
            }
            const auto control = Clock::now();
            echo.Ask();
            longestControlNs = std::max(longestControlNs.load(), since(control));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const long before = ResidentKiB();
    rusage usageBefore{}, usageAfter{};
    getrusage(RUSAGE_SELF, &usageBefore);
    const auto start = Clock::now();
    const int status = fleet.Run();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    getrusage(RUSAGE_SELF, &usageAfter);
    done = true;
    probe.join();

    for (const SimulatedDevice& sim : sims) {
        ::kill(sim.pid, SIGTERM);
        ::waitpid(sim.pid, nullptr, 0);
    }

    Figures f;
    f.allSucceeded = status == esAllSucceeded;
    f.wallS = wall;
    f.cpuS = Seconds(usageAfter.ru_utime) - Seconds(usageBefore.ru_utime) + Seconds(usageAfter.ru_stime) -
             Seconds(usageBefore.ru_stime);
    f.longestStallMs = double(longestNs) / 1e6;
    f.longestControlMs = double(longestControlNs) / 1e6;
    f.rssPerDeviceKiB = double(std::max(0L, peakKiB - before)) / devices;

    std::ifstream in(settings.jsonPath);
    const nlohmann::json report = nlohmann::json::parse(in);
    long long first = -1, last = 0;
    double bytes = 0;
    for (const auto& device : report["devices"])
        for (const auto& t : device["transfers"])
            if (t["file"] == "1.dat" && t["complete"].get<bool>()) {
                const long long s = t["start_ms"], d = t["duration_ms"];
                first = first < 0 ? s : std::min(first, s);
                last = std::max(last, s + d);
                bytes += double(t["bytes"].get<long long>());
            }
    if (last > first && first >= 0)
        f.tftpMBps = bytes / 1e6 / (double(last - first) / 1000.0);
    // The devices that did not succeed, not the whole run's text.
    if (!f.allSucceeded) {
        std::istringstream lines(output.Text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("failed") != std::string::npos || line.find("stopped") != std::string::npos)
                std::fprintf(stderr, "%s\n", line.c_str());
    }
    return f;
}

void Write(const fs::path& path, std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = char(random());
    std::ofstream(path, std::ios::binary) << data;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of each figure over the runs, and how many runs succeeded whole.
struct Summary {
    int succeeded = 0;
    int runs = 0;
    Figures median;
};

Summary Summarise(const std::vector<Figures>& runs)
{
    Summary s;
    s.runs = int(runs.size());
    const auto of = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs)
            values.push_back(f.*field);
        return Median(values);
    };
    for (const Figures& f : runs)
        s.succeeded += f.allSucceeded ? 1 : 0;
    s.median.allSucceeded = s.succeeded == s.runs;
    s.median.wallS = of(&Figures::wallS);
    s.median.cpuS = of(&Figures::cpuS);
    s.median.tftpMBps = of(&Figures::tftpMBps);
    s.median.longestStallMs = of(&Figures::longestStallMs);
    s.median.longestControlMs = of(&Figures::longestControlMs);
    s.median.rssPerDeviceKiB = of(&Figures::rssPerDeviceKiB);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: flash_fleet_bench ORBELINE_DEVSIM [--devices N] [--scale S] [--image-kib K] "
                             "[--runs N] [--fleet]\n");
        return 2;
    }
    const std::string devsim = argv[1];
    int devices = 32;
    unsigned scale = 20;
    std::size_t imageKiB = 1024;
    int runs = 1;
    bool fleetFile = false;
    for (int i = 2; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--fleet") {
            fleetFile = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "flash_fleet_bench: %s needs a value\n", option.c_str());
            return 2;
        }
        if (option == "--devices")
            devices = std::atoi(argv[i + 1]);
        else if (option == "--scale")
            scale = unsigned(std::atoi(argv[i + 1]));
        else if (option == "--image-kib")
            imageKiB = std::size_t(std::atol(argv[i + 1]));
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "flash_fleet_bench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (devices < 1 || devices > 1000 || runs < 1 || scale < 1) {
        std::fprintf(stderr, "flash_fleet_bench: --devices 1 to 1000, --runs and --scale at least 1\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = fs::temp_directory_path() / ("orb-flash-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Write(dir / "1.dat", imageKiB * 1024, 1);
    Write(dir / "2.dat", imageKiB * 512, 2);

    std::printf("waits divided by %u (script %.1f s), 1.dat %zu KiB, 2.dat %zu KiB, %u cores, %d run(s), %s\n", scale,
                439.3 / scale, imageKiB, imageKiB / 2, std::thread::hardware_concurrency(), runs,
                fleetFile ? "addresses from a fleet file" : "addresses learned from the requests");
    std::vector<Figures> ones, manys;
    for (int run = 0; run < runs; ++run) {
        ones.push_back(RunFleet(devsim, 1, scale, dir, fleetFile));
        manys.push_back(RunFleet(devsim, devices, scale, dir, fleetFile));
    }
    const Summary one = Summarise(ones);
    const Summary many = Summarise(manys);
    std::printf("%-8s %-9s %8s %6s %9s %10s %12s %14s %14s\n", "devices", "all ok", "wall s", "ratio", "CPU s",
                "CPU share", "1.dat MB/s", "longest stall", "idle thread");
    for (const auto& [n, s] : {std::pair{1, one}, std::pair{devices, many}}) {
        const Figures& f = s.median;
        const std::string ok = std::to_string(s.succeeded) + " of " + std::to_string(s.runs);
        std::printf("%-8d %-9s %8.2f %6.3f %9.2f %9.1f%% %12.1f %11.1f ms %11.1f ms\n", n, ok.c_str(), f.wallS,
                    f.wallS / one.median.wallS, f.cpuS, 100.0 * f.cpuS / f.wallS, f.tftpMBps, f.longestStallMs,
                    f.longestControlMs);
    }
    std::printf("memory: %.0f KiB per device at %d devices (peak resident size over the size before the run)\n",
                many.median.rssPerDeviceKiB, devices);
    if (runs > 1)
        std::printf("each figure the median of %d runs\n", runs);
    if (std::getenv("ORB_BENCH_KEEP"))
        std::printf("kept: %s (images, the last run's logs and report)\n", dir.c_str());
    else
        fs::remove_all(dir);
    return one.median.allSucceeded && many.median.allSucceeded ? 0 : 1;
}
