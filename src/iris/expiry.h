// The expiry time of an IRIS authorisation request, as the back office
// writes it ("2024-05-01T12:30:00.123456Z" or with an offset such as
// "+02:00"), shown to the operator in the machine's local time zone. The
// parser is strict: anything that does not match the pattern exactly is
// shown as received instead, after a log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/trace.h"
#include "support/result.h"

namespace tavrin::iris {

// The expected pattern, as the log line names it.
inline constexpr std::string_view kExpiryPattern =
    "YYYY-MM-DDThh:mm:ss.ffffff(Z|+hh:mm|-hh:mm)";

// Parses "YYYY-MM-DDThh:mm:ss" followed by "." or "," and exactly six
// digits, then "Z" or a sign with "hh:mm", and nothing else. Returns the
// instant in whole seconds since 1970-01-01 00:00:00 UTC (the fraction is
// dropped), or an error when the text does not match or names an invalid
// date, time or offset.
Result<std::int64_t> parseExpiry(std::string_view text);

// `instant` (seconds since the epoch) in the local time zone, TZ honoured,
// as "YYYY-MM-DD hh:mm:ss".
std::string formatLocalTime(std::int64_t instant);

// The expiry text shown to the operator: `expiresAt` in local time, or,
// when it does not parse, `expiresAt` unchanged after the log line (to
// `trace`)
// "Error: Invalid datetime ... for format ..., using initial value.".
std::string formatExpiry(std::string_view expiresAt, Trace& trace);

}  // namespace tavrin::iris
