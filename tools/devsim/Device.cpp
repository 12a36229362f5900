#include "tools/devsim/Device.h"

#include "tools/devsim/TftpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace orb::devsim {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr char kCr = 0x0d;
constexpr char kLf = 0x0a;
constexpr char kCtrlC = 0x03;
constexpr size_t kMaxLine = 1024;
// A console nobody reads cannot hold more; flood lines beyond this are lost,
// as they would be on a UART without flow control.
constexpr size_t kMaxQueuedOutput = 256 * 1024;
constexpr int kFloodTickMs = 10;
constexpr size_t kMaxPendingInput = 64 * 1024;
constexpr int kHangupDrainMs = 1000;
constexpr int kFetchProgressTickMs = 100;
constexpr std::uint64_t kFetchProgressStep = 256 * 1024;

constexpr const char* kSuccessText = "Flash update succeeded.";
constexpr const char* kSuccessOtherCase = "flash update succeeded.";
constexpr const char* kLoginPrompt = "Orbeline login: ";
constexpr const char* kConsolePrompt = "Orbeline> ";
constexpr const char* kLoaderPrompt = "RedBoot> ";

constexpr const char* kBootMessages[] = {
    "+Ethernet eth0: MAC address 00:1c:2b:4e:0a:11\r\n",
    "IP: 192.168.1.20/255.255.255.0, Gateway: 192.168.1.1\r\n",
    "\r\nRedBoot(tm) bootstrap and debug environment [ROMRAM]\r\n",
    "Orbeline boot loader, version 2.3.1\r\n",
    "RAM: 0x00000000-0x04000000, [0x0003d8d0-0x03fd1000] available\r\n",
    "FLASH: 0x80000000-0x80800000, 64 blocks of 0x00020000 bytes each.\r\n",
};

constexpr const char* kKernelMessages[] = {
    "== Executing boot script\r\n",
    "RedBoot> fis load managed\r\n",
    "RedBoot> go\r\n",
    "Linux version 2.6.32 (build@orbeline) #1 PREEMPT\r\n",
    "Memory: 64MB = 64MB total\r\n",
    "eth0: link up, 100Mbps, full-duplex\r\n",
    "Starting the Orbeline services ... done\r\n",
};

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Only a plain name is saved; anything that could leave the folder is not.
bool SafeFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

DeviceTiming DeviceTiming::Fast()
{
    DeviceTiming t;
    t.bootMs = 20;
    t.countdownMs = 400;
    t.flashMs = 40;
    t.eraseMs = 10;
    t.fisCreateMs = 20;
    t.splitPauseMs = 100;
    t.tftpTimeoutMs = 500;
    t.tftpRetries = 5;
    return t;
}

class Device::Impl {
public:
    explicit Impl(DeviceOptions options) : o_(std::move(options)) {}
    ~Impl() { Stop(); }

    void Start();
    void Stop();

    const std::string& PortName() const { return port_; }
    std::string Received() const { std::lock_guard l(m_); return received_; }
    std::string Printed() const { std::lock_guard l(m_); return printed_; }
    std::vector<FetchedImage> Fetched() const { std::lock_guard l(m_); return fetched_; }
    bool Finished() const { return finished_.load(); }

private:
    enum class State { login, password, console, bootMessages, countdown, loader, confirm, working };

    struct Timer {
        unsigned sequence;
        std::function<void()> run;
    };

    // Console thread.
    void Run();
    void CloseAll();
    void HangUp();
    void Print(const std::string& text);
    void Flush();
    void OnInput(const char* bytes, size_t n);
    void ProcessInput();
    void LineInput(char c);
    void HandleLine(const std::string& line);
    void ConsoleCommand(const std::string& line);
    void LoaderCommand(const std::string& line);
    void Prompt();
    void After(int ms, std::function<void()> run);
    void CancelTimers() { ++sequence_; }
    void RunDueTimers();
    void FinishWork(State next);
    void Load(const std::string& address, const std::string& file);
    void OnFetched();
    void FetchProgress();
    void Flash();
    void PrintSuccess();
    void Reboot();
    void Boot();
    void BootOs();
    void StopFetch();
    void Flood(Clock::time_point now);
    void OnPortUsers();
    void Wake();

    DeviceOptions o_;
    std::string port_;
    int master_ = -1;
    int slave_ = -1;
    int inotify_ = -1;
    int wake_ = -1;
    FILE* record_ = nullptr;
    std::thread console_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    bool started_ = false;

