// Rollout preview: which devices a percentage admits to a version, computed with the devices' own
// bucket function (RolloutBucket), for a list of device ids or a simulated fleet.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrel::publish {

// One line per device id read from `ids` (one id per line; white space around it ignored, blank
// lines skipped): "take" or "wait", the bucket, the id, tab-separated; then a summary line "K of N
// devices take V at P% (S%)". Errors: "percent P: want 0 to 100", "no device ids".
// A rollout share: "percent N: want 0 to 100" outside 0..100.
Error CheckPercent(int64_t percent);

Result<std::string> PreviewDevices(std::istream& ids, std::string_view version, int64_t percent);

struct FleetStep {
  int64_t Percent = 0;
  int64_t Admitted = 0;
  bool operator==(const FleetStep&) const = default;
};

struct FleetReport {
  int64_t Devices = 0;
  std::vector<int64_t> BucketCounts;  // 100 entries
  std::vector<FleetStep> Steps;
  double ChiSquare = 0;  // over the 100 buckets against an even spread, 99 degrees of freedom
  double PValue = 0;     // chance of a chi-square at least this large from a uniform bucket function
};

// The report for these bucket counts (100 entries): the admitted count at each step of `percents`
// (InRollout's rule: the buckets below the percentage) and the chi-square check.
FleetReport SummarizeBuckets(const std::vector<int64_t>& bucket_counts, const std::vector<int64_t>& percents);

// Buckets of `devices` random device ids (32 hex digits each, from a generator seeded with `seed`)
// for `version`, and the admitted count at each step of `percents`.
FleetReport SimulateFleet(std::string_view version, int64_t devices, uint64_t seed, const std::vector<int64_t>& percents);

// The report as text: a table of the steps (admitted, share, expected share) and the uniformity
// check.
std::string FormatFleetReport(std::string_view version, const FleetReport& r);

// The steps printed by default, with `percent` merged in when given.
std::vector<int64_t> FleetSteps(std::optional<int64_t> percent);

// What a publish tree's manifest offers, for a preview of its rollout.
struct TreeOffer {
  std::string Channel;            // empty when several channels were taken together
  std::string Version;
  std::optional<int64_t> Percent; // none when several channels differ
  bool operator==(const TreeOffer&) const = default;
};
// The tree's manifest's offer on `channel`, or without one on all its channels (which offer one
// version, the manifest carrying one build per platform; the percentage only when they agree).
// Decoded as devices decode it but not verified: a preview signs nothing. Errors: "read PATH:
// ...", "PATH: <decoding error>", "PATH has no channel C (it has A, B)", "PATH offers no version".
Result<TreeOffer> ReadTreeOffer(const std::string& tree, const std::optional<std::string>& channel);

// Upper tail of the chi-square distribution with `dof` degrees of freedom at `x`.
double ChiSquareUpperTail(double x, double dof);

}  // namespace tavrel::publish
