// tavrelctl history: the event log for a person and for scripts, and what it says when there is
// none or it is damaged.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/device/history.h"
#include "internal/status/events.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

constexpr int64_t kShownT0 = 1'797'400'000'000'000'000;  // 2026-12-16T05:46:40Z

TEST(ShowHistory, OldestFirstAsTextAndAsTheFileHoldsThem) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  EventRecorder rec(path);
  Event installed;
  installed.Kind = EventKind::Installed;
  installed.Version = "2.1";
  installed.Seq = 7;
  installed.Replaced = "2.0";
  installed.Time = kShownT0;
  Event reverted = installed;
  reverted.Kind = EventKind::Reverted;
  reverted.Replaced = "";
  reverted.Reason = "exit_status";
  reverted.Time = kShownT0 + 60'000'000'000;
  ASSERT_FALSE(rec.Record(installed));
  ASSERT_FALSE(rec.Record(reverted));
  ASSERT_FALSE(rec.Record(reverted));
  auto text = device::ShowHistory(path, false);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "2026-12-16T05:46:40Z installed 2.1 seq 7 from 2.0\n"
            "2026-12-16T05:47:40Z reverted 2.1 seq 7 exit_status (x2)\n");
  auto json = device::ShowHistory(path, true);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            R"([{"kind":"installed","time":"2026-12-16T05:46:40Z","version":"2.1","seq":7,"reason":"",)"
            R"("replaced":"2.0","count":1,"sent":false,"id":1},)"
            R"({"kind":"reverted","time":"2026-12-16T05:47:40Z","version":"2.1","seq":7,"reason":"exit_status",)"
            R"("replaced":"","count":2,"sent":false,"id":2}])"
            "\n");
  // A tampered log cannot drive the terminal, nor forge a line.
  std::ofstream(path) << R"({"events":[{"kind":"failed","version":"2.1\u001b[2J","seq":1,"reason":"x\nnew line",)"
                         R"("replaced":"\u0007","time":"2026-12-16T05:46:40Z"}]})";
  EXPECT_EQ(device::ShowHistory(path, false).value_or("<error>"),
            "2026-12-16T05:46:40Z failed 2.1\\x1b[2J seq 1 x\\nnew line from \\x07\n");
  // An empty log (every event of a kind this release does not know): nothing, and no error.
  std::ofstream(path) << R"({"events":[{"kind":"rebooted"}]})";
  EXPECT_EQ(device::ShowHistory(path, false).value_or("<error>"), "");
  EXPECT_EQ(device::ShowHistory(path, true).value_or("<error>"), "[]\n");
}

TEST(ShowHistory, NoLogAndADamagedOneAreErrorsThatSaySo) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  auto none = device::ShowHistory(path, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("no history: " + path + " does not exist yet")) << none.error().message();
  std::ofstream(path) << R"({"events":[{"kind":"installed","count":0}]})";
  auto damaged = device::ShowHistory(path, true);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(Is(damaged.error(), kEventLogDamaged));
  EXPECT_NE(damaged.error().message().find("is damaged: parse " + path + ": field events[0]: field count"),
            std::string::npos)
      << damaged.error().message();
  // Read-only: the damaged file is left where it is.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
}

}  // namespace
}  // namespace tavrel
