// The console pane under a flooding device, headless, in one process.
//
// A window's Comm1 is opened on a pseudo-terminal. A writer thread floods the
// other side with console log lines (CR LF ended) at a set rate until a set
// total has been written, while a prober thread keeps fetching a small file
// from the window's TFTP server on loopback and times each request to its
// first DATA: the server takes requests on the UI thread, so this latency
// shows whether the console capture chokes that thread. After the flood,
// Comm1RxChar is driven by hand with chunks of known sizes on an empty pane,
// on a few screenfuls and on the flooded transcript, taking turns, and the
// naive whole-text rewrite is timed for contrast.
//
//   console_flood_bench [--rate BYTES_PER_SEC] [--total BYTES] [--hidden]
//
// The default rate is 115200 bytes/s, ten times what a 115200 bit/s line
// carries (11520 bytes/s), so that 5 MB pass in about 45 s; --rate 11520
// runs at the line rate (about 7 minutes). --hidden leaves the console pane
// folded away, as it is unless the operator ticks "Console Monitor".
#include "app/qt/Application.h"
#include "app/qt/QtUiLoop.h"
#include "app/qt/Unit1.h"
#include "app/qt/tests/QtLoopSupport.h"
#include "serial/Comm.h"

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One of the two images: the window hands out nothing else.
constexpr const char* kProbeFile = "1.dat";
constexpr std::size_t kProbeFileSize = 100;  // one DATA packet answers it
constexpr std::size_t kScreensful = 64 * 1024;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long PeakRssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

struct Summary {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0, mean = 0;
};

Summary Summarize(std::vector<double> v)
{
    Summary s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(std::ceil(q * double(v.size()))) - 1)]; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

// Plausible console output: kernel-style log lines with a running clock.
class LogLines {
public:
    // Appends the next line to `out` and returns its length.
    std::size_t Next(std::string& out)
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        char line[160];
        const unsigned n = unsigned(count_++);
        int len = 0;
        const long long s = us / 1000000, f = us % 1000000;
        switch (n % 4) {
        case 0:
            len = std::snprintf(line, sizeof line,
                                "[%6lld.%06lld] eth0: rx queue 0: 1514 bytes from 00:1c:2b:4e:0a:%02x, frame %u\r\n",
                                s, f, n & 0xff, n);
            break;
        case 1:
            len = std::snprintf(line, sizeof line, "[%6lld.%06lld] flash: wrote block 0x%08x (0x20000 bytes), 100%% ok\r\n",
                                s, f, 0x80040000u + (n & 0x3f) * 0x20000u);
            break;
        case 2:
            len = std::snprintf(line, sizeof line, "[%6lld.%06lld] tftp: block %u received, ack sent\r\n", s, f, n);
            break;
        default:
            len = std::snprintf(line, sizeof line, "[%6lld.%06lld] watchdog: kick %u, load 0.%02u 0.%02u 0.%02u\r\n", s,
                                f, n, n % 97, n % 89, n % 83);
            break;
        }
        out.append(line, std::size_t(len));
        return std::size_t(len);
    }

private:
    Clock::time_point start_ = Clock::now();
    std::uint64_t count_ = 0;
};

// Whole lines of exactly `size` bytes, CR LF ended.
std::string Chunk(std::size_t size)
{
    LogLines lines;
    std::string text;
    while (text.size() < size)
        lines.Next(text);
    text.resize(size - 2);
    return text + "\r\n";
}

// One read request for the probe file; the time from sending it to the
// first DATA, or a negative value when none came within two seconds.
double ProbeOnce(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string rrq("\0\1", 2);
    rrq += kProbeFile;
    rrq += '\0';
    rrq += "octet";
    rrq += '\0';
    double latency = -1;
    const auto sent = Clock::now();
    if (sendto(fd, rrq.data(), rrq.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server) ==
        ssize_t(rrq.size())) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[600];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        if (poll(&p, 1, 2000) == 1) {
            const ssize_t got =
                recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got >= 4 && reply[0] == 0 && reply[1] == 3 && reply[2] == 0 && reply[3] == 1) {
                latency = Ms(Clock::now() - sent);
                const unsigned char ack[4] = {0, 4, 0, 1};
                sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }
    close(fd);
    return latency;
}

