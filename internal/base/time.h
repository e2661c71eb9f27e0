// Wall-clock instants as seconds and nanoseconds, and RFC 3339 date-times.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel {

// An instant as seconds since the epoch plus nanoseconds (0..999999999); covers years 0000-9999.
struct UnixTime {
  int64_t Sec = 0;
  int32_t Nsec = 0;
  auto operator<=>(const UnixTime&) const = default;
};
// The instant `nanos` nanoseconds after the epoch (before it when negative), Nsec within 0..999999999.
UnixTime UnixTimeFromNanos(int64_t nanos);
// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or +hh:mm / -hh:mm (T and
// Z in either case). Fields are range-checked (day against the month, leap years included);
// nullopt when the text is not such a date-time.
std::optional<UnixTime> ParseRFC3339(std::string_view s);

// The days of month `m` (1..12) of year `y`, leap years included.
int DaysInMonth(int64_t y, int m);
// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d);

}  // namespace tavrel
