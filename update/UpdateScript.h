// The update script: the command lines sent to the device's console, the
// wait after each and the progress they bring, the success test and the
// limits of the operator's inputs.
//
// Pure data and pure functions, shared by the window's worker and the
// command-line flasher; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>

namespace orb::update {

// Where a line's text comes from.
enum class TLineSource {
    lsFixed,     // the text as it stands
    lsUserName,  // the login user name
    lsPassword,  // the login password
    lsAddress,   // the text with the tool's address in place of %s
};

struct TScriptLine {
    TLineSource source;
    const char* text;      // fixed text, or the pattern of an address line
    std::uint32_t waitMs;  // after the line
    int progress;          // bar position after the wait, -1 for none
    const char* purpose;   // what the step does, for the operator
};

// The longest text of one device command line: with its carriage return and
// a terminating zero it fills a 128-byte line buffer.
inline constexpr std::size_t kMaxCommandLineText = 126;

inline constexpr const char kSuccessText[] = "Flash update succeeded.";
inline constexpr const char kAddressMark[] = "%s";

// Bar position once the success test has passed, before the second half.
inline constexpr int kProgressAfterSuccessTest = 10;

inline constexpr std::array<TScriptLine, 5> kFirstHalf{{
    {TLineSource::lsUserName, nullptr, 100, -1, "log in: user name"},
    {TLineSource::lsPassword, nullptr, 100, -1, "log in: password"},
    {TLineSource::lsFixed, "/", 100, -1, "console prompt"},
    {TLineSource::lsAddress, "firmware load %s 1.dat", 0, -1, "order to load 1.dat"},
    {TLineSource::lsAddress, "system firmware load %s 1.dat", 80000, -1,
     "load and flash 1.dat"},
}};

inline constexpr std::array<TScriptLine, 8> kSecondHalf{{
    {TLineSource::lsFixed, "system reboot", 1500, 20, "restart the device"},
    {TLineSource::lsFixed, "\x03", 1000, -1, "stop the start-up (Ctrl-C)"},
    {TLineSource::lsFixed, "fis load managed", 1000, 30, "boot loader: load managed"},
    {TLineSource::lsFixed, "fis init", 500, -1, "boot loader: init flash"},
    {TLineSource::lsFixed, "y", 3000, 40, "boot loader: confirm init"},
    {TLineSource::lsFixed,
     "fis create -b 0x00100000 -l 0x00760000 -f 0x80040000 -e 0x00100040 managed", 180000, 70,
     "boot loader: write the image"},
    {TLineSource::lsFixed, "reset", 12000, 80, "restart the device"},
    {TLineSource::lsAddress, "firmware load %s 2.dat", 160000, 100, "load and flash 2.dat"},
}};

inline constexpr int kStepCount = int(kFirstHalf.size() + kSecondHalf.size());

// Step n (1 to kStepCount) of the whole script.
const TScriptLine& ScriptStep(int step);

namespace detail {
constexpr std::size_t AddressLineFixedPart(const TScriptLine& line)
{
    return line.source == TLineSource::lsAddress
               ? std::char_traits<char>::length(line.text) - (sizeof kAddressMark - 1)
               : 0;
}
template <std::size_t N>
constexpr std::size_t LongestAddressFixedPart(const std::array<TScriptLine, N>& lines)
{
    std::size_t longest = 0;
    for (const TScriptLine& line : lines)
        longest = std::max(longest, AddressLineFixedPart(line));
    return longest;
}
}  // namespace detail

// Input limits: what still fits the longest line that carries the input.
inline constexpr std::size_t kMaxUserNameLength = kMaxCommandLineText;
inline constexpr std::size_t kMaxPasswordLength = kMaxCommandLineText;
inline constexpr std::size_t kMaxAddressLength =
    kMaxCommandLineText - std::max(detail::LongestAddressFixedPart(kFirstHalf),
                                   detail::LongestAddressFixedPart(kSecondHalf));

// True when `transcript` holds the success text: a plain, case-sensitive
// substring search over the whole text.
bool TranscriptHasSuccess(std::string_view transcript);

// The same test over console text that arrives in pieces cut anywhere,
// keeping only the last bytes of each piece (a success text cut in two is
// found all the same), so that hours of console output cost nothing here.
// One object per run; not for several threads at once.
class TSuccessWatch {
public:
    void Feed(std::string_view text);
    bool Seen() const { return seen_; }

private:
    std::string tail_;  // at most the success text's length less one
    bool seen_ = false;
};

// The bytes of one device command line: the text and one carriage return.
// A text over kMaxCommandLineText characters raises orb::Exception; it is
// refused, never cut.
std::string DeviceCommandLine(std::string_view text);

// An address line's text with `address` in place of %s.
std::string AddressLineText(const TScriptLine& line, std::string_view address);

// The image file an address line orders the device to load: its last word.
std::string ImageOfLine(const TScriptLine& line);

// The text to show or log for a line: the password line as asterisks.
std::string MaskedLineText(const TScriptLine& line, std::string_view text);

// The time the script still needs after `elapsedInStep` of step `step`
// (0: before the first), its fixed waits divided by `timeScale`, on the
// success path. The waits are fixed, so this is exact.
std::chrono::milliseconds TimeLeft(int step, std::chrono::milliseconds elapsedInStep, unsigned timeScale = 1);
std::chrono::milliseconds ScriptDuration(unsigned timeScale = 1);

// "1:02:03" or "12:03", whole seconds rounded up.
std::string FormatDuration(std::chrono::milliseconds duration);

}  // namespace orb::update