// Fetches the probe file again and again until told to stop.
class Prober {
public:
    Prober(std::uint16_t port, int pauseMs) : port_(port), pauseMs_(pauseMs) {}
    ~Prober() { Stop(); }

    void Start()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto at = Clock::now();
                const double ms = ProbeOnce(port_);
                if (ms < 0) {
                    ++failures_;
                } else {
                    latencies_.push_back(ms);
                    starts_.push_back(at);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
            }
        });
    }
    // The latencies, after the thread has ended.
    std::vector<double> Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return latencies_;
    }
    int Failures() const { return failures_; }
    // When each answered request was sent, after the thread has ended.
    const std::vector<Clock::time_point>& Starts() const { return starts_; }

private:
    std::uint16_t port_;
    int pauseMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<double> latencies_;
    std::vector<Clock::time_point> starts_;
    std::atomic<int> failures_{0};
};

// Writes log lines to the pseudo-terminal at `rate` bytes/s until `total`.
class Flooder {
public:
    Flooder(int master, double rate, std::size_t total) : master_(master), rate_(rate), total_(total) {}
    ~Flooder()
    {
        if (thread_.joinable())
            thread_.join();
    }

    void Start()
    {
        thread_ = std::thread([this] {
            LogLines lines;
            std::string batch;
            const auto start = Clock::now();
            std::size_t written = 0, chars = 0;
            while (written < total_) {
                const double due = rate_ * std::chrono::duration<double>(Clock::now() - start).count();
                batch.clear();
                while (written + batch.size() < std::min<double>(due, double(total_))) {
                    const std::size_t len = lines.Next(batch);
                    chars += len - 1;  // CR LF stands as one line break
                }
                for (std::size_t off = 0; off < batch.size();) {
                    const ssize_t n = write(master_, batch.data() + off, batch.size() - off);
                    if (n <= 0) {
                        std::perror("write");
                        done_ = true;
                        return;
                    }
                    off += std::size_t(n);
                }
                written += batch.size();
                expectedChars_ = chars;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            elapsed_ = Clock::now() - start;
            written_ = written;
            done_ = true;
        });
    }
    bool Done() const { return done_; }
    std::size_t ExpectedChars() const { return expectedChars_; }
    std::size_t Written() const { return written_; }
    Clock::duration Elapsed() const { return elapsed_; }

private:
    int master_;
    double rate_;
    std::size_t total_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> expectedChars_{0};
    std::size_t written_ = 0;
    Clock::duration elapsed_{};
};

std::size_t TranscriptChars(TForm1& form) { return std::size_t(form.ConsoleTranscriptLength()); }

struct AppendCost {
    std::size_t transcript = 0;  // characters when the rounds began
    Summary handler;     // time inside Comm1RxChar
    Summary withPaint;   // the same plus the event processing that follows (layout, repaint)
};

// A window whose Comm1 is open on a pseudo-terminal of its own; the bench
// writes to `master`.
class Rig {
public:
    explicit Rig(bool shown)
    {
        char name[128];
        if (openpty(&master, &slave_, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            std::exit(1);
        }
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        TStartupSources sources = Sources({name}, {"127.0.0.1"});
        tftpPort = std::uint16_t(sources.tftpPort);
        form = std::make_unique<TForm1>(std::move(sources));
        form->show();
        form->CheckBox1->setChecked(shown);
        form->Comm1->SetDeviceName(name);
        form->Comm1->Open();
        if (!form->Comm1->Enabled()) {
            std::fprintf(stderr, "cannot open %s\n", name);
            std::exit(1);
        }
        QApplication::processEvents();
    }
    ~Rig()
    {
        form.reset();
        close(slave_);
        close(master);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    int master = -1;
    std::uint16_t tftpPort = 0;
    std::unique_ptr<TForm1> form;

private:
    int slave_ = -1;
};

// One pane driven by hand: whenever its transcript has grown past the seed
// by more than `slack` characters, it starts again from the seed.
struct DrivenPane {
    Rig* rig;
    QString seed;
    std::size_t slack = std::size_t(-1);

    void Reseed()
    {
        rig->form->ClearConsole();
        rig->form->Memo1->setPlainText(seed);
        QApplication::processEvents();
    }
};

// Drives Comm1RxChar by hand on the panes in turn, round by round, so that
// all see the same load of the machine: writes `size` bytes, waits until all
// of them wait in the port's input queue, then times the handler.
std::vector<AppendCost> DriveInTurn(std::vector<DrivenPane>& panes, std::size_t size, int rounds)
{
    const std::string chunk = Chunk(size);
    std::vector<AppendCost> costs(panes.size());
    std::vector<std::vector<double>> handler(panes.size()), withPaint(panes.size());
    for (std::size_t p = 0; p < panes.size(); ++p) {
        if (panes[p].slack != std::size_t(-1))
            panes[p].Reseed();
        costs[p].transcript = TranscriptChars(*panes[p].rig->form);
    }
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t p = 0; p < panes.size(); ++p) {
            DrivenPane& pane = panes[p];
            TForm1& form = *pane.rig->form;
            if (pane.slack != std::size_t(-1) &&
                TranscriptChars(form) > std::size_t(pane.seed.size()) + pane.slack)
                pane.Reseed();
            if (write(pane.rig->master, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
                std::perror("write");
                std::exit(1);
            }
            const auto limit = Clock::now() + std::chrono::seconds(5);
            while (form.Comm1->InQueCount() < std::int32_t(size) && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            const auto t0 = Clock::now();
            form.Comm1RxChar(form.Comm1, std::uint32_t(size));
            const auto t1 = Clock::now();
            QApplication::processEvents();
            const auto t2 = Clock::now();
            handler[p].push_back(Ms(t1 - t0));
            withPaint[p].push_back(Ms(t2 - t0));
        }
    }
    for (std::size_t p = 0; p < panes.size(); ++p) {
        costs[p].handler = Summarize(handler[p]);
        costs[p].withPaint = Summarize(withPaint[p]);
    }
    return costs;
}

// The rewrite the pane must not do: the whole text out, the chunk added, the
// whole text back.
AppendCost DriveNaive(TForm1& form, std::size_t size, int rounds, bool fromEmpty)
{
    const std::string chunk = Chunk(size);
    const QString text = QString::fromLatin1(chunk.data(), qsizetype(chunk.size()));
    const std::size_t transcript = fromEmpty ? 0 : TranscriptChars(form);
    std::vector<double> handler, withPaint;
    for (int i = 0; i < rounds; ++i) {
        if (fromEmpty) {
            form.Memo1->clear();
            QApplication::processEvents();
        }
        const auto t0 = Clock::now();
        form.Memo1->setPlainText(form.Memo1->toPlainText() + text);
        QScrollBar* bar = form.Memo1->verticalScrollBar();
        bar->setValue(bar->maximum());
        const auto t1 = Clock::now();
        QApplication::processEvents();
        const auto t2 = Clock::now();
        handler.push_back(Ms(t1 - t0));
        withPaint.push_back(Ms(t2 - t0));
    }
    return {transcript, Summarize(handler), Summarize(withPaint)};
}

void PrintRow(const char* what, const Summary& s)
{
    std::printf("  %-44s n=%5zu  p50 %8.3f  p99 %8.3f  max %8.3f  mean %8.3f ms\n", what, s.n, s.p50, s.p99, s.max,
                s.mean);
}

}  // namespace


int main(int argc, char** argv)
{
    double rate = 115200;
    std::size_t total = 5'000'000;
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc)
            rate = std::atof(argv[++i]);
        else if (arg == "--total" && i + 1 < argc)
            total = std::size_t(std::atoll(argv[++i]));
        else if (arg == "--hidden")
            hidden = true;
        else {
            std::fprintf(stderr, "usage: %s [--rate BYTES_PER_SEC] [--total BYTES] [--hidden]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    InitApplicationTitle();
    QtUiLoop uiLoop;

    // The TFTP server serves from the working directory.
    const fs::path dir = fs::temp_directory_path() / ("orb-flood-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    std::ofstream(dir / kProbeFile, std::ios::binary) << std::string(kProbeFileSize, 'x');
    {
        Rig flooded(!hidden);
        TForm1& form = *flooded.form;
        std::printf("console flood: %zu bytes at %.0f bytes/s (%.1fx the 115200 bit/s line rate), pane %s\n", total,
                    rate, rate / 11520.0, hidden ? "hidden" : "shown");

        // Idle TFTP latency, for reference.
        std::vector<double> idle;
        {
            Prober prober(flooded.tftpPort, 5);
            prober.Start();
            RunLoopUntil([] { return false; }, 3000);
            idle = prober.Stop();
        }

        // The flood. Each notification is timed, with the transcript length
        // it found.
        struct Notification {
            double ms;
            std::size_t before;
        };
        std::vector<Notification> notifications;
        notifications.reserve(1 << 20);
        const auto handler = form.Comm1->OnRxChar;
        form.Comm1->OnRxChar = [&](orb::TComponent* sender, std::uint32_t count) {
            const std::size_t before = TranscriptChars(form);
            const auto t0 = Clock::now();
            handler(sender, count);
            notifications.push_back({Ms(Clock::now() - t0), before});
        };
        Flooder flooder(flooded.master, rate, total);
        Prober prober(flooded.tftpPort, 10);
        std::vector<double> cpuPerSecond;
        double lastCpu = ThreadCpuMs();
        auto lastWall = Clock::now();
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const double cpu = ThreadCpuMs();
            const auto wall = Clock::now();
            cpuPerSecond.push_back((cpu - lastCpu) / Ms(wall - lastWall));
            lastCpu = cpu;
            lastWall = wall;
        });
        const double cpu0 = ThreadCpuMs();
        const auto wall0 = Clock::now();
        sampler.start(1000);
        prober.Start();
        flooder.Start();
        const int limitMs = int(2000.0 * 1000.0 * double(total) / rate) + 60000;
        const bool whole = RunLoopUntil(
            [&] { return flooder.Done() && TranscriptChars(form) >= flooder.ExpectedChars(); }, limitMs);
        const double cpu1 = ThreadCpuMs();
        const auto wall1 = Clock::now();
        sampler.stop();
        const std::vector<double> flood = prober.Stop();
        const std::size_t transcript = TranscriptChars(form);

        // Driven by hand, in turn on an empty pane, on a few screenfuls (an
        // empty pane has nothing to scroll) and on the flooded transcript.
        // Notifications find nothing to do meanwhile.
        Rig empty(!hidden), screens(!hidden);
        for (Rig* rig : {&flooded, &empty, &screens})
            rig->form->Comm1->OnRxChar = nullptr;
        const std::string screensText = Chunk(kScreensful);
        std::vector<DrivenPane> panes = {
            {&empty, QString(), 0},
            {&screens, QString::fromLatin1(screensText.data(), qsizetype(screensText.size())).replace("\r\n", "\n"),
             kScreensful},
            {&flooded, QString(), std::size_t(-1)},
        };
        const std::size_t sizes[] = {64, 1023, 4000};
        std::vector<std::vector<AppendCost>> driven;
        for (std::size_t size : sizes)
            driven.push_back(DriveInTurn(panes, size, 200));

        // A hidden pane takes its text when shown, a slice per loop turn:
        // how long until all is in, and the longest the loop stood still.
        double showMs = -1, longestStallMs = 0;
        std::size_t shownChars = 0;
        if (hidden) {
            shownChars = TranscriptChars(form);
            const auto allIn = [&] { return std::size_t(form.Memo1->document()->characterCount() - 1) >= shownChars; };
            // Ticks on every loop turn: the gaps are the stalls, and the
            // first tick that finds all in is the end.
            QTimer ticker;
            const auto t0 = Clock::now();
            auto lastTick = t0;
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                const auto now = Clock::now();
                longestStallMs = std::max(longestStallMs, Ms(now - lastTick));
                lastTick = now;
                if (showMs < 0 && allIn())
                    showMs = Ms(now - t0);
            });
            ticker.start(0);
            form.CheckBox1->setChecked(true);
            RunLoopUntil([&] { return showMs >= 0; }, 60000);
        }
        std::vector<AppendCost> naiveZero, naiveFull;
        for (std::size_t size : sizes) {
            naiveZero.push_back(DriveNaive(*empty.form, size, 50, true));
            naiveFull.push_back(DriveNaive(form, size, 3, false));
        }

