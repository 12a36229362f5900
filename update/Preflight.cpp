#include "update/Preflight.h"

#include "platform/FileFacts.h"
#include "update/UpdateScript.h"

#include <cstdio>
#include <cstdlib>

namespace orb::update {
namespace {

std::string Quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Why the image `name` in `where` cannot be served; empty when it can.
std::string ImageProblem(const std::string& where, const std::string& name)
{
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
    if (facts.size == 0)
        return image + " in " + where + " is empty.";
    if (!facts.readable)
        return image + " in " + where + " cannot be read: " + facts.problem + ".";
    return {};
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
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        if (std::stoi(std::string(digits)) > 255)
            return false;
        ++parts;
        if (end == text.size())
            return parts == 4;
        if (text[end] != '.' || parts == 4)
            return false;
        at = end + 1;
    }
}

std::string CheckLineInput(const char* field, std::string_view text, std::size_t limit)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!IsControl(c))
            continue;
        // Pasted text and the environment can carry a line end: sent as it
        // is, it would make one input two console commands.
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", c);
        return "The " + std::string(field) + " holds a control character (" + code + " at byte " +
               std::to_string(i + 1) + " of " + std::to_string(text.size()) +
               "), which would split or change its command line.";
    }
    if (text.size() > limit)
        return "The " + std::string(field) + " has " + std::to_string(text.size()) + " bytes; at most " +
               std::to_string(limit) + " fit in a command line.";
    return {};
}

bool IsHostAddress(std::string_view dottedQuad)
{
    const int first = std::atoi(std::string(dottedQuad.substr(0, dottedQuad.find('.'))).c_str());
    return first != 0 && first < 224;
}

std::vector<std::string> InputProblems(const TRunInputs& inputs)
{
    std::vector<std::string> problems;
    const auto add = [&](std::string problem) {
        if (!problem.empty())
            problems.push_back(std::move(problem));
    };
    if (inputs.port.empty())
        add("No serial port is given: pick the port that leads to the device, or type its name.");
    add(CheckLineInput("user name", inputs.user, kMaxUserNameLength));
    add(CheckLineInput("password", inputs.password, kMaxPasswordLength));
    if (inputs.address.empty())
        add("No local IP address is given: pick this PC's address on the device's network, or type it.");
    else if (std::string problem = CheckLineInput("local IP address", inputs.address, kMaxAddressLength);
             !problem.empty())
        add(problem);
    else if (!IsIPv4DottedQuad(inputs.address))
        add("The local IP address " + Quoted(inputs.address) +
            " is not an IPv4 address (four numbers from 0 to 255 with dots between, like 192.168.1.10).");
    else if (!IsHostAddress(inputs.address))
        add("The local IP address " + inputs.address +
            " names no single machine (0.x.x.x, multicast and broadcast addresses do not): give this PC's "
            "address on the device's network.");
    return problems;
}

std::string CheckInputs(const TRunInputs& inputs)
{
    const std::vector<std::string> problems = InputProblems(inputs);
    return problems.empty() ? std::string() : problems.front();
}

std::vector<std::string> ImageProblems(const std::string& folder)
{
    const std::string where = folder.empty() ? "." : folder;
    std::vector<std::string> problems;
    for (const std::string& name : ImageNames()) {
        problems.push_back(ImageProblem(where, name));
        if (problems.back().empty())
            problems.pop_back();
    }
    return problems;
}

std::string AddressNotOnThisPc(const std::string& address, const std::vector<std::string>& localAddresses)
{
    for (const std::string& local : localAddresses)
        if (local == address)
            return {};
    std::string known;
    for (const std::string& local : localAddresses)
        known += (known.empty() ? "" : ", ") + local;
    return "The local IP address " + address + " is not one of this PC's (" +
           (known.empty() ? std::string("none found") : known) +
           "): the device would fetch the images from a machine that does not serve them, and the run would "
           "fail after the whole wait.";
}

std::string CheckImages(const std::string& folder)
{
    const std::vector<std::string> problems = ImageProblems(folder);
    return problems.empty() ? std::string() : problems.front();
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
    case TPortAccessKind::pkOwnTerminal:
        text += "it is the terminal this program runs in, not the device's console.";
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
    if (!name.empty() && (IsBlank(name.front()) || IsBlank(name.back())))
        text += IsBlank(name.back()) ? " The name ends with a blank." : " The name begins with a blank.";
    return text;
}

}  // namespace orb::update
