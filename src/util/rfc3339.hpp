#pragma once
// RFC 3339 times, parsed and written without the C library's 32-bit time_t.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::util {

// An instant: whole seconds since the Unix epoch (UTC) and the nanoseconds within it.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// "2025-03-01T09:30:05.123Z", "...+02:00"; up to nine fraction digits are kept
// (more are cut off). Leap seconds (":60") are refused.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "2025-03-01T09:30:05Z"; with frac_digits 1..9, that many fraction digits.
std::string format_rfc3339(Timestamp t, int frac_digits = 0);

// Nanoseconds since the epoch; nothing when they do not fit in 64 bits.
std::optional<std::int64_t> to_unix_nanos(Timestamp t);
// Microseconds since the epoch, rounded toward earlier times.
std::int64_t to_unix_micros(Timestamp t);

Timestamp now_utc();

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace tavrine::util
