// Receive throughput of the serial port component against a plain poll+read
// loop on the same kind of pseudo-terminal, and the processor time of an
// idle open port.
//   serial_bench                       all of it (the idle run takes 10 s)
//   serial_bench --benchmark_filter=Rx the two throughput runs
#include "serial/Comm.h"
#include "serial/tests/Pty.h"

#include <benchmark/benchmark.h>

#include <termios.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr size_t kTotal = 16 << 20;  // bytes per iteration

// Feeds `total` bytes into the master as fast as the terminal takes them.
std::thread Feed(Pty& pty, size_t total)
{
    return std::thread([&pty, total] {
        std::string chunk(4096, 'x');
        size_t sent = 0;
        while (sent < total) {
            ssize_t n = ::write(pty.Master(), chunk.data(), std::min(chunk.size(), total - sent));
            if (n > 0) {
                sent += size_t(n);
            } else {
                pollfd p{pty.Master(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    });
}

void RxPlainPollRead(benchmark::State& state)
{
    Pty pty;
    int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw;
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &raw);
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        std::thread feeder = Feed(pty, kTotal);
        size_t got = 0;
        while (got < kTotal) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1000);
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0)
                got += size_t(n);
        }
        feeder.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    ::close(fd);
}

// drainAll: the handler reads until nothing waits; otherwise it reads once,
// what InQueCount said, as the console monitor does.
void RxComm(benchmark::State& state, bool drainAll)
{
    orb::ui::BindToCurrentThread();
    Pty pty;
    TComm port(nullptr);
    port.SetDeviceName(pty.Path());
    port.SetBaudRate(br115200);
    std::vector<char> buffer(4096);
    size_t got = 0;
    port.OnRxChar = [&](orb::TComponent*, uint32_t) {
        int32_t n;
        while ((n = port.InQueCount()) > 0) {
            int32_t r = port.Read(buffer.data(), uint32_t(std::min<int32_t>(n, int32_t(buffer.size()))));
            if (r <= 0)
                break;
            got += size_t(r);
            if (!drainAll)
                break;
        }
    };
    port.Open();
    if (!port.Enabled()) {
        state.SkipWithError("the pseudo-terminal did not open");
        return;
    }
    for (auto _ : state) {
        got = 0;
        std::thread feeder = Feed(pty, kTotal);
        orb::ui::WaitUntil([&] { return got >= kTotal; });
        feeder.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    port.Close();
}

void IdleOpenPortCpu(benchmark::State& state)
{
    orb::ui::BindToCurrentThread();
    Pty pty;
    TComm port(nullptr);
    port.SetDeviceName(pty.Path());
    port.SetBaudRate(br115200);
    port.OnRxChar = [](orb::TComponent*, uint32_t) {};
    port.Open();
    long used = 0;
    for (auto _ : state) {
        const long before = OtherThreadsCpuMs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        used = OtherThreadsCpuMs() - before;
    }
    state.counters["monitor_cpu_ms_per_10s"] = double(used);
    port.Close();
}

}  // namespace

BENCHMARK(RxPlainPollRead)->Unit(benchmark::kMillisecond)->UseRealTime();
void RxCommOnRxCharReadAll(benchmark::State& state) { RxComm(state, true); }
void RxCommOnRxCharReadOnce(benchmark::State& state) { RxComm(state, false); }

BENCHMARK(RxCommOnRxCharReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RxCommOnRxCharReadOnce)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdleOpenPortCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
