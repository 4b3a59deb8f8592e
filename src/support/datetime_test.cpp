#include "support/datetime.h"

#include <gtest/gtest.h>

#include <ctime>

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

}  // namespace
}  // namespace tavrin::datetime
