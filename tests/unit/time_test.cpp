// Instants from nanosecond counts, and RFC 3339 date-times.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/time.h"

namespace tavrel {
namespace {

TEST(RFC3339, ParseTable) {
  struct Case {
    const char* text;
    std::optional<UnixTime> want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00Z", UnixTime{1714564800, 0}},
      {"2024-05-01t12:00:00z", UnixTime{1714564800, 0}},
      {"2024-05-01T12:00:00.5Z", UnixTime{1714564800, 500000000}},
      {"2024-05-01T12:00:00.000000001Z", UnixTime{1714564800, 1}},
      {"2024-05-01T12:00:00.123456789987Z", UnixTime{1714564800, 123456789}},
      {"2024-05-01T14:00:00+02:00", UnixTime{1714564800, 0}},
      {"2024-05-01T06:30:00.25-05:30", UnixTime{1714564800, 250000000}},
      {"2024-05-01T12:00:00-00:00", UnixTime{1714564800, 0}},
      {"2024-02-29T00:00:00Z", UnixTime{1709164800, 0}},
      {"2000-02-29T00:00:00Z", UnixTime{951782400, 0}},
      {"1969-12-31T23:59:59Z", UnixTime{-1, 0}},
      {"0000-01-01T00:00:00Z", UnixTime{-62167219200, 0}},
      {"9999-12-31T23:59:59Z", UnixTime{253402300799, 0}},
      {"2016-12-31T23:59:60Z", UnixTime{1483228800, 0}},
      {"", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"24-05-01T12:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-05-00T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:61Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00,5Z", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00+02", std::nullopt},
      {"2024-05-01T12:00:00+24:00", std::nullopt},
      {"2024-05-01T12:00:00+02:60", std::nullopt},
      {"2024-05-01T12:00:00ZZ", std::nullopt},
      {" 2024-05-01T12:00:00Z", std::nullopt},
      {"+2024-05-01T12:00:00Z", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = ParseRFC3339(tc.text);
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (got) {
      EXPECT_EQ(got->Sec, tc.want->Sec);
      EXPECT_EQ(got->Nsec, tc.want->Nsec);
    }
  }
}


// Instants before the epoch keep Nsec within 0..999999999 (the second is floored).
TEST(UnixTimeFromNanos, FloorsToTheSecond) {
  struct Case {
    int64_t nanos;
    UnixTime want;
  } cases[] = {
      {0, {0, 0}},
      {1'500'000'000, {1, 500'000'000}},
      {-1, {-1, 999'999'999}},
      {-1'000'000'000, {-1, 0}},
      {-1'500'000'000, {-2, 500'000'000}},
      {INT64_MIN, {-9'223'372'037, 145'224'192}},
      {INT64_MAX, {9'223'372'036, 854'775'807}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    const UnixTime got = UnixTimeFromNanos(c.nanos);
    EXPECT_EQ(got.Sec, c.want.Sec);
    EXPECT_EQ(got.Nsec, c.want.Nsec);
  }
}

}  // namespace
}  // namespace tavrel