    mutable std::mutex m_;
    std::string received_;
    std::string printed_;
    std::vector<FetchedImage> fetched_;

    // Owned by the console thread.
    State state_ = State::login;
    std::string out_;
    std::string pending_;
    std::string line_;
    std::string user_;
    bool lastWasCr_ = false;
    bool freshImage_ = false;
    bool flashing_ = false;
    bool hungUp_ = false;
    bool attached_ = true;   // somebody else has the port open
    std::multimap<Clock::time_point, Timer> timers_;
    unsigned sequence_ = 0;
    Clock::time_point started_at_ = Clock::now();
    bool anyInput_ = false;
    Clock::time_point firstInput_;
    Clock::time_point lastFlood_;
    double floodBudget_ = 0;
    std::uint64_t floodLines_ = 0;

    // The fetch thread hands its one result over through these.
    std::thread fetch_;
    std::atomic<bool> fetchCancel_{false};
    std::atomic<bool> fetchDone_{false};
    FetchedImage fetchResult_;
    std::atomic<std::uint64_t> fetchBytes_{0};
    std::uint64_t nextProgress_ = 0;
};

void Device::Impl::Start()
{
    if (started_)
        return;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        throw Exception(std::string("Cannot open a pseudo-terminal: ") + std::strerror(errno));
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        int e = errno;
        CloseAll();
        throw Exception(std::string("Cannot unlock the pseudo-terminal: ") + std::strerror(e));
    }
    port_ = name;
    // Our own descriptor comes first: an exclusive open by the tool refuses
    // only later opens, and with it held the port never hangs up between runs.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        int e = errno;
        CloseAll();
        throw Exception("Cannot open " + port_ + ": " + std::strerror(e));
    }
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    t.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

    // Opens and closes of the port by others tell us whether anybody
    // listens (see OnPortUsers). Without the notification the device talks
    // to the port all the time.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 &&
        ::inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    attached_ = inotify_ < 0;
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        int e = errno;
        CloseAll();
        throw Exception(std::string("Cannot create an event descriptor: ") + std::strerror(e));
    }
    if (!o_.recordPath.empty()) {
        record_ = std::fopen(o_.recordPath.c_str(), "wb");
        if (!record_) {
            int e = errno;
            CloseAll();
            throw Exception("Cannot create " + o_.recordPath + ": " + std::strerror(e));
        }
    }
    if (!o_.fetchedDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o_.fetchedDir, ec);
        if (ec) {
            CloseAll();
            throw Exception("Cannot create " + o_.fetchedDir + ": " + ec.message());
        }
    }
    started_ = true;
    started_at_ = Clock::now();
    Print(std::string("\r\n") + kLoginPrompt);
    console_ = std::thread([this] { Run(); });
}

void Device::Impl::Stop()
{
    stop_ = true;
    Wake();
    if (console_.joinable())
        console_.join();
    CloseAll();
}

void Device::Impl::Wake()
{
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
}

void Device::Impl::CloseAll()
{
    for (int* fd : {&master_, &slave_, &inotify_, &wake_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (record_)
        std::fclose(record_);
    record_ = nullptr;
    finished_ = true;
}

void Device::Impl::Run()
{
    char buffer[4096];
    while (!stop_ && !hungUp_) {
        RunDueTimers();
        auto now = Clock::now();
        Flood(now);
        if (o_.hangupAfterMs >= 0 && anyInput_ && now >= firstInput_ + Ms(o_.hangupAfterMs))
            HangUp();
        if (fetchDone_)
            OnFetched();
        else if (fetch_.joinable())
            FetchProgress();
        if (hungUp_)
            break;

        int timeout = 200;
        if (!timers_.empty()) {
            auto next = std::chrono::duration_cast<Ms>(timers_.begin()->first - now).count();
            timeout = int(std::clamp<long long>(next + 1, 0, timeout));
        }
        if (o_.floodBytesPerSec > 0 && anyInput_)
            timeout = std::min(timeout, kFloodTickMs);
        if (fetch_.joinable())
            timeout = std::min(timeout, kFetchProgressTickMs);
        if (o_.hangupAfterMs >= 0 && anyInput_) {
            auto left = std::chrono::duration_cast<Ms>(firstInput_ + Ms(o_.hangupAfterMs) - now).count();
            timeout = int(std::clamp<long long>(left + 1, 0, timeout));
        }

        pollfd p[3] = {
            {master_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
            {wake_, POLLIN, 0},
            {inotify_, POLLIN, 0},
        };
        int r = ::poll(p, inotify_ >= 0 ? 3 : 2, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        }
        // Before the input: the tool's first line must find it attached.
        if (inotify_ >= 0 && (p[2].revents & POLLIN))
            OnPortUsers();
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                OnInput(buffer, size_t(n));
        }
        if (p[0].revents & POLLOUT)
            Flush();
        if (p[0].revents & (POLLERR | POLLNVAL))
            break;
    }
    StopFetch();
    if (!hungUp_)
        Flush();
    finished_ = true;
}

// A serial line that nobody has open loses what the device prints, and a
// new user starts with an empty receive queue. Our own descriptor keeps the
// pseudo-terminal's queue alive, so we drop the output ourselves; otherwise a
// success text printed after one run would greet the next.
void Device::Impl::OnPortUsers()
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t n = ::read(inotify_, events, sizeof events);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->mask & IN_OPEN) {
                attached_ = true;
            } else if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                attached_ = false;
                out_.clear();
                ::tcflush(slave_, TCIFLUSH);
                // The tool's exclusive mark outlives its close while we hold
                // the port, and would refuse its next open.
                ::ioctl(slave_, TIOCNXCL);
            }
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
}

