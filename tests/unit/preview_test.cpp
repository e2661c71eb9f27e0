// Rollout previews: the same admission as the devices' decision, and a fleet simulation whose
// uniformity check would catch a skewed bucket function.
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/publish/preview.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"

namespace tavrel::publish {
namespace {

// What a device with a fresh update state decides on a manifest offering `version` at `percent`.
bool deviceTakes(const std::string& id, const std::string& version, int64_t percent) {
  Manifest m;
  m.Schema = 1;
  m.Seq = 1;
  m.Expires = "2999-01-01T00:00:00Z";
  m.Channels["stable"] = Channel{version, percent};
  m.Artifacts["linux/amd64"] = Artifact{"https://u.test/a", std::string(64, 'a'), 1, {}, {}};
  return Evaluate(m, UpdateState{}, 0, "stable", id, kPlatform).second.Action == Action::Update;
}

TEST(Preview, AdmitsExactlyWhomTheDevicesAdmit) {
  std::string ids;
  std::vector<std::string> list;
  for (int i = 0; i < 300; ++i) list.push_back(fmt::format("dev-{:04}", i));
  for (const auto& id : list) ids += "  " + id + " \r\n\n";
  for (int64_t percent : {0, 1, 10, 37, 99, 100}) {
    SCOPED_TRACE(percent);
    std::istringstream in(ids);
    auto out = PreviewDevices(in, "2.1.0", percent);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    std::string want;
    int taking = 0;
    for (const auto& id : list) {
      const bool takes = deviceTakes(id, "2.1.0", percent);
      want += fmt::format("{}\t{}\t{}\n", takes ? "take" : "wait", RolloutBucket(id, "2.1.0"), id);
      taking += takes;
    }
    want += fmt::format("{} of 300 devices take 2.1.0 at {}% ({:.2f}%)\n", taking, percent, taking / 3.0);
    EXPECT_EQ(*out, want);
  }
  // Another version deals the buckets afresh: a device is not a fixed canary.
  int same = 0;
  for (const auto& id : list) same += RolloutBucket(id, "2.1.0") == RolloutBucket(id, "2.2.0");
  EXPECT_LT(same, 30);

  std::istringstream empty(" \n\n");
  EXPECT_EQ(PreviewDevices(empty, "1", 5).error().message(), "no device ids");
  std::istringstream one("a\n");
  EXPECT_EQ(PreviewDevices(one, "1", 101).error().message(), "percent 101: want 0 to 100");
}

TEST(Preview, ChiSquareTail) {
  struct Case {
    double x, dof, p;
  };
  const std::vector<Case> cases = {
      {2, 2, 0.36787944},      // exp(-1)
      {10, 2, 0.00673795},     // exp(-5)
      {123.225, 99, 0.05},     // critical values of 99 degrees of freedom
      {134.642, 99, 0.01},
      {148.230, 99, 0.001},
      {77.046, 99, 0.95},
      {98.334, 99, 0.5},
      {0, 99, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("x={} dof={}", c.x, c.dof));
    EXPECT_NEAR(ChiSquareUpperTail(c.x, c.dof), c.p, c.p * 1e-3 + 1e-9);
  }
}

TEST(Preview, FleetSharesAndUniformity) {
  const auto steps = FleetSteps(33);
  EXPECT_EQ(steps, (std::vector<int64_t>{1, 2, 5, 10, 25, 33, 50, 75, 100}));
  const FleetReport r = SimulateFleet("3.0.1", 100'000, 42, steps);
  int64_t sum = 0;
  for (int64_t c : r.BucketCounts) sum += c;
  EXPECT_EQ(sum, 100'000);
  ASSERT_EQ(r.Steps.size(), steps.size());
  int64_t below = 0, next_bucket = 0;
  double chi = 0;
  for (const FleetStep& s : r.Steps) {
    SCOPED_TRACE(s.Percent);
    for (; next_bucket < s.Percent; ++next_bucket) below += r.BucketCounts[next_bucket];
    EXPECT_EQ(s.Admitted, below);
    // A fixed seed makes this deterministic; an even bucket function stays this close.
    EXPECT_NEAR(static_cast<double>(s.Admitted) / 1000.0, static_cast<double>(s.Percent), 0.6);
  }
  for (int64_t c : r.BucketCounts) chi += (c - 1000.0) * (c - 1000.0) / 1000.0;
  EXPECT_DOUBLE_EQ(r.ChiSquare, chi);
  EXPECT_GT(r.PValue, 0.001);
  EXPECT_NE(FormatFleetReport("3.0.1", r).find("consistent with an even spread"), std::string::npos);

}

// A bucket function with the classic modulo bias (one byte taken mod 100: buckets 0 to 55 drawn
// three times in 256, the rest twice) is caught; an even spread of the same size is not.
TEST(Preview, UniformityCheckCatchesABiasedBucketFunction) {
  std::vector<int64_t> biased(100), even(100, 1000);
  for (int b = 0; b < 100; ++b) biased[b] = b < 56 ? 1172 : 781;  // about 100,000 devices
  const FleetReport bad = SummarizeBuckets(biased, FleetSteps(std::nullopt));
  EXPECT_LT(bad.PValue, 1e-6);
  EXPECT_NE(FormatFleetReport("1", bad).find("NOT an even spread"), std::string::npos);
  EXPECT_EQ(bad.Steps[3].Percent, 10);
  EXPECT_EQ(bad.Steps[3].Admitted, 11720);

  const FleetReport good = SummarizeBuckets(even, {50});
  EXPECT_EQ(good.Devices, 100'000);
  EXPECT_EQ(good.ChiSquare, 0);
  EXPECT_EQ(good.PValue, 1);
  EXPECT_EQ(good.Steps, (std::vector<FleetStep>{{50, 50'000}}));
}

TEST(Preview, FleetReportText) {
  FleetReport r;
  r.Devices = 400;
  r.BucketCounts.assign(100, 4);
  r.BucketCounts[0] = 6;
  r.BucketCounts[99] = 2;
  r.Steps = {{1, 6}, {100, 400}};
  r.ChiSquare = 2;
  r.PValue = 1;
  EXPECT_EQ(FormatFleetReport("1.0", r),
            "400 simulated devices, version 1.0\n"
            "percent  admitted     share  expected\n"
            "      1         6     1.50%     1.00%\n"
            "    100       400   100.00%   100.00%\n"
            "buckets: smallest 2, largest 6, expected 4.0 each\n"
            "uniformity: chi-square 2.0 over 100 buckets (99 degrees of freedom), p = 1.000: consistent with an even "
            "spread\n");
}

}  // namespace
}  // namespace tavrel::publish
