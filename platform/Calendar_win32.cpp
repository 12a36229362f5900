/*
 * Splits a time into local or UTC fields; Microsoft's _s calls take the result first, unlike
 * localtime_r.
 */
#include "platform/Calendar.h"

namespace orb {

std::tm LocalCalendar(std::time_t when)
{
    std::tm tm{};
    localtime_s(&tm, &when);
    return tm;
}

std::tm UtcCalendar(std::time_t when)
{
    std::tm tm{};
    gmtime_s(&tm, &when);
    return tm;
}

}  // namespace orb