void Device::Impl::HangUp()
{
    // Closing the master side discards what the terminal side has not read
    // yet; give the reader a moment so the last words arrive.
    auto deadline = Clock::now() + Ms(kHangupDrainMs);
    for (;;) {
        Flush();
        // Written bytes reach the terminal's read queue a moment later.
        std::this_thread::sleep_for(Ms(10));
        int unread = 0;
        ::ioctl(slave_, FIONREAD, &unread);
        if ((out_.empty() && unread == 0) || Clock::now() >= deadline || stop_)
            break;
    }
    hungUp_ = true;
    finished_ = true;
    StopFetch();
    ::close(master_);
    ::close(slave_);
    master_ = slave_ = -1;
}

void Device::Impl::Print(const std::string& text)
{
    if (hungUp_)
        return;
    {
        std::lock_guard l(m_);
        printed_ += text;
    }
    if (!attached_)
        return;
    out_ += text;
    Flush();
}

void Device::Impl::Flush()
{
    while (!out_.empty() && master_ >= 0) {
        ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n <= 0)
            return;  // full: the poll loop waits until it drains
        out_.erase(0, size_t(n));
    }
}

void Device::Impl::OnInput(const char* bytes, size_t n)
{
    if (!anyInput_) {
        anyInput_ = true;
        firstInput_ = lastFlood_ = Clock::now();
    }
    {
        std::lock_guard l(m_);
        received_.append(bytes, n);
    }
    if (record_) {
        std::fwrite(bytes, 1, n, record_);
        std::fflush(record_);
    }
    // A full receive buffer loses what follows, as a UART's would.
    pending_.append(bytes, std::min(n, kMaxPendingInput - std::min(kMaxPendingInput, pending_.size())));
    ProcessInput();
}

// Input waits in pending_ while the device is busy, as it would in a UART
// buffer, and is read when the device reads again.
void Device::Impl::ProcessInput()
{
    size_t used = 0;
    while (used < pending_.size() && !hungUp_) {
        if (state_ == State::working || state_ == State::bootMessages)
            break;
        if (state_ == State::countdown) {
            // The boot loader looks only for Ctrl-C; other input stays
            // buffered for whoever reads next.
            size_t at = pending_.find(kCtrlC, used);
            if (at == std::string::npos)
                break;
            pending_.erase(at, 1);
            CancelTimers();
            Print("^C\r\n");
            state_ = State::loader;
            lastWasCr_ = false;
            line_.clear();
            Prompt();
            continue;
        }
        LineInput(pending_[used++]);
    }
    pending_.erase(0, used);
}

