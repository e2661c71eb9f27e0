// The decision object that `tavrelctl update check` prints.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/device/updatecheck.h"

namespace tavrel::device {
namespace {

// Pins the exact JSON text of a skip and a refuse decision on one manifest, so a changed key
// order, null or spacing fails.
TEST(UpdateCheck, DecisionJSON) {
  Manifest m;
  m.Seq = 9;
  m.Channels["stable"] = Channel{"2.0", 40};
  Decision skip{Action::Skip, "2.0", {}, "not_in_rollout", ""};
  // The manifest has this channel, so its percentage and the device's bucket close the object;
  // doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(DecisionJSON(m, skip, "stable", "dev-1", "00112233aabbccdd"),
            fmt::format(R"({{"action":"skip","reason":"not_in_rollout","alarm":"","version":"2.0","artifact":null,)"
                        R"("manifest_seq":9,"signed_by":"00112233aabbccdd","rollout_percent":40,"rollout_bucket":{}}})",
                        RingBucket("dev-1", "2.0")));
  // No beta channel exists here, and the expected text has no rollout keys.
  Decision refuse{Action::Refuse, "", {}, "rollback_manifest", "rollback_manifest"};
  EXPECT_EQ(DecisionJSON(m, refuse, "beta", "dev-1", "00112233aabbccdd"),
            R"({"action":"refuse","reason":"rollback_manifest","alarm":"rollback_manifest","version":"",)"
            R"("artifact":null,"manifest_seq":9,"signed_by":"00112233aabbccdd"})");
}

}  // namespace
}  // namespace tavrel::device
