// Applying an update: which slot it goes to, the switch of state.json and `current`, and failures.
#include <gtest/gtest.h>

#include "internal/update/apply.h"
#include "tests/unit/update_fixture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdateTest, ApplyUpdateTargetsAndFailures) {
  const std::string build = "build 3";
  routes_.set("/agent", Ok(build));
  const Artifact art{server_.Url("/agent"), sha256Hex(build), static_cast<int64_t>(build.size())};
  struct Case {
    const char* active;
    const char* target;
  } cases[] = {{"b", "a"}, {"", "a"}, {"x", "a"}, {"a", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    state(fmt::format(R"({{"active_slot":"{}","boot_count":2,"bad_versions":null}})", c.active));
    ASSERT_FALSE(ApplyUpdate(ctx_, target_, nullptr, art, "3.0"));
    EXPECT_EQ(state(), fmt::format(R"({{"active_slot":"{}","boot_count":0,"bad_versions":null,"staged_version":"3.0"}})",
                                   c.target));
    EXPECT_EQ(current(), std::string("slots/") + c.target);
    EXPECT_EQ(slot(c.target), build);
  }
  EXPECT_EQ(signals_.load(), 4);

  signal_error_ = Error::New("boom");
  state(R"({"active_slot":"a"})");
  EXPECT_EQ(ApplyUpdate(ctx_, target_, nullptr, art, "3.1").message(), "signal self: boom");
  EXPECT_EQ(lines().back(), "TAVREL_UPDATE staged version=3.1 slot=b");
  EXPECT_EQ(current(), "slots/b");

  // A missing state.json fails before any download.
  fs::remove(StatePath(target_.Root));
  const int before = routes_.hits("/agent");
  Error e = ApplyUpdate(ctx_, target_, nullptr, art, "3.2");
  EXPECT_EQ(e.message(), "load state: open " + StatePath(target_.Root) + ": No such file or directory");
  EXPECT_EQ(routes_.hits("/agent"), before);
}

}  // namespace
}  // namespace tavrel
