/*
 * Turns a run's inputs, its image folder and a failed port opening into texts for the operator.
 * The image list is not fixed here but read out of the script, and CheckImages walks it as the
 * fingerprinting and the log do, so a changed script changes them together. Each check stops at
 * its first problem, so the order of the tests decides which one is named.
 */
#include "update/Preflight.h"

#include "platform/FileFacts.h"
#include "update/UpdateScript.h"

namespace orb::update {
namespace {

std::string Quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Tells the lengths and not the value, as the password is reported through here too.
std::string TooLong(const char* field, std::size_t length, std::size_t limit)
{
    return "The " + std::string(field) + " has " + std::to_string(length) + " characters; at most " +
           std::to_string(limit) + " fit in a command line. Nothing was sent.";
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> ImageNames()
{
    std::vector<std::string> names;
    for (int step = 1; step <= kStepCount; ++step) {
        const TScriptLine& line = ScriptStep(step);
        if (line.source != TLineSource::lsAddress)
            continue;
        const std::string name = ImageOfLine(line);
        // A linear search keeps script order, which a sorted set would lose: lines naming b, a, b
        // give b, a.
        bool known = false;
        for (const std::string& n : names)
            known = known || n == name;
        if (!known)
            names.push_back(name);
    }
    return names;
}

bool IsIPv4DottedQuad(std::string_view text)
{
    int parts = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        const std::string_view digits = text.substr(at, end - at);
        // At most three digits also keeps stoi in range. "0" passes; "010" and an empty part, as
        // in "1..2", do not.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        if (std::stoi(std::string(digits)) > 255)
            return false;
        ++parts;
        if (end == text.size())
            return parts == 4;
        if (text[end] != '.' || parts == 4)
            return false;
        // After a trailing dot, at equals the text's size; substr accepts that and gives the empty
        // part that is refused above.
        at = end + 1;
    }
}

// An empty user name or password passes; an empty address fails as no dotted quad.
std::string CheckInputs(const TRunInputs& inputs)
{
    if (inputs.port.empty())
        return "No serial port is given: pick the port that leads to the device, or type its name.";
    if (inputs.user.size() > kMaxUserNameLength)
        return TooLong("user name", inputs.user.size(), kMaxUserNameLength);
    if (inputs.password.size() > kMaxPasswordLength)
        return TooLong("password", inputs.password.size(), kMaxPasswordLength);
    if (inputs.address.size() > kMaxAddressLength)
        return TooLong("local IP address", inputs.address.size(), kMaxAddressLength);
    if (!IsIPv4DottedQuad(inputs.address))
        return "The local IP address " + Quoted(inputs.address) +
               " is not an IPv4 address (four numbers from 0 to 255 with dots between, like 192.168.1.10).";
    return {};
}

std::string CheckImages(const std::string& folder)
{
    const std::string where = folder.empty() ? "." : folder;
    for (const std::string& name : ImageNames()) {
        const std::string image = "The image file " + Quoted(name);
        const TFileFacts facts = LookAtFile(where + "/" + name);
        switch (facts.kind) {
        case TFileKind::fkMissing:
            return image + " is not in " + where + ".";
        case TFileKind::fkUnknown:
            return image + " in " + where + " cannot be read: " + facts.problem + ".";
        case TFileKind::fkOther:
            return image + " in " + where + " is not a regular file.";
        case TFileKind::fkRegular:
            break;
        }
        // Tested before readability, so an empty file that cannot be read is called empty.
        if (facts.size == 0)
            return image + " in " + where + " is empty.";
        if (!facts.readable)
            return image + " in " + where + " cannot be read: " + facts.problem + ".";
    }
    return {};
}

std::string PortOpenFailure(const std::string& name, const TPortAccess& access)
{
    std::string text = "Cannot open " + name + ": ";
    switch (access.kind) {
    case TPortAccessKind::pkNotSerial:
        text += "it is not a serial port.";
        break;
    case TPortAccessKind::pkInUse:
        text += "it is in use by another program.";
        break;
    case TPortAccessKind::pkOpenable:
        text += "the system gave no reason.";
        break;
    case TPortAccessKind::pkMissing:
    case TPortAccessKind::pkDenied:
    case TPortAccessKind::pkOther:
        text += access.reason + ".";
        break;
    }
    if (!access.fix.empty())
        text += " " + access.fix;
    // front() and back() need a non-empty name. A blank at the edge is hard to see in the message,
    // so it is spelled out: "COM3 " ends with one. With blanks at both ends only the last is
    // named.
    if (!name.empty() && (IsBlank(name.front()) || IsBlank(name.back())))
        text += IsBlank(name.back()) ? " The name ends with a blank." : " The name begins with a blank.";
    return text;
}

}  // namespace orb::update
