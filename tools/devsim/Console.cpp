/*
 * Simulates a network device's serial console, from login through firmware update to reboot.
 * Input() buffers bytes in pending_, ProcessInput() passes them to LineInput() while the current
 * state accepts typing, and each finished line goes through HandleLine() to the command handler
 * for that state. Slow work is a chain of closures queued by After() and run by Tick(), so nothing
 * here blocks. A job that must hold input back sets State::working, and FinishWork() later picks
 * the next state and reads what waited. A firmware load instead leaves the prompt usable and is
 * tracked by fetching_ and flashing_.
 */
#include "tools/devsim/Console.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace orb::devsim {
namespace {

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
constexpr std::uint64_t kFetchProgressStep = 256 * 1024;

constexpr const char* kSuccessText = "Flash update succeeded.";
constexpr const char* kSuccessOtherCase = "flash update succeeded.";
constexpr const char* kLoginPrompt = "Orbeline login: ";
constexpr const char* kConsolePrompt = "Orbeline> ";
constexpr const char* kLoaderPrompt = "OBL> ";
// The image the second half of an update loads.
constexpr const char* kSecondImage = "2.dat";

constexpr const char* kBootMessages[] = {
    "+Ethernet eth0: MAC address 00:1c:2b:4e:0a:11\r\n",
    "IP: 192.168.1.20/255.255.255.0, Gateway: 192.168.1.1\r\n",
    "\r\nOBL bootstrap and debug environment [ROMRAM]\r\n",
    "Orbeline boot loader, version 2.3.1\r\n",
    "RAM: 0x00000000-0x04000000, [0x0003d8d0-0x03fd1000] available\r\n",
    "FLASH: 0x80000000-0x80800000, 64 blocks of 0x00020000 bytes each.\r\n",
};

constexpr const char* kKernelMessages[] = {
    "== Executing boot script\r\n",
    "OBL> fis load managed\r\n",
    "OBL> go\r\n",
    "Linux version 2.6.32 (build@orbeline) #1 PREEMPT\r\n",
    "Memory: 64MB = 64MB total\r\n",
    "eth0: link up, 100Mbps, full-duplex\r\n",
    "Starting the Orbeline services ... done\r\n",
};

// Splits on runs of whitespace, so a blank line yields an empty vector; the command handlers test
// for that before they touch w[0].
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

}  // namespace

// options and host are kept by reference and must outlive the console. begun_ is read through
// clock_, which works because the class declares clock_ first.
Console::Console(const DeviceOptions& options, ConsoleHost& host,
                 std::function<Clock::time_point()> clock)
    : o_(options), host_(host), clock_(std::move(clock)), begun_(clock_())
{
}

void Console::Begin()
{
    begun_ = clock_();
    Print(std::string("\r\n") + kLoginPrompt);
}

void Console::Print(const std::string& text)
{
    if (!hungUp_)
        host_.Print(text);
}

// Stops a running fetch before the line closes, and sets hungUp_ last. From then on Print(),
// Input(), the timers and the flood all do nothing, and further calls return at once.
void Console::HangUp()
{
    if (hungUp_)
        return;
    StopFetch();
    host_.HangUp();
    hungUp_ = true;
}

// Timers run before the hang-up check, so output due by that moment still goes out. A limit of 0
// hangs up on the first Tick() after input; a negative one turns this off.
void Console::Tick()
{
    RunDueTimers();
    Flood();
    if (o_.hangupAfterMs >= 0 && anyInput_ && clock_() >= firstInput_ + Ms(o_.hangupAfterMs))
        HangUp();
}

// A cancelled timer stays in timers_ until its time comes, so the answer can be earlier than the
// next visible work; Tick() then just discards it.
Console::Clock::time_point Console::NextDue() const
{
    auto due = Clock::time_point::max();
    if (hungUp_)
        return due;
    if (!timers_.empty())
        due = timers_.begin()->first;
    if (o_.floodBytesPerSec > 0 && anyInput_)
        due = std::min(due, clock_() + Ms(kFloodTickMs));
    if (o_.hangupAfterMs >= 0 && anyInput_)
        due = std::min(due, firstInput_ + Ms(o_.hangupAfterMs));
    return due;
}

void Console::Input(const char* bytes, size_t n)
{
    if (hungUp_ || n == 0)
        return;
    // The first input starts both the hang-up delay and the flood. Setting lastFlood_ here keeps
    // the first flood budget from covering time before that input.
    if (!anyInput_) {
        anyInput_ = true;
        firstInput_ = lastFlood_ = clock_();
    }
    // A full receive buffer loses what follows, as a UART's would.
    pending_.append(bytes, std::min(n, kMaxPendingInput - std::min(kMaxPendingInput, pending_.size())));
    inputBytes_ += n;
    // The limit is tested before anything is read: with a limit of 10, a single chunk of 12 bytes
    // closes the line and none of the 12 is interpreted.
    if (o_.hangupAfterBytes >= 0 && inputBytes_ >= std::size_t(o_.hangupAfterBytes)) {
        HangUp();
        return;
    }
    ProcessInput();
}