void Device::Impl::LineInput(char c)
{
    bool echo = state_ != State::password;
    if (c == kLf && lastWasCr_) {
        lastWasCr_ = false;
        return;
    }
    lastWasCr_ = c == kCr;
    if (c == kCr || c == kLf) {
        Print("\r\n");
        std::string line;
        line.swap(line_);
        HandleLine(line);
        return;
    }
    if (c == kCtrlC) {
        Print("^C\r\n");
        line_.clear();
        if (state_ == State::password || state_ == State::login) {
            state_ = State::login;
            Print(kLoginPrompt);
        } else {
            if (state_ == State::confirm)
                state_ = State::loader;
            Prompt();
        }
        return;
    }
    if (c == 0x08 || c == 0x7f) {
        if (!line_.empty()) {
            line_.pop_back();
            if (echo)
                Print("\b \b");
        }
        return;
    }
    if (std::uint8_t(c) < 0x20 || line_.size() >= kMaxLine)
        return;
    line_ += c;
    if (echo)
        Print(std::string(1, c));
}

void Device::Impl::Prompt()
{
    switch (state_) {
    case State::console: Print(kConsolePrompt); break;
    case State::loader: Print(kLoaderPrompt); break;
    case State::login: Print(kLoginPrompt); break;
    default: break;
    }
}

void Device::Impl::HandleLine(const std::string& line)
{
    switch (state_) {
    case State::login:
        if (line.empty()) {
            Print(kLoginPrompt);
            return;
        }
        user_ = line;
        state_ = State::password;
        Print("Password: ");
        return;
    case State::password:
        if (user_ == o_.user && line == o_.password) {
            Print("\r\nWelcome to the Orbeline console.\r\n\r\n");
            state_ = State::console;
            Prompt();
            if (o_.hangupAfterLogin)
                HangUp();
        } else {
            Print("\r\nLogin incorrect\r\n\r\n");
            state_ = State::login;
            Print(kLoginPrompt);
        }
        return;
    case State::console:
        ConsoleCommand(line);
        return;
    case State::loader:
        LoaderCommand(line);
        return;
    case State::confirm: {
        if (!line.empty() && (line[0] == 'y' || line[0] == 'Y')) {
            state_ = State::working;
            Print("*** Initialize FLASH Image System\r\n");
            After(o_.timing.eraseMs, [this] {
                Print("... Erase from 0x807e0000-0x80800000: .\r\n"
                      "... Program from 0x03fe0000-0x04000000 to 0x807e0000: .\r\n");
                FinishWork(State::loader);
            });
        } else {
            Print("** Aborted\r\n");
            state_ = State::loader;
            Prompt();
        }
        return;
    }
    default:
        return;
    }
}

void Device::Impl::ConsoleCommand(const std::string& line)
{
    auto w = Words(line);
    if (w.empty() || (w.size() == 1 && w[0] == "/")) {
        Prompt();  // "/" returns to the top of the command tree, where we are
        return;
    }
    if (w.size() >= 2 && w[0] == "system" && w[1] != "reboot")
        w.erase(w.begin());  // "system firmware load" is the long form
    if (w.size() >= 2 && w[0] == "firmware" && w[1] == "load") {
        if (w.size() != 4) {
            Print("Usage: firmware load ADDRESS FILE\r\n");
            Prompt();
            return;
        }
        Load(w[2], w[3]);
        return;
    }
    if (w.size() == 2 && w[0] == "system" && w[1] == "reboot") {
        Reboot();
        return;
    }
    if (w.size() == 1 && (w[0] == "logout" || w[0] == "exit")) {
        state_ = State::login;
        Print(std::string("\r\n") + kLoginPrompt);
        return;
    }
    if (w.size() == 1 && w[0] == "help") {
        Print("firmware load ADDRESS FILE\r\nsystem firmware load ADDRESS FILE\r\n"
              "system reboot\r\nlogout\r\n");
        Prompt();
        return;
    }
    Print("% Unknown command: " + line + "\r\n");
    Prompt();
}

void Device::Impl::LoaderCommand(const std::string& line)
{
    auto w = Words(line);
    if (w.empty()) {
        Prompt();
        return;
    }
    if (w[0] == "fis" && w.size() >= 2 && w[1] == "load") {
        state_ = State::working;
        After(o_.timing.eraseMs, [this] {
            Print("Image loaded from 0x00100000-0x00860000\r\n");
            FinishWork(State::loader);
        });
        return;
    }
    if (w[0] == "fis" && w.size() == 2 && w[1] == "init") {
        state_ = State::confirm;
        Print("About to initialize [format] FLASH image system - continue (y/n)? ");
        return;
    }
    if (w[0] == "fis" && w.size() >= 2 && w[1] == "create") {
        state_ = State::working;
        Print("... Erase from 0x80040000-0x807a0000: ");
        After(o_.timing.fisCreateMs / 2, [this] {
            Print("................................\r\n"
                  "... Program from 0x00100000-0x00860000 to 0x80040000: ");
        });
        After(o_.timing.fisCreateMs, [this] {
            Print("................................\r\n"
                  "... Erase from 0x807e0000-0x80800000: .\r\n"
                  "... Program from 0x03fe0000-0x04000000 to 0x807e0000: .\r\n");
            freshImage_ = true;
            FinishWork(State::loader);
        });
        return;
    }
    if (w.size() == 1 && w[0] == "reset") {
        Print("... Resetting.\r\n");
        Boot();
        return;
    }
    Print("** Error: Illegal command: \"" + w[0] + "\"\r\n");
    Prompt();
}

