/*
 * Turns bytes waiting at a serial port into console text, and keeps text for a pane that takes it
 * in slices. TakeWaiting drains the port, passes the bytes as read to the log, and feeds the
 * resulting text to success_ and then to the password mask, whose output leaves through Emit and
 * OnText. Line-end and mask state carry over between calls, so a password or line-end pair split
 * across reads is still recognised. TPaneBacklog keeps its own state: Arrived appends and
 * NextSlice hands out.
 */
#include "station/ConsoleIntake.h"

#include "serial/Comm.h"
#include "update/RunLog.h"

#include <algorithm>
#include <vector>

namespace orb::station {

void TConsoleIntake::TakeWaiting(TComm& comm)
{
    if (log_ && !narrowingNoted_ && comm.MonitorNarrowedTo() != 0) {
        narrowingNoted_ = true;
        log_->Note("The port cannot report its modem lines (CTS, DSR, RING, RLSD): its event "
                   "monitor waits for received bytes, breaks and line errors only");
    }
    std::int32_t waiting = comm.InQueCount();
    if (waiting <= 0)
        return;
    std::vector<char> buffer(std::min<std::uint32_t>(rules_.readChunk, std::uint32_t(waiting)));
    std::string text;
    // Works off the count taken above, so a device that never stops sending cannot keep the call
    // here.
    while (waiting > 0) {
        const std::int32_t got =
            comm.Read(buffer.data(), std::min<std::uint32_t>(std::uint32_t(waiting), std::uint32_t(buffer.size())));
        if (got <= 0)
            break;
        const std::string_view bytes(buffer.data(), std::size_t(got));
        if (rules_.asPaneText)
            Decode(bytes.data(), bytes.size(), text);
        else
            text.append(bytes);
        if (log_)
            log_->Console(bytes);
        waiting -= got;
    }
    success_.Feed(text);
    Emit(mask_.Feed(text));
}

void TConsoleIntake::Reset(const std::string& password)
{
    afterCr_ = false;
    lineOpen_ = false;
    // Text the old mask still held is dropped; call Flush first to keep it.
    mask_ = update::TSecretMask(password);
    success_ = {};
}

void TConsoleIntake::Flush()
{
    Emit(mask_.Flush());
}

void TConsoleIntake::Notice(const std::string& line)
{
    // What the mask holds back stays held: it may be the start of the
    // password, which the device's next text completes.
    Emit((lineOpen_ ? "\n" : "") + line + "\n");
}

void TConsoleIntake::Emit(const std::string& text)
{
    if (text.empty())
        return;
    lineOpen_ = text.back() != '\n' && text.back() != '\r';
    if (OnText)
        OnText(text);
}

void TConsoleIntake::Decode(const char* bytes, std::size_t size, std::string& out)
{
    out.reserve(out.size() + size);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c == '\0')
            continue;
        // The CR already gave a newline, so "a\r\nb" becomes "a\nb" and a lone CR still ends a
        // line.
        if (c == '\n' && afterCr_) {
            afterCr_ = false;
            continue;
        }
        afterCr_ = c == '\r';
        out += c == '\r' ? '\n' : c;
    }
}

bool TPaneBacklog::Arrived(std::string_view text, bool paneShown)
{
    // Behind text still on its way into the pane, never before it.
    const bool first = !Waiting();
    if (first)
        Clear();  // every slice handed out has been appended
    kept_ += text;
    return paneShown && first;
}

int TPaneBacklog::HoldMs(Clock::time_point now) const
{
    return taken_ != Clock::time_point{} && now - taken_ < std::chrono::milliseconds(kFloodHoldMs) ? kFloodHoldMs
                                                                                                  : kHoldMs;
}

// The view points into kept_, so it is valid only until the next call of Arrived, Clear or an
// empty NextSlice.
std::string_view TPaneBacklog::NextSlice(Clock::time_point now)
{
    if (!Waiting()) {
        Clear();
        return {};
    }
    taken_ = now;
    const std::size_t size = std::min(kSlice, kept_.size() - moved_);
    const std::string_view slice = std::string_view(kept_).substr(moved_, size);
    moved_ += size;
    return slice;
}

void TPaneBacklog::Clear()
{
    kept_.clear();
    // clear() alone would keep the memory of the largest burst.
    kept_.shrink_to_fit();
    moved_ = 0;
}

}  // namespace orb::station
