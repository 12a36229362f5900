/*
 * Creates one log file per run, named from the UTC time and the port, and writes two kinds of
 * content into it: stamped entries and raw console bytes. The sent lines, progress, transfers and
 * outcome all go through Entry, which adds the time and flushes. Received bypasses it and writes
 * the bytes as they are. The two share midLine_, by which an entry knows whether console text left
 * a line open.
 */
#include "tools/flash/DeviceLog.h"

#include "platform/Exception.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace orb::flash {

namespace {

// Formats the current UTC time. The expanded format must fit in 63 characters, since strftime
// leaves the buffer unspecified when it does not.
std::string Now(const char* format, bool withMillis = true)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so both parts agree: 1700000000007 ms
    // gives 7, printed as ".007".
    const int millis =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    if (!withMillis)
        return text;
    char precise[80];
    std::snprintf(precise, sizeof precise, "%s.%03d", text, millis);
    return precise;
}

}  // namespace

std::string PortFileName(const std::string& port)
{
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    std::string name = port.rfind("/dev/", 0) == 0 ? port.substr(5) : port;
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || c == ' ')
            c = '-';
    return name.empty() ? "port" : name;
}

TDeviceLog::TDeviceLog(const std::string& dir, const std::string& port, const TFlashSettings& settings)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        throw orb::Exception("cannot create the folder " + dir + ": " + error.message());
    const std::string stem = Now("%Y%m%d-%H%M%S", false) + "-" + PortFileName(port);
    // A run of the same port within the same second keeps the earlier log.
    for (int n = 1;; ++n) {
        // The first try has no suffix; later ones are numbered from "-2".
        path_ = (std::filesystem::path(dir) / (stem + (n > 1 ? "-" + std::to_string(n) : "") + ".log")).string();
        if (!std::filesystem::exists(path_, error) || n == 100)
            break;
    }
    file_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file_)
        throw orb::Exception("cannot create " + path_ + ": " + std::strerror(errno));
    Entry("orbeline-flash run on " + port);
    // The mask has a fixed width, so it does not give away the password's length.
    Entry("inputs: user " + settings.user + ", password ********, address " + settings.address + ", images " +
          settings.imagesDir + ", TFTP port " + std::to_string(settings.tftpPort));
}

void TDeviceLog::Entry(const std::string& text)
{
    // Ends an unfinished console line, such as a prompt, so that the entry starts at a line's
    // beginning.
    if (midLine_) {
        file_ << '\n';
        midLine_ = false;
    }
    file_ << Now("%Y-%m-%dT%H:%M:%S") << "Z " << text << '\n';
    file_.flush();
}

void TDeviceLog::LineSent(int step, const std::string& maskedText)
{
    std::string shown;
    // Control characters are shown in caret form: a carriage return, 0x0D, plus 0x40 is 'M',
    // giving "^M". The unsigned cast keeps bytes from 0x80 up out of this range.
    for (char c : maskedText)
        shown += (unsigned char)c < 0x20 ? "^" + std::string(1, char(c + 0x40)) : std::string(1, c);
    Entry("sent (step " + std::to_string(step) + "): " + shown);
}

void TDeviceLog::Progress(int position) { Entry("progress " + std::to_string(position) + "%"); }

void TDeviceLog::Received(std::string_view bytes)
{
    // The console text as it came, bytes unchanged.
    file_.write(bytes.data(), std::streamsize(bytes.size()));
    midLine_ = !bytes.empty() && bytes.back() != '\n';
    file_.flush();
}

void TDeviceLog::TransferStarted(const std::string& file, const std::string& peer)
{
    Entry("TFTP: " + file + " requested by " + peer);
}

void TDeviceLog::TransferEnded(const std::string& file, const std::string& peer, std::int64_t bytes, bool success)
{
    Entry("TFTP: " + file + " to " + peer + ": " + std::to_string(bytes) + " bytes, " +
          (success ? "complete (last block acknowledged)" : "not completed"));
}

void TDeviceLog::Outcome(const std::string& outcome, const std::string& reason)
{
    Entry("outcome: " + outcome + (reason.empty() ? "" : ": " + reason));
}

}  // namespace orb::flash