void Device::Impl::After(int ms, std::function<void()> run)
{
    timers_.emplace(Clock::now() + Ms(std::max(ms, 0)), Timer{sequence_, std::move(run)});
}

void Device::Impl::RunDueTimers()
{
    for (;;) {
        if (timers_.empty() || hungUp_)
            return;
        auto first = timers_.begin();
        if (first->first > Clock::now())
            return;
        Timer timer = std::move(first->second);
        timers_.erase(first);
        if (timer.sequence == sequence_)
            timer.run();
    }
}

void Device::Impl::FinishWork(State next)
{
    state_ = next;
    Prompt();
    ProcessInput();
}

void Device::Impl::Load(const std::string& address, const std::string& file)
{
    if (fetch_.joinable() || flashing_) {
        Print("Busy: a firmware load is in progress\r\n");
        Prompt();
        return;
    }
    Print("Loading " + file + " from " + address + " by TFTP ...\r\n");
    fetchDone_ = false;
    fetchCancel_ = false;
    fetchBytes_ = 0;
    nextProgress_ = kFetchProgressStep;
    TftpFetchOptions f;
    f.server = address;
    f.port = o_.tftpPort;
    f.sourceAddress = o_.tftpSourceAddress;
    f.fileName = file;
    f.blockSize = o_.blockSize;
    f.timeoutMs = o_.timing.tftpTimeoutMs;
    f.retries = o_.timing.tftpRetries;
    f.cancel = &fetchCancel_;
    f.progress = [this](std::uint64_t bytes) { fetchBytes_ = bytes; };
    fetch_ = std::thread([this, f, address, file] {
        FetchedImage image;
        image.name = file;
        image.address = address;
        try {
            image.data = TftpFetch(f).data;
            image.ok = true;
        } catch (const std::exception& e) {
            image.error = e.what();
        }
        fetchResult_ = std::move(image);
        fetchDone_ = true;
        Wake();
    });
    Prompt();
}

void Device::Impl::StopFetch()
{
    if (!fetch_.joinable())
        return;
    fetchCancel_ = true;
    fetch_.join();
    fetchDone_ = false;
}

// One line per 256 KiB mark passed, the same lines however fast it went.
void Device::Impl::FetchProgress()
{
    for (std::uint64_t bytes = fetchBytes_; nextProgress_ <= bytes; nextProgress_ += kFetchProgressStep)
        Print("  " + std::to_string(nextProgress_ / 1024) + " KiB received\r\n");
}

void Device::Impl::OnFetched()
{
    fetch_.join();
    fetchDone_ = false;
    FetchProgress();
    FetchedImage image = std::move(fetchResult_);
    {
        std::lock_guard l(m_);
        fetched_.push_back(image);
    }
    if (!image.ok) {
        Print("\r\nTFTP error: " + image.error + "\r\nFlash update failed.\r\n");
        Prompt();
        return;
    }
    if (!o_.fetchedDir.empty() && SafeFileName(image.name)) {
        std::ofstream(std::filesystem::path(o_.fetchedDir) / image.name, std::ios::binary)
            .write(image.data.data(), std::streamsize(image.data.size()));
    }
    Print("\r\nReceived " + std::to_string(image.data.size()) + " bytes of " + image.name + "\r\n");
    auto expected = o_.expected.find(image.name);
    if (expected != o_.expected.end() && expected->second != image.data) {
        Print("Image check failed: " + image.name + " is not the expected image\r\n"
              "Flash update failed.\r\n");
        Prompt();
        return;
    }
    if (image.data.empty()) {
        Print("Image check failed: " + image.name + " is empty\r\nFlash update failed.\r\n");
        Prompt();
        return;
    }
    Flash();
}