        // Report.
        std::printf("\nflood: %zu bytes written in %.1f s (%.0f bytes/s), transcript %zu characters%s\n",
                    flooder.Written(), std::chrono::duration<double>(flooder.Elapsed()).count(),
                    double(flooder.Written()) / std::chrono::duration<double>(flooder.Elapsed()).count(), transcript,
                    whole ? "" : " -- NOT ALL ARRIVED");
        const double wallMs = Ms(wall1 - wall0);
        std::printf("UI thread busy share during the flood: %.1f %% (%.0f ms CPU over %.0f ms wall)\n",
                    100.0 * (cpu1 - cpu0) / wallMs, cpu1 - cpu0, wallMs);
        if (!cpuPerSecond.empty()) {
            const std::size_t tenth = std::max<std::size_t>(1, cpuPerSecond.size() / 10);
            double first = 0, last = 0;
            for (std::size_t i = 0; i < tenth; ++i) {
                first += cpuPerSecond[i];
                last += cpuPerSecond[cpuPerSecond.size() - 1 - i];
            }
            std::printf("  first tenth of the flood %.1f %%, last tenth %.1f %%, busiest second %.1f %%\n",
                        100.0 * first / double(tenth), 100.0 * last / double(tenth),
                        100.0 * *std::max_element(cpuPerSecond.begin(), cpuPerSecond.end()));
        }

