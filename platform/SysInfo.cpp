#include "platform/SysInfo.h"

#include <array>
#include <cstdio>

namespace orb {
namespace {

// Decimal value of the leading digits of `text` (blanks before them
// skipped), 0 when there are none.
int LeadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

std::string_view Slice(std::string_view text, std::size_t from, std::size_t count)
{
    return from < text.size() ? text.substr(from, count) : std::string_view();
}

constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

}  // namespace

std::vector<std::string> FilterSerialPortNames(const std::vector<TRegistryValue>& values)
{
    std::vector<std::string> ports;
    for (const TRegistryValue& value : values) {
        if (!value.data)
            continue;
        // One character only: "COM12" counts as 1, "COM256" as 2.
        const int number = LeadingNumber(Slice(*value.data, 3, 1));
        if (number >= 1 && number <= 255)
            ports.push_back(*value.data);
    }
    return ports;
}

std::vector<std::string> SelectLocalAddresses(const std::vector<TInterfaceAddress>& interfaces)
{
    const std::string loopback = "127.0.0.1";
    std::vector<std::string> addresses;
    auto add = [&](const std::string& address) {
        for (const std::string& seen : addresses)
            if (seen == address)
                return;
        addresses.push_back(address);
    };
    for (const TInterfaceAddress& entry : interfaces)
        if (entry.up && !entry.loopback && entry.address != loopback)
            add(entry.address);
    add(loopback);
    return addresses;
}

void FormatBuildCaptionFromStamp(std::string_view stamp, char* buffer)
{
    // Two characters at most each, so the caption always fits in 28 bytes.
    const int year = LeadingNumber(Slice(stamp, 9, 2));
    const int day = LeadingNumber(Slice(stamp, 4, 2));
    int month = 0;
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (Slice(stamp, 0, 3) == kMonths[i])
            month = int(i) + 1;
    std::snprintf(buffer, 28, "%s%02u%02u%02u", "Orbeline Update Tool ", unsigned(year) % 100u,
                  unsigned(month) % 100u, unsigned(day) % 100u);
}

void FormatBuildCaption(char* buffer)
{
    FormatBuildCaptionFromStamp(__DATE__, buffer);
}

std::string VersionLine(std::string_view program)
{
    char caption[kBuildCaptionBufferSize];
    FormatBuildCaption(caption);
    return std::string(program) + " " ORB_VERSION " (" + caption + ")\n";
}

}  // namespace orb
