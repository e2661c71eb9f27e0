// The logger's line format.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

TEST(Logger, LineFormat) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Printf("supervisor: run error: %s", "load state: boom");
  log.Printf("already ends\n");
  log.Line(std::string(2000, 'x'));
  ASSERT_EQ(lines.size(), 3u);
  std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, header)) << l;
  EXPECT_TRUE(lines[0].ends_with(" supervisor: run error: load state: boom\n"));
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
  EXPECT_EQ(lines[2].size(), 20 + 2000 + 1u);
}

TEST(Logger, HeaderUsesLocalTime) {
  // 2021-03-04 05:06:07 UTC in a fixed-offset zone 2 hours ahead.
  ScopedTZ tz("UTC-2");
  EXPECT_EQ(LogHeader(1614834367LL * kSecond + 999), "2021/03/04 07:06:07 ");
}

}  // namespace
}  // namespace tavrel
