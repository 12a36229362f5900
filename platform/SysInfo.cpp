/*
 * Decides which raw system entries reach the main window and builds its caption, without asking
 * the operating system anything. The per-OS files gather registry values or interface addresses
 * and hand them to the filters here, which copy what they keep into a new list; both port listings
 * sort with NaturalNameLess. Nothing is remembered between calls.
 */
#include "platform/SysInfo.h"

#include <array>
#include <cctype>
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
    // The sum has no overflow check, so the text must be short; callers here pass at most two
    // characters, giving 99 at most.
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

std::string_view Slice(std::string_view text, std::size_t from, std::size_t count)
{
    // substr throws when the start lies past the end, so a short text gives an empty view, which
    // LeadingNumber reads as 0.
    return from < text.size() ? text.substr(from, count) : std::string_view();
}

constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

}  // namespace

bool NaturalNameLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Compare by value without overflow: strip leading zeros, then
            // a longer run is larger.
            std::size_t zi = i, zj = j;
            // The last digit of a run is kept, so "0" and "00" both leave one digit and compare
            // equal by value.
            while (zi + 1 < ei && a[zi] == '0')
                ++zi;
            while (zj + 1 < ej && b[zj] == '0')
                ++zj;
            // For "ttyS2" and "ttyS10" the runs have 1 and 2 digits, which settles the order
            // without comparing digits.
            if (ei - zi != ej - zj)
                return ei - zi < ej - zj;
            const int order = a.compare(zi, ei - zi, b, zj, ej - zj);
            if (order != 0)
                return order < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one name has run out here, so the one with less left comes first: "COM" before
    // "COM1".
    if ((a.size() - i) != (b.size() - j))
        return a.size() - i < b.size() - j;
    return a < b;  // equal by value ("ttyS01" vs "ttyS1"): any fixed order
}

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
    // The loop above leaves this address out, so it closes the list even when an interface
    // reported it.
    add(loopback);
    return addresses;
}

void FormatBuildCaptionFromStamp(std::string_view stamp, char* buffer)
{
    // Two characters at most each, so the caption always fits in 28 bytes.
    const int year = LeadingNumber(Slice(stamp, 9, 2));
    // A one-digit day is padded with a blank: "Jan  5 2011" gives " 5", read as 5, and the caption
    // ends in 110105.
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

}  // namespace orb