// The state is tested again for each byte because a line can change it. After "fis load x" and a
// carriage return the loop stops, and the rest stays in pending_ until FinishWork() calls back.
void Console::ProcessInput()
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
            // Only the Ctrl-C is removed. With "ab", Ctrl-C, "c" buffered, the loader then reads
            // "abc" as the start of its first line.
            pending_.erase(at, 1);
            // Drops the queued BootOs() call, which would otherwise start the system while the
            // user is in the loader.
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

void Console::LineInput(char c)
{
    bool echo = state_ != State::password;
    // CR, LF and CR LF each end one line: the LF straight after a CR is swallowed. The flag is a
    // member, so this also holds when the pair is split between two Input() calls.
    if (c == kLf && lastWasCr_) {
        lastWasCr_ = false;
        return;
    }
    lastWasCr_ = c == kCr;
    if (c == kCr || c == kLf) {
        Print("\r\n");
        // line_ is emptied before the handler runs, so the next line starts clean and the
        // handler's text survives Boot() clearing line_.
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
            // Ctrl-C at the y/n question counts as a refusal and returns to the loader prompt
            // without erasing anything.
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
    // The cast keeps bytes from 0x80 up from looking negative where char is signed, so they are
    // accepted. Control characters and whatever exceeds kMaxLine are dropped without echo.
    if (std::uint8_t(c) < 0x20 || line_.size() >= kMaxLine)
        return;
    line_ += c;
    if (echo)
        Print(std::string(1, c));
}

// States without a prompt print nothing, so a load that ends while a password is being typed can
// call this freely.
void Console::Prompt()
{
    switch (state_) {
    case State::console: Print(kConsolePrompt); break;
    case State::loader: Print(kLoaderPrompt); break;
    case State::login: Print(kLoginPrompt); break;
    default: break;
    }
}

void Console::HandleLine(const std::string& line)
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
        // The user name is judged only together with the password, so an unknown user is still
        // asked for one.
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
        // Only the first character counts, so "yes" works as well as "y"; an empty line aborts.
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

void Console::ConsoleCommand(const std::string& line)
{
    auto w = Words(line);
    if (w.empty() || (w.size() == 1 && w[0] == "/")) {
        Prompt();  // "/" returns to the top of the command tree, where we are
        return;
    }
    // "system firmware load A F" becomes "firmware load A F", while "system reboot" keeps its
    // first word for the test further down.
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
    // Only the state changes: a fetch or flash under way carries on and prints its result at the
    // login prompt.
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

void Console::LoaderCommand(const std::string& line)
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
            // Set only once the create job has finished; BootOs() reads it to open the console
            // without a login.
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

// Even a delay of 0 only queues the job. Running it at once could enter ProcessInput() from inside
// its own loop and erase bytes the outer call is still indexing. The job is stamped with the
// current sequence_, which CancelTimers() advances to invalidate everything queued before.
void Console::After(int ms, std::function<void()> run)
{
    timers_.emplace(clock_() + Ms(std::max(ms, 0)), Timer{sequence_, std::move(run)});
}

void Console::RunDueTimers()
{
    for (;;) {
        if (timers_.empty() || hungUp_)
            return;
        auto first = timers_.begin();
        if (first->first > clock_())
            return;
        // The job is moved out and erased before it runs, because it may queue more timers itself.
        // Each round starts again from the earliest entry, so new jobs already due run in the same
        // pass.
        Timer timer = std::move(first->second);
        timers_.erase(first);
        if (timer.sequence == sequence_)
            timer.run();
    }
}

// The state must change first: Prompt() chooses its text by it, and ProcessInput() would stop at
// once in State::working.
void Console::FinishWork(State next)
{
    state_ = next;
    Prompt();
    ProcessInput();
}

void Console::Load(const std::string& address, const std::string& file)
{
    if (fetching_ || flashing_) {
        Print("Busy: a firmware load is in progress\r\n");
        Prompt();
        return;
    }
    // A device that drops the second half's order: the line is taken and
    // nothing is fetched.
    if (o_.skipSecondImage && file == kSecondImage) {
        Prompt();
        return;
    }
    Print("Loading " + file + " from " + address + " by TFTP ...\r\n");
    // Set before StartFetch() so that a host reporting back from within that call is not ignored
    // by FetchProgress() or Fetched().
    fetching_ = true;
    nextProgress_ = kFetchProgressStep;
    host_.StartFetch(address, file);
    Prompt();
}

void Console::StopFetch()
{
    if (!fetching_)
        return;
    host_.CancelFetch();
    fetching_ = false;
}

// One line per 256 KiB mark passed, the same lines however fast it went.
void Console::FetchProgress(std::uint64_t bytes)
{
    if (!fetching_)
        return;
    // A jump from 0 to 600 KiB prints the 256 and 512 lines and leaves the next mark at 768.
    for (; nextProgress_ <= bytes; nextProgress_ += kFetchProgressStep)
        Print("  " + std::to_string(nextProgress_ / 1024) + " KiB received\r\n");
}

void Console::Fetched(const FetchedImage& image)
{
    if (!fetching_)
        return;
    // Prints the marks not yet reported, and must come before fetching_ is cleared, since
    // FetchProgress() ignores calls without a fetch.
    if (image.ok)
        FetchProgress(image.data.size());
    fetching_ = false;
    if (!image.ok) {
        Print("\r\nTFTP error: " + image.error + "\r\nFlash update failed.\r\n");
        Prompt();
        return;
    }
    Print("\r\nReceived " + std::to_string(image.data.size()) + " bytes of " + image.name + "\r\n");
    auto expected = o_.expected.find(image.name);
    // An image with no entry in the expected table passes this comparison and only has to be
    // non-empty.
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

void Console::Flash()
{
    flashing_ = true;
    int total = o_.timing.flashMs;
    Print("Erasing flash ...\r\n");
    for (int percent : {25, 50, 75, 100}) {
        // Writing takes the first nine tenths of the time: a total of 1000 ms gives lines at 225,
        // 450, 675 and 900, then the verify result at 1000.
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
        // flashing_ stays set through this delay, so another load is refused until the success
        // text is complete.
        After(o_.successDelayMs, [this] { PrintSuccess(); });
    });
}

void Console::PrintSuccess()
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
    // The second space is at index 12, so half is 13 and the remainder is "succeeded."; flood
    // lines or echo may land between the two parts.
    size_t half = text.find(' ', text.find(' ') + 1) + 1;  // after "Flash update "
    Print(text.substr(0, half));
    After(o_.timing.splitPauseMs, [this, rest = text.substr(half), done] {
        Print(rest + "\r\n");
        done();
    });
}

void Console::Reboot()
{
    StopFetch();
    // Boot() cancels the timers that would have cleared this flag, and left set it would make
    // every later load report busy.
    flashing_ = false;
    Print("Restarting system.\r\n");
    Boot();
}

void Console::Boot()
{
    // Must precede the After() calls below, or the boot's own timers would be cancelled too.
    CancelTimers();
    state_ = State::bootMessages;
    line_.clear();
    size_t count = std::size(kBootMessages);
    for (size_t i = 0; i < count; ++i) {
        // Spreads the messages evenly from the start: with 6 messages and bootMs of 600 they come
        // at 0, 100 and so on to 500, and the countdown begins at 600.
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
    // Queued up front rather than when the countdown starts, so it goes ahead unless a Ctrl-C
    // cancels it.
    After(o_.timing.bootMs + o_.timing.countdownMs, [this] { BootOs(); });
}

void Console::BootOs()
{
    // Ends the countdown: a Ctrl-C from here on waits in pending_ and is read at the next prompt.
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

void Console::Flood()
{
    if (o_.floodBytesPerSec <= 0 || !anyInput_ || hungUp_)
        return;
    auto now = clock_();
    if (!attached_) {
        lastFlood_ = now;  // nobody would see it; keep the printed text from growing for ever
        return;
    }
    // Elapsed time earns bytes to print, and the remainder carries over. At 10000 bytes per
    // second, 10 ms earns about 100: one 78-byte line goes out and about 22 are left.
    floodBudget_ += o_.floodBytesPerSec * std::chrono::duration<double>(now - lastFlood_).count();
    lastFlood_ = now;
    // Caps the savings at one second's worth, so a long gap between ticks does not end in a huge
    // burst.
    floodBudget_ = std::min(floodBudget_, double(o_.floodBytesPerSec));
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - begun_).count();
    char line[128];
    for (;;) {
        int n = std::snprintf(line, sizeof line,
                              "[%6lld.%06lld] eth0: rx queue 0: 1514 bytes from 00:1c:2b:4e:0a:%02x, frame %llu\r\n",
                              (long long)(since / 1000000), (long long)(since % 1000000),
                              unsigned(floodLines_ & 0xff), (unsigned long long)floodLines_);
        if (floodBudget_ < n)
            return;
        floodBudget_ -= n;
        // Counted even when the full queue drops the line, so losses show up as gaps in the frame
        // numbers.
        ++floodLines_;
        if (host_.Queued() < kMaxQueuedOutput)
            Print(line);
    }
}

}  // namespace orb::devsim
