/*
 * Splits a time into local or UTC fields through reentrant calls that fill the caller's tm.
 */
#include "platform/Calendar.h"

namespace orb {

std::tm LocalCalendar(std::time_t when)
{
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

std::tm UtcCalendar(std::time_t when)
{
    std::tm tm{};
    gmtime_r(&when, &tm);
    return tm;
}

}  // namespace orb