        std::vector<double> early, late;
        for (const auto& n : notifications) {
            if (n.before < transcript / 10)
                early.push_back(n.ms);
            else if (n.before >= transcript - transcript / 10)
                late.push_back(n.ms);
        }
        std::printf("\nnotifications during the flood: %zu, %.0f characters each on average\n", notifications.size(),
                    double(transcript) / double(std::max<std::size_t>(1, notifications.size())));
        PrintRow("Comm1RxChar, transcript in its first tenth", Summarize(early));
        PrintRow("Comm1RxChar, transcript in its last tenth", Summarize(late));

        std::printf("\nTFTP request -> first DATA on loopback (goal p99 < 50 ms)\n");
        PrintRow("idle", Summarize(idle));
        PrintRow("during the flood", Summarize(flood));
        std::printf("  requests without an answer within 2 s during the flood: %d\n", prober.Failures());
        // The slowest answers, with how busy the UI thread was in that second:
        // a slow answer in a quiet second points at the machine, not the pane.
        {
            std::vector<std::size_t> order(flood.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return flood[a] > flood[b]; });
            for (std::size_t k = 0; k < std::min<std::size_t>(3, order.size()); ++k) {
                const double at = Ms(prober.Starts()[order[k]] - wall0) / 1000.0;
                const std::size_t second = std::size_t(at);
                std::printf("  slow answer %.1f ms at %.1f s; UI thread busy %.0f %% in that second\n",
                            flood[order[k]], at,
                            second < cpuPerSecond.size() ? 100.0 * cpuPerSecond[second] : -1.0);
            }
        }

