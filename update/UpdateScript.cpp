/*
 * Turns the script tables into what a run needs: a step by its number, a line's bytes and masked
 * form, the image it names and the time left. Only TSuccessWatch holds state, a short tail carried
 * from one Feed to the next.
 */
#include "update/UpdateScript.h"

#include "platform/Exception.h"
#include "update/SecretMask.h"

#include <algorithm>
#include <cstdio>

namespace orb::update {

const TScriptLine& ScriptStep(int step)
{
    if (step < 1 || step > kStepCount)
        throw orb::Exception("No step " + std::to_string(step) + " in the update script");
    const std::size_t index = std::size_t(step - 1);
    // Step 6 gives index 5, past the five lines of the first half, and so the second half's entry
    // 0, "system reboot".
    return index < kFirstHalf.size() ? kFirstHalf[index] : kSecondHalf[index - kFirstHalf.size()];
}

bool TranscriptHasSuccess(std::string_view transcript)
{
    return transcript.find(kSuccessText) != std::string_view::npos;
}

void TSuccessWatch::Feed(std::string_view text)
{
    if (seen_ || text.empty())
        return;
    // sizeof counts the terminating zero, so this is 24 - 2 = 22, one less than the 23-character
    // text: the longest part a cut can leave behind.
    constexpr std::size_t kKeep = sizeof kSuccessText - 2;
    // Across the cut: the kept tail and the start of this piece.
    const std::string joined = tail_ + std::string(text.substr(0, kKeep));
    seen_ = TranscriptHasSuccess(joined) || TranscriptHasSuccess(text);
    const std::string_view last = text.size() >= kKeep ? text.substr(text.size() - kKeep) : text;
    // A piece shorter than kKeep is appended to the old tail instead of replacing it, so a success
    // text arriving byte by byte is still found.
    tail_ = text.size() >= kKeep ? std::string(last) : (tail_ + std::string(text));
    if (tail_.size() > kKeep)
        tail_.erase(0, tail_.size() - kKeep);
}

std::string DeviceCommandLine(std::string_view text)
{
    if (text.size() > kMaxCommandLineText)
        throw orb::Exception("A command line of " + std::to_string(text.size()) +
                             " bytes is longer than " + std::to_string(kMaxCommandLineText) +
                             "; it was not sent.");
    std::string line(text);
    line += '\r';
    return line;
}

std::string AddressLineText(const TScriptLine& line, std::string_view address)
{
    std::string text = line.text;
    // The pattern must contain the mark: without it find gives npos and replace throws
    // std::out_of_range.
    return text.replace(text.find(kAddressMark), sizeof kAddressMark - 1, address);
}

std::string ImageOfLine(const TScriptLine& line)
{
    const std::string_view text = line.text;
    // "firmware load %s 2.dat" gives "2.dat"; without a space, npos + 1 wraps to 0 and the whole
    // text is returned.
    return std::string(text.substr(text.rfind(' ') + 1));
}

std::string MaskedLineText(const TScriptLine& line, std::string_view text)
{
    if (line.source == TLineSource::lsPassword)
        return kPasswordMask;
    return std::string(text);
}

namespace {

std::chrono::milliseconds Scaled(std::uint32_t waitMs, unsigned timeScale)
{
    return std::chrono::milliseconds(waitMs / std::max(timeScale, 1u));
}

}  // namespace

std::chrono::milliseconds TimeLeft(int step, std::chrono::milliseconds elapsedInStep, unsigned timeScale)
{
    using std::chrono::milliseconds;
    milliseconds left{0};
    // A step that overruns its wait counts as zero, so it takes nothing off the later steps' time.
    if (step >= 1)
        left += std::max(milliseconds(0), Scaled(ScriptStep(step).waitMs, timeScale) - elapsedInStep);
    for (int later = std::max(step + 1, 1); later <= kStepCount; ++later)
        left += Scaled(ScriptStep(later).waitMs, timeScale);
    return left;
}

std::chrono::milliseconds ScriptDuration(unsigned timeScale)
{
    return TimeLeft(0, std::chrono::milliseconds(0), timeScale);
}

std::string FormatDuration(std::chrono::milliseconds duration)
{
    // Adding 999 rounds up: the whole script's 439300 ms become 440 s, shown as "7:20". Negative
    // durations show as "0:00".
    const long long seconds = std::max<long long>(0, (duration.count() + 999) / 1000);
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

}  // namespace orb::update
