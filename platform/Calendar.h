// The calendar time of a moment, for log entries and the time stamps of the
// flasher's output.
//
// Any thread; no state; nothing raises.
#pragma once

#include <ctime>

namespace orb {

// The moment `when` in the local time zone, and in UTC.
std::tm LocalCalendar(std::time_t when);
std::tm UtcCalendar(std::time_t when);

}  // namespace orb
