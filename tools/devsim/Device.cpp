#include "tools/devsim/Device.h"

#include "tools/devsim/Console.h"
#include "tools/devsim/TftpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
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

constexpr int kIdlePollMs = 200;
constexpr int kHangupDrainMs = 1000;
constexpr int kFetchProgressTickMs = 100;

// Only a plain name is saved; anything that could leave the folder is not.
bool SafeFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Raw 8N1 at 115200, no modem control: the line the device's UART has.
void MakeRaw(int fd)
{
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    t.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    ::tcsetattr(fd, TCSANOW, &t);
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

class Device::Impl : private ConsoleHost {
public:
    explicit Impl(DeviceOptions options) : o_(std::move(options)), console_(o_, *this) {}
    ~Impl() { Stop(); }

    void Start();
    void Stop();

    const std::string& PortName() const { return port_; }
    std::string Received() const { std::lock_guard l(m_); return received_; }
    std::string Printed() const { std::lock_guard l(m_); return printed_; }
    std::vector<FetchedImage> Fetched() const { std::lock_guard l(m_); return fetched_; }
    bool Finished() const { return finished_.load(); }

private:
    void OpenPseudoTerminal();
    void OpenTty();
    // Console thread.
    void Run();
    void CloseAll();
    void Flush();
    void OnInput(const char* bytes, size_t n);
    void OnFetched();
    void OnPortUsers();
    void Wake();

    // ConsoleHost, on the console thread.
    void Print(const std::string& text) override;
    size_t Queued() const override { return out_.size(); }
    void StartFetch(const std::string& address, const std::string& file) override;
    void CancelFetch() override;
    void HangUp() override;

    DeviceOptions o_;
    Console console_;
    std::string port_;
    int line_ = -1;   // the descriptor the console reads and writes
    int slave_ = -1;  // pseudo-terminal only: our own hold on the tool's side
    int inotify_ = -1;
    int wake_ = -1;
    FILE* record_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    bool started_ = false;

    mutable std::mutex m_;
    std::string received_;
    std::string printed_;
    std::vector<FetchedImage> fetched_;

    // Owned by the console thread.
    std::string out_;
    bool hungUp_ = false;
    bool attached_ = true;   // somebody else has the port open

    // The fetch thread hands its one result over through these.
    std::thread fetch_;
    std::atomic<bool> fetchCancel_{false};
    std::atomic<bool> fetchDone_{false};
    FetchedImage fetchResult_;
    std::atomic<std::uint64_t> fetchBytes_{0};
};

void Device::Impl::OpenPseudoTerminal()
{
    line_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line_ < 0)
        throw Exception(std::string("Cannot open a pseudo-terminal: ") + std::strerror(errno));
    char name[128];
    if (::grantpt(line_) != 0 || ::unlockpt(line_) != 0 ||
        ::ptsname_r(line_, name, sizeof name) != 0) {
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
    MakeRaw(slave_);
    ::fcntl(line_, F_SETFL, ::fcntl(line_, F_GETFL) | O_NONBLOCK);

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
}

// The tool sits at the far end of a real line; its opens and closes cannot be
// seen from here, so the device always talks.
void Device::Impl::OpenTty()
{
    port_ = o_.tty;
    line_ = ::open(o_.tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line_ < 0)
        throw Exception("Cannot open " + o_.tty + ": " + std::strerror(errno));
    if (!::isatty(line_)) {
        CloseAll();
        throw Exception("Cannot use " + o_.tty + ": not a terminal");
    }
    MakeRaw(line_);
    ::tcflush(line_, TCIOFLUSH);
    attached_ = true;
}

void Device::Impl::Start()
{
    if (started_)
        return;
    if (o_.tty.empty())
        OpenPseudoTerminal();
    else
        OpenTty();
    console_.SetAttached(attached_);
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
    console_.Begin();
    thread_ = std::thread([this] { Run(); });
}

void Device::Impl::Stop()
{
    stop_ = true;
    Wake();
    if (thread_.joinable())
        thread_.join();
    CancelFetch();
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
    for (int* fd : {&line_, &slave_, &inotify_, &wake_}) {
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
        console_.Tick();
        if (fetchDone_)
            OnFetched();
        else if (fetch_.joinable())
            console_.FetchProgress(fetchBytes_);
        if (hungUp_)
            break;

        auto now = Clock::now();
        int timeout = kIdlePollMs;
        auto due = console_.NextDue();
        if (due != Clock::time_point::max()) {
            auto next = std::chrono::duration_cast<Ms>(due - now).count();
            timeout = int(std::clamp<long long>(next + 1, 0, timeout));
        }
        if (fetch_.joinable())
            timeout = std::min(timeout, kFetchProgressTickMs);

        pollfd p[3] = {
            {line_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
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
            ssize_t n = ::read(line_, buffer, sizeof buffer);
            if (n > 0)
                OnInput(buffer, size_t(n));
        }
        if (p[0].revents & POLLOUT)
            Flush();
        if (p[0].revents & (POLLERR | POLLNVAL))
            break;
    }
    CancelFetch();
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
        console_.SetAttached(attached_);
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
        if (slave_ >= 0)
            ::ioctl(slave_, FIONREAD, &unread);
        else if (line_ >= 0)
            ::ioctl(line_, TIOCOUTQ, &unread);
        if ((out_.empty() && unread == 0) || Clock::now() >= deadline || stop_)
            break;
    }
    hungUp_ = true;
    finished_ = true;
    CancelFetch();
    ::close(line_);
    if (slave_ >= 0)
        ::close(slave_);
    line_ = slave_ = -1;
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
    while (!out_.empty() && line_ >= 0) {
        ssize_t n = ::write(line_, out_.data(), out_.size());
        if (n <= 0)
            return;  // full: the poll loop waits until it drains
        out_.erase(0, size_t(n));
    }
}

void Device::Impl::OnInput(const char* bytes, size_t n)
{
    {
        std::lock_guard l(m_);
        received_.append(bytes, n);
    }
    if (record_) {
        std::fwrite(bytes, 1, n, record_);
        std::fflush(record_);
    }
    console_.Input(bytes, n);
}

void Device::Impl::StartFetch(const std::string& address, const std::string& file)
{
    CancelFetch();
    fetchDone_ = false;
    fetchCancel_ = false;
    fetchBytes_ = 0;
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
}

void Device::Impl::CancelFetch()
{
    if (!fetch_.joinable())
        return;
    fetchCancel_ = true;
    fetch_.join();
    fetchDone_ = false;
}

void Device::Impl::OnFetched()
{
    fetch_.join();
    fetchDone_ = false;
    console_.FetchProgress(fetchBytes_);
    FetchedImage image = std::move(fetchResult_);
    {
        std::lock_guard l(m_);
        fetched_.push_back(image);
    }
    if (image.ok && !o_.fetchedDir.empty() && SafeFileName(image.name)) {
        std::ofstream(std::filesystem::path(o_.fetchedDir) / image.name, std::ios::binary)
            .write(image.data.data(), std::streamsize(image.data.size()));
    }
    console_.Fetched(image);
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
