#include "platform/WinPath.h"

#include <array>
#include <cctype>
#include <string>

namespace orb {

bool IsWindowsDeviceName(std::string_view component)
{
    // The name before its first dot, trailing blanks dropped: Windows
    // ignores the extension and the blanks when it looks for a device.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string upper;
    for (char c : base)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 6> kPlain = {
        "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$",
    };
    for (std::string_view name : kPlain)
        if (upper == name)
            return true;
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0))
        return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    // 1 to 9, or the superscripts one, two and three in UTF-8 (U+00B9,
    // U+00B2, U+00B3) or in the ANSI code page.
    if (digit.size() == 1)
        return (digit[0] >= '1' && digit[0] <= '9') || digit == "\xB9" || digit == "\xB2" ||
               digit == "\xB3";
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace orb
