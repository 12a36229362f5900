// The device's console on the PC: the bytes a port's monitor reports, taken
// from the port into the run's log and handed to the screen as text.
//
// TConsoleIntake::TakeWaiting is the port's OnRxChar handler and runs where
// the port's notifications run (the UI thread; the flasher's ports, their
// own monitor threads); so do Reset, SetLog and OnText. It takes everything
// that waits, in as many reads as that needs,
// so that no byte stays behind for a notification that may never come. The
// log gets the bytes as received; OnText gets them as the rules say, with
// the run's password masked as the log masks it (a password cut between two
// notifications too: what may begin it is held back until the next one).
//
// TPaneBacklog is the flood rule of a console pane whose text store slows
// down per line as it grows (Qt's, a Windows edit box): text is not fed to a
// hidden pane chunk by chunk but kept, and goes in slices once the pane is
// shown, so that the UI thread (which also answers TFTP requests) never
// stalls for long. UI thread only.
#pragma once

#include "update/SecretMask.h"
#include "update/UpdateScript.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TComm;

namespace orb::update {
class TRunLog;
}

namespace orb::station {

// Where the window and the flasher differ, stated once.
struct TConsoleRules {
    // Bytes per Read: the window reads into a receive buffer of 1024 bytes
    // that keeps one free for a terminating zero.
    std::uint32_t readChunk = 1023;
    // As text for a pane: CR LF, a lone CR and a lone LF each one '\n' (also
    // when a pair is split between two reads), zero bytes dropped so that
    // nothing behind them is lost. Otherwise the bytes as received.
    bool asPaneText = true;
};

inline constexpr TConsoleRules kWindowConsole{1023, true};
inline constexpr TConsoleRules kFlasherConsole{4096, false};

class TConsoleIntake {
public:
    explicit TConsoleIntake(TConsoleRules rules) : rules_(rules) {}

    // Reads everything waiting on `comm`; the port's OnRxChar handler.
    void TakeWaiting(TComm& comm);
    // The run whose log gets the console from now on; null: none.
    void SetLog(std::shared_ptr<update::TRunLog> log)
    {
        log_ = std::move(log);
        narrowingNoted_ = false;
    }
    // A new transcript begins (Start): a CR at the end of the last one pairs
    // with nothing. `password` is masked in OnText's text from now on.
    void Reset(const std::string& password = {});
    // What the mask still holds back, to OnText: the run has ended.
    void Flush();
    // A line of the program's own (a refused TFTP request) for the pane, on
    // a line of its own, never masked into or out of the device's text.
    void Notice(const std::string& line);
    // The success text in what the device sent since Reset, before masking
    // (a password inside the success text does not hide it).
    bool SuccessSeen() const { return success_.Seen(); }

    // The text of one notification; never called with an empty text.
    std::function<void(std::string_view text)> OnText;

private:
    void Decode(const char* bytes, std::size_t size, std::string& out);
    void Emit(const std::string& text);

    TConsoleRules rules_;
    std::shared_ptr<update::TRunLog> log_;
    bool narrowingNoted_ = false;  // said once per log
    bool afterCr_ = false;  // the last byte seen was a CR: a leading LF is its pair
    bool lineOpen_ = false;  // OnText's text so far does not end with a line end
    update::TSecretMask mask_;
    update::TSuccessWatch success_;
};

// The pane's text on its way in. Nothing is appended at once: at the line
// rate the console is a line every few milliseconds, and each append costs
// the toolkit a layout and a repaint, so a shown pane takes what came in one
// piece HoldMs() after the first of it; a hidden one takes all when shown, in
// slices so that the window stays responsive.
class TPaneBacklog {
public:
    // Text per slice: a few milliseconds of a toolkit's time on a desktop
    // machine.
    static constexpr std::size_t kSlice = 64 * 1024;
    using Clock = std::chrono::steady_clock;
    // How long a shown pane holds text before it takes it: five appends a
    // second, still a live console to the eye.
    static constexpr int kHoldMs = 200;
    // While the console floods (the pane took text less than kFloodHoldMs
    // before), two a second: an append and its paint cost wine's edit
    // control some 10 ms, more as its text grows.
    static constexpr int kFloodHoldMs = 500;

    // New text for the pane, kept. True: the pane is shown and nothing was
    // waiting, so the caller asks for NextSlice HoldMs() from now;
    // otherwise a request is on its way already, or the pane is hidden (it
    // asks when shown).
    bool Arrived(std::string_view text, bool paneShown);
    // kHoldMs, or kFloodHoldMs while the console floods.
    int HoldMs(Clock::time_point now = Clock::now()) const;
    // The next slice to append, once the pane is shown; empty when nothing
    // waits. While Waiting() holds afterwards, the caller comes back later
    // (after the toolkit has drawn and handled its events).
    std::string_view NextSlice(Clock::time_point now = Clock::now());
    bool Waiting() const { return moved_ < kept_.size(); }
    // What the pane does not hold yet, for the transcript.
    std::string_view Pending() const { return std::string_view(kept_).substr(moved_); }
    void Clear();

private:
    std::string kept_;
    std::size_t moved_ = 0;  // characters of kept_ handed out already
    Clock::time_point taken_{};  // when the last slice was handed out
};

}  // namespace orb::station
