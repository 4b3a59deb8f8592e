#include "support/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <type_traits>

namespace tavrin::datetime {
namespace {

std::tm fields(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The layouts of the log, the advice and the IRIS expiry.
constexpr Layout kLog{"/", " ", ":"};
constexpr Layout kDigits{"", "", ""};
constexpr Layout kExpiry{"-", " ", ":"};

struct Case {
  std::tm t;
  Layout layout;
  const char* text;
};

TEST(DateTimeTest, FixedWidthFieldsWithTheGivenSeparators) {
  const Case cases[] = {
      {fields(2024, 2, 12, 19, 32, 52), kLog, "2024/02/12 19:32:52"},
      {fields(2024, 2, 12, 19, 32, 52), kDigits, "20240212193252"},
      {fields(2024, 2, 12, 19, 32, 52), kExpiry, "2024-02-12 19:32:52"},
      {fields(1970, 1, 1, 0, 0, 0), kDigits, "19700101000000"},
      {fields(9999, 12, 31, 23, 59, 60), kExpiry, "9999-12-31 23:59:60"},  // leap second
      // As printf pads: at least the width, a minus sign inside it.
      {fields(1, 1, 1, 0, 0, 0), kLog, "0001/01/01 00:00:00"},
      {fields(10000, 1, 1, 0, 0, 0), kExpiry, "10000-01-01 00:00:00"},
      {fields(-1, 1, 1, 0, 0, 0), kDigits, "-0010101000000"},
      {fields(2024, 2, 12, 19, 32, 52), Layout{"<>", "T", ""}, "2024<>02<>12T193252"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.t, c.layout), c.text);
  }
}

TEST(DateTimeTest, UtcTextIsRfc3339FromTheCalendar) {
  using namespace std::chrono;
  // Through whole seconds first: a day's midnight may lie before the
  // clock's first instant when the time itself does not.
  const auto at = [](sys_days day, seconds since, system_clock::duration part = {}) {
    return system_clock::time_point(sys_seconds(day) + since) + part;
  };
  const struct {
    system_clock::time_point at;
    int digits;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, 0, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{}, 3, "1970-01-01T00:00:00.000Z"},
      {at(2026y / 12 / 16, 10h, 123ms), 3, "2026-12-16T10:00:00.123Z"},
      {at(2026y / 12 / 16, 10h, 999ms), 0, "2026-12-16T10:00:00Z"},  // cut, not rounded
      {at(2024y / 2 / 29, 23h + 59min + 59s, 5ms), 2, "2024-02-29T23:59:59.00Z"},
      {at(2024y / 2 / 29, 1s, 100ms), 9, "2024-02-29T00:00:01.100000000Z"},
      // Before the epoch: the second and the day count down from it.
      {system_clock::time_point{} - 1ms, 3, "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point{} - 1ms, 0, "1969-12-31T23:59:59Z"},
      {at(1677y / 9 / 21, 12min + 44s), 0, "1677-09-21T00:12:44Z"},
      {at(2262y / 4 / 11, 23h + 47min + 16s), 0, "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utcText(c.at, c.digits), c.text);
  }
  // The ends of the clock's range, where a step through a coarser unit
  // would overflow the clock's count.
  if constexpr (std::is_same_v<system_clock::duration, nanoseconds>) {
    EXPECT_EQ(utcText(system_clock::time_point::min(), 9), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(utcText(system_clock::time_point::max(), 9), "2262-04-11T23:47:16.854775807Z");
  }
}

}  // namespace
}  // namespace tavrin::datetime
