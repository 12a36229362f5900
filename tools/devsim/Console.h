// The simulated device's console: what it answers to each byte it receives,
// apart from the line that carries the bytes.
//
// A state machine: login, password, the command prompt, the boot messages
// and the boot-loader countdown that Ctrl-C interrupts, the boot loader with
// its "fis" commands and the "y/n" question, and "working" while a timed job
// (flashing, erasing, booting) runs. Input that arrives while the device is
// busy waits, as in a UART buffer, and is read when the device reads again.
//
// Everything the console says goes out through its ConsoleHost, which also
// fetches images and closes the line on its behalf. Time comes from the clock
// given to the constructor and moves the console only when Tick() is called,
// so a test can run the whole console on a clock of its own, without a
// terminal or a thread. Not thread-safe: one thread calls every member.
#pragma once

#include "tools/devsim/Device.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace orb::devsim {

class ConsoleHost {
public:
    virtual ~ConsoleHost() = default;
    // Everything the console prints, in order.
    virtual void Print(const std::string& text) = 0;
    // Bytes printed but not yet taken by the line; flood lines stop growing it.
    virtual size_t Queued() const { return 0; }
    // Starts fetching `file` by TFTP from `address`; the outcome comes back
    // through Console::Fetched, the bytes so far through Console::FetchProgress.
    virtual void StartFetch(const std::string& address, const std::string& file) = 0;
    // Ends the fetch in progress, if any; its outcome never comes.
    virtual void CancelFetch() = 0;
    // Closes the line for good; the console prints nothing after it.
    virtual void HangUp() = 0;
};

class Console {
public:
    using Clock = std::chrono::steady_clock;

    Console(const DeviceOptions& options, ConsoleHost& host,
            std::function<Clock::time_point()> clock = Clock::now);

    // Greets with the login prompt.
    void Begin();
    void Input(const char* bytes, size_t n);
    void Input(const std::string& bytes) { Input(bytes.data(), bytes.size()); }
    // Runs whatever has come due by now: timed output, flood lines, the hang-up.
    void Tick();
    // When Tick has work next; Clock::time_point::max() if nothing is planned.
    Clock::time_point NextDue() const;
    // Whether somebody has the line open; nobody sees a flood then.
    void SetAttached(bool attached) { attached_ = attached; }
    void FetchProgress(std::uint64_t bytes);
    void Fetched(const FetchedImage& image);
    bool HungUp() const { return hungUp_; }
    bool Fetching() const { return fetching_; }

private:
    enum class State { login, password, console, bootMessages, countdown, loader, confirm, working };

    struct Timer {
        unsigned sequence;
        std::function<void()> run;
    };

    void Print(const std::string& text);
    void HangUp();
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
    void Flash();
    void PrintSuccess();
    void Reboot();
    void Boot();
    void BootOs();
    void StopFetch();
    void Flood();

    const DeviceOptions& o_;
    ConsoleHost& host_;
    std::function<Clock::time_point()> clock_;

    State state_ = State::login;
    std::string pending_;
    std::string line_;
    std::string user_;
    bool lastWasCr_ = false;
    bool freshImage_ = false;
    bool flashing_ = false;
    bool fetching_ = false;
    bool hungUp_ = false;
    bool attached_ = true;
    std::multimap<Clock::time_point, Timer> timers_;
    unsigned sequence_ = 0;
    Clock::time_point begun_;
    bool anyInput_ = false;
    Clock::time_point firstInput_;
    std::size_t inputBytes_ = 0;  // every byte received, kept or lost
    Clock::time_point lastFlood_;
    double floodBudget_ = 0;
    std::uint64_t floodLines_ = 0;
    std::uint64_t nextProgress_ = 0;
};

}  // namespace orb::devsim