void Device::Impl::Flash()
{
    flashing_ = true;
    int total = o_.timing.flashMs;
    Print("Erasing flash ...\r\n");
    for (int percent : {25, 50, 75, 100}) {
        After(total * percent / 100 * 9 / 10, [this, percent] {
            Print("Writing flash: " + std::to_string(percent) + "%\r\n");
        });
    }
    After(total, [this] {
        if (o_.fail) {
            Print("Verifying flash ... error at 0x00340000\r\nFlash update failed.\r\n");
            flashing_ = false;
            Prompt();
            return;
        }
        Print("Verifying flash ... done\r\n");
        After(o_.successDelayMs, [this] { PrintSuccess(); });
    });
}

void Device::Impl::PrintSuccess()
{
    std::string text = o_.wrongCase ? kSuccessOtherCase : kSuccessText;
    auto done = [this] {
        flashing_ = false;
        Prompt();
    };
    if (!o_.split) {
        Print(text + "\r\n");
        done();
        return;
    }
    size_t half = text.find(' ', text.find(' ') + 1) + 1;  // after "Flash update "
    Print(text.substr(0, half));
    After(o_.timing.splitPauseMs, [this, rest = text.substr(half), done] {
        Print(rest + "\r\n");
        done();
    });
}

void Device::Impl::Reboot()
{
    StopFetch();
    flashing_ = false;
    Print("Restarting system.\r\n");
    Boot();
}

void Device::Impl::Boot()
{
    CancelTimers();
    state_ = State::bootMessages;
    line_.clear();
    size_t count = std::size(kBootMessages);
    for (size_t i = 0; i < count; ++i) {
        After(int(o_.timing.bootMs * i / count), [this, i] { Print(kBootMessages[i]); });
    }
    After(o_.timing.bootMs, [this] {
        char text[96];
        std::snprintf(text, sizeof text,
                      "== Executing boot script in %d.%03d seconds - enter ^C to abort\r\n",
                      o_.timing.countdownMs / 1000, o_.timing.countdownMs % 1000);
        Print(text);
        state_ = State::countdown;
        ProcessInput();  // a Ctrl-C typed during the boot messages counts
    });
    After(o_.timing.bootMs + o_.timing.countdownMs, [this] { BootOs(); });
}

void Device::Impl::BootOs()
{
    state_ = State::working;
    size_t count = std::size(kKernelMessages);
    for (size_t i = 0; i < count; ++i)
        After(int(o_.timing.bootMs * i / count), [this, i] { Print(kKernelMessages[i]); });
    After(o_.timing.bootMs, [this] {
        if (freshImage_) {
            // A freshly written image opens its console without a login
            // until it has been set up.
            Print("\r\nOrbeline console (first start, no login required)\r\n\r\n");
            FinishWork(State::console);
        } else {
            Print("\r\n");
            FinishWork(State::login);
        }
    });
}

void Device::Impl::Flood(Clock::time_point now)
{
    if (o_.floodBytesPerSec <= 0 || !anyInput_)
        return;
    if (!attached_) {
        lastFlood_ = now;  // nobody would see it; keep Printed() from growing for ever
        return;
    }
    floodBudget_ += o_.floodBytesPerSec * std::chrono::duration<double>(now - lastFlood_).count();
    lastFlood_ = now;
    floodBudget_ = std::min(floodBudget_, double(o_.floodBytesPerSec));
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - started_at_).count();
    char line[128];
    for (;;) {
        int n = std::snprintf(line, sizeof line,
                              "[%6lld.%06lld] eth0: rx queue 0: 1514 bytes from 00:1c:2b:4e:0a:%02x, frame %llu\r\n",
                              (long long)(since / 1000000), (long long)(since % 1000000),
                              unsigned(floodLines_ & 0xff), (unsigned long long)floodLines_);
        if (floodBudget_ < n)
            return;
        floodBudget_ -= n;
        ++floodLines_;
        if (out_.size() < kMaxQueuedOutput)
            Print(line);
    }
}

Device::Device(DeviceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Device::~Device() = default;
void Device::Start() { impl_->Start(); }
void Device::Stop() { impl_->Stop(); }
const std::string& Device::PortName() const { return impl_->PortName(); }
std::string Device::Received() const { return impl_->Received(); }
std::string Device::Printed() const { return impl_->Printed(); }
std::vector<FetchedImage> Device::Fetched() const { return impl_->Fetched(); }
bool Device::Finished() const { return impl_->Finished(); }

}  // namespace orb::devsim
