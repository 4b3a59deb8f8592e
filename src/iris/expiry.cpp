/*
 * Turns the back office's expiry text into a UTC instant in whole seconds, then into local
 * wall-clock text for the operator. formatExpiry drives both steps and falls back to the received
 * text. parseExpiry checks the layout, then the zone offset, then the date and time of day, and
 * only then lets daysFromCivil do its arithmetic. The date helpers rely on that order, as they do
 * no range checks themselves.
 */
#include "iris/expiry.h"

#include <ctime>

#include "console/trace.h"
#include "platform/platform.h"
#include "support/datetime.h"

namespace tavrin::iris {
namespace {

// Reads exactly `count` decimal digits at `pos`; false if any is missing.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count,
                int& value) {
  // A text that ends early fails here instead of being read past its end; signs and blanks fail
  // below as non-digits.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date. Done by hand
// rather than with timegm, which Windows lacks and which would hand the
// validation of the fields back to the C library.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Counting years from March puts the leap day last, so the month formula needs no leap-year
  // case. 2000-03-01 gives era 5 and zero for yoe, doy and doe, hence 5 * 146097 - 719468 = 11017
  // days.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: January 0000 has
  // y = -1, which gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Error mismatch() { return Error{"expiry time does not match the pattern"}; }

}  // namespace

Result<std::int64_t> parseExpiry(std::string_view text) {
  // Fixed layout: YYYY-MM-DDThh:mm:ss.ffffff then the zone from index 26.
  int year, month, day, hour, minute, second, fraction;
  // The length test must precede the first direct index, text[4]; readDigits guards its own reads.
  if (!readDigits(text, 0, 4, year) || text.size() < 26 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' ||
      !readDigits(text, 8, 2, day) || text[10] != 'T' ||
      !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, second) ||
      (text[19] != '.' && text[19] != ',') ||
      !readDigits(text, 20, 6, fraction)) {
    return mismatch();
  }
  std::string_view zone = text.substr(26);
  int offsetSeconds = 0;
  if (zone == "Z") {
    offsetSeconds = 0;
  } else {
    int offsetHours, offsetMinutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !readDigits(zone, 1, 2, offsetHours) || zone[3] != ':' ||
        !readDigits(zone, 4, 2, offsetMinutes)) {
      return mismatch();
    }
    if (offsetHours > 23 || offsetMinutes > 59) {
      return Error{"expiry time has an invalid zone offset"};
    }
    // The sign covers hours and minutes together: -05:30 becomes -19800, and subtracting that
    // below moves 18:30 to 24:00 UTC.
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60;
    if (zone[0] == '-') offsetSeconds = -offsetSeconds;
  }
  // The month is tested first because daysInMonth uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
    return Error{"expiry time has an invalid date"};
  }
  if (hour > 23 || minute > 59 || second > 59) {
    return Error{"expiry time has an invalid time of day"};
  }
  // The local wall-clock reading minus its offset is the UTC instant.
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 +
         minute * 60 + second - offsetSeconds;
}

std::string formatLocalTime(std::int64_t instant) {
  return datetime::format(platform::localTime(static_cast<std::time_t>(instant)),
                          {"-", " ", ":"});
}

std::string formatExpiry(std::string_view expiresAt, Trace& trace) {
  Result<std::int64_t> instant = parseExpiry(expiresAt);
  if (instant) return formatLocalTime(instant.value());
  std::string message = "Error: Invalid datetime ";
  message.append(expiresAt);
  message.append(" for format ");
  message.append(kExpiryPattern);
  message.append(", using initial value.");
  trace.log(message);
  return std::string(expiresAt);
}

}  // namespace tavrin::iris