        std::printf("\nappend cost per chunk, driven by hand in turn (goal: 5 MB within 2x of 0)\n");
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            char what[96];
            for (const AppendCost& cost : driven[i]) {
                std::snprintf(what, sizeof what, "Comm1RxChar %4zu B, transcript %.2f MB", sizes[i],
                              double(cost.transcript) / 1e6);
                PrintRow(what, cost.handler);
            }
            for (const AppendCost& cost : driven[i]) {
                std::snprintf(what, sizeof what, "  + repaint %4zu B, transcript %.2f MB", sizes[i],
                              double(cost.transcript) / 1e6);
                PrintRow(what, cost.withPaint);
            }
            std::printf("  ratio of the p50s, 5 MB : empty = %.2f\n",
                        driven[i].back().handler.p50 / driven[i].front().handler.p50);
        }
        if (hidden)
            std::printf("\nshowing the hidden pane with %.2f MB of transcript: all in after %.1f ms, the UI loop "
                        "stood still for at most %.1f ms\n",
                        double(shownChars) / 1e6, showMs, longestStallMs);
        std::printf("\nnaive whole-text rewrite per chunk, for contrast\n");
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            char what[96];
            std::snprintf(what, sizeof what, "rewrite %4zu B, transcript 0", sizes[i]);
            PrintRow(what, naiveZero[i].handler);
            std::snprintf(what, sizeof what, "rewrite %4zu B, transcript %.2f MB", sizes[i],
                          double(naiveFull[i].transcript) / 1e6);
            PrintRow(what, naiveFull[i].handler);
            std::snprintf(what, sizeof what, "  + repaint %4zu B, transcript %.2f MB", sizes[i],
                          double(naiveFull[i].transcript) / 1e6);
            PrintRow(what, naiveFull[i].withPaint);
        }
        std::printf("\npeak resident memory: %ld KiB\n", PeakRssKb());
    }
    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
