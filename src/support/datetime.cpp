/*
 * Turns calendar fields into fixed-width text. utcText splits a time point into whole seconds and
 * a remainder, works out the date and time of day from the seconds, and hands them to format in a
 * tm, then adds the fraction and the Z itself. Nothing is kept between calls.
 */
#include "support/datetime.h"

#include <cstdio>

namespace tavrin::datetime {
namespace {

// The width is a minimum: a five-digit year keeps all its digits.
void appendNumber(std::string& out, int value, int width) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%0*d", width, value);
  out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

std::string format(const std::tm& t, const Layout& layout) {
  std::string out;
  // Four year digits, five two-digit fields and five one-character separators make 19.
  out.reserve(19);
  appendNumber(out, t.tm_year + 1900, 4);
  out += layout.date;
  appendNumber(out, t.tm_mon + 1, 2);
  out += layout.date;
  appendNumber(out, t.tm_mday, 2);
  out += layout.between;
  appendNumber(out, t.tm_hour, 2);
  out += layout.time;
  appendNumber(out, t.tm_min, 2);
  out += layout.time;
  appendNumber(out, t.tm_sec, 2);
  return out;
}

std::string utcText(std::chrono::system_clock::time_point at, int fractionDigits) {
  using namespace std::chrono;
  // Whole seconds and the rest, the rest never negative, without a step
  // that could pass the ends of the clock's range.
  seconds whole = duration_cast<seconds>(at.time_since_epoch());
  nanoseconds rest = duration_cast<nanoseconds>(at.time_since_epoch() - whole);
  if (rest < nanoseconds::zero()) {
    // The cast truncates toward zero, so 1 ms before the epoch gives 0 s and -1 ms; borrowing a
    // second makes that -1 s and 999 ms, read as 23:59:59.999.
    whole -= seconds(1);
    rest += seconds(1);
  }
  const sys_seconds second{whole};
  const sys_days day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{second - day};
  std::tm t{};
  t.tm_year = static_cast<int>(date.year()) - 1900;
  t.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  t.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  t.tm_hour = static_cast<int>(time.hours().count());
  t.tm_min = static_cast<int>(time.minutes().count());
  t.tm_sec = static_cast<int>(time.seconds().count());
  std::string out = format(t, {"-", "T", ":"});
  if (fractionDigits > 0) {
    long long fraction = rest.count();
    // Cuts without rounding: for three digits, 123000000 ns is divided six times and leaves 123.
    for (int i = fractionDigits; i < 9; ++i) fraction /= 10;
    out += '.';
    appendNumber(out, static_cast<int>(fraction), fractionDigits);
  }
  out += 'Z';
  return out;
}

}  // namespace tavrin::datetime
