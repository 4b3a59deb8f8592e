// Calendar date and time of day as fixed-width digits: the year in at least
// four, month, day, hour, minute and second in two each, with separators of
// the caller's choice. The log's time stamps, the advice's authorisation
// time and the IRIS expiry shown to the operator are all local time written
// this way (local time comes from the platform layer, platform::localTime).
// Times in UTC are written as RFC 3339 from the calendar alone, the same on
// every system.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace tavrin::datetime {

// The separators: between the date's fields, between date and time, and
// between the time's fields ("/", " ", ":" for "2024/02/12 19:32:52").
struct Layout {
  std::string_view date;
  std::string_view between;
  std::string_view time;
};

// The fields of `t` (tm_year + 1900, tm_mon + 1, tm_mday, tm_hour, tm_min,
// tm_sec) zero-padded as printf's "%04d" and "%02d" write them, joined as
// `layout` says.
std::string format(const std::tm& t, const Layout& layout);

// `at` in UTC as RFC 3339, "2026-12-16T10:00:00Z", with `fractionDigits`
// (0 to 9) digits of its second before the Z: 3 gives
// "2026-12-16T10:00:00.123Z". Digits past the clock's own are zeros;
// times before 1970 count back from the epoch.
std::string utcText(std::chrono::system_clock::time_point at, int fractionDigits = 0);

}  // namespace tavrin::datetime
