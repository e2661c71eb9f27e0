/*
 * Works out which devices a rollout percentage admits to a version, and what a tree's manifest
 * offers. PreviewDevices judges listed ids one by one; SimulateFleet sorts random ids into buckets
 * and passes the counts to SummarizeBuckets, whose report FormatFleetReport turns into text.
 * RolloutBucket supplies the bucket on both paths, and the chi-square functions supply the
 * report's p-value. Nothing here writes to the tree.
 */
#include "internal/publish/preview.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/publish/tree.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"

namespace tavrel::publish {

namespace {

// An empty whole gives "-" instead of a division by zero; share(1, 8) gives "12.50%".
std::string share(int64_t part, int64_t whole) {
  return whole == 0 ? "-" : fmt::format("{:.2f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Regularised lower incomplete gamma P(a, x) by its series, for x < a + 1.
double gammaSeries(double a, double x) {
  double term = 1.0 / a, sum = term;
  for (int n = 1; n < 1000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-15) break;
  }
  // Adding logarithms first keeps x^a and gamma(a) from overflowing on their own when a is large.
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Regularised upper incomplete gamma Q(a, x) by its continued fraction (modified Lentz), for
// x >= a + 1.
double gammaFraction(double a, double x) {
  // Stands in for a c or d that comes out near zero, since both are divided by.
  constexpr double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < 1e-15) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

}  // namespace

double ChiSquareUpperTail(double x, double dof) {
  // Handled first because both expansions take log(x).
  if (x <= 0) return 1;
  const double a = dof / 2, half = x / 2;
  // Each expansion is used where it converges quickly: with 99 degrees of freedom a is 49.5, so
  // the switch comes at half = 50.5, an x of 101.
  return half < a + 1 ? 1 - gammaSeries(a, half) : gammaFraction(a, half);
}

Error CheckPercent(int64_t percent) {
  if (percent < 0 || percent > 100) return Errorf("percent {}: want 0 to 100", percent);
  return {};
}

Result<std::string> PreviewDevices(std::istream& ids, std::string_view version, int64_t percent) {
  if (Error e = CheckPercent(percent)) return Fail(e);
  std::string out, line;
  int64_t total = 0, taking = 0;
  while (std::getline(ids, line)) {
    const std::string_view id = TrimSpace(line);
    if (id.empty()) continue;
    const bool takes = InRollout(id, version, percent);
    out += fmt::format("{}\t{}\t{}\n", takes ? "take" : "wait", RolloutBucket(id, version), id);
    ++total;
    taking += takes ? 1 : 0;
  }
  // getline ends the loop at the end of input and on a read error alike; bad() tells them apart,
  // and a failed read discards the lines gathered so far.
  if (ids.bad()) return Fail(Error::New("read device ids failed"));
  if (total == 0) return Fail(Error::New("no device ids"));
  out += fmt::format("{} of {} devices take {} at {}% ({})\n", taking, total, version, percent, share(taking, total));
  return out;
}

FleetReport SummarizeBuckets(const std::vector<int64_t>& bucket_counts, const std::vector<int64_t>& percents) {
  FleetReport r;
  r.BucketCounts = bucket_counts;
  // Shorter input is padded with empty buckets and longer input cut, so that the indexing below
  // stays in range.
  r.BucketCounts.resize(100);
  for (int64_t c : r.BucketCounts) r.Devices += c;
  for (int64_t p : percents) {
    FleetStep s{p, 0};
    // A step of 5 adds buckets 0 to 4. The clamp bounds only the index; the step keeps the
    // percentage as given.
    for (int64_t b = 0; b < std::clamp<int64_t>(p, 0, 100); ++b) s.Admitted += r.BucketCounts[b];
    r.Steps.push_back(s);
  }
  if (r.Devices > 0) {
    // With 1000 devices each bucket expects 10, and one holding 13 adds 9 / 10 = 0.9. Without
    // devices this would divide by zero, so both figures then stay 0.
    const double expected = static_cast<double>(r.Devices) / 100;
    for (int64_t c : r.BucketCounts) {
      const double diff = static_cast<double>(c) - expected;
      r.ChiSquare += diff * diff / expected;
    }
    r.PValue = ChiSquareUpperTail(r.ChiSquare, 99);
  }
  return r;
}

FleetReport SimulateFleet(std::string_view version, int64_t devices, uint64_t seed,
                          const std::vector<int64_t>& percents) {
  std::vector<int64_t> counts(100, 0);
  std::mt19937_64 gen(seed);
  static constexpr char kHex[] = "0123456789abcdef";
  char id[32];
  for (int64_t n = 0; n < devices; ++n) {
    for (int half = 0; half < 2; ++half) {
      // One 64-bit draw yields 16 hex digits, lowest four bits first, so an id takes two draws.
      // The same seed gives the same ids.
      uint64_t v = gen();
      for (int i = 0; i < 16; ++i, v >>= 4) id[half * 16 + i] = kHex[v & 15];
    }
    // The bucket indexes the 100 counts directly, so this relies on RolloutBucket staying within 0
    // to 99.
    ++counts[RolloutBucket(std::string_view(id, sizeof id), version)];
  }
  return SummarizeBuckets(counts, percents);
}

std::string FormatFleetReport(std::string_view version, const FleetReport& r) {
  std::string out = fmt::format("{} simulated devices, version {}\n", r.Devices, version);
  out += "percent  admitted     share  expected\n";
  for (const FleetStep& s : r.Steps)
    out += fmt::format("{:>7}  {:>8}  {:>8}  {:>7.2f}%\n", s.Percent, s.Admitted, share(s.Admitted, r.Devices),
                       static_cast<double>(s.Percent));
  if (r.Devices == 0) return out;
  const auto [lo, hi] = std::minmax_element(r.BucketCounts.begin(), r.BucketCounts.end());
  out += fmt::format("buckets: smallest {}, largest {}, expected {:.1f} each\n", *lo, *hi,
                     static_cast<double>(r.Devices) / 100);
  // A truly uniform function still falls below 0.001 for about one seed in a thousand.
  out += fmt::format("uniformity: chi-square {:.1f} over 100 buckets (99 degrees of freedom), p = {:.3f}: {}\n",
                     r.ChiSquare, r.PValue,
                     r.PValue >= 0.001 ? "consistent with an even spread" : "NOT an even spread");
  return out;
}

std::vector<int64_t> FleetSteps(std::optional<int64_t> percent) {
  std::vector<int64_t> steps = {1, 2, 5, 10, 25, 50, 75, 100};
  // A default step is not added twice; 30 lands between 25 and 50.
  if (percent && std::find(steps.begin(), steps.end(), *percent) == steps.end()) {
    steps.push_back(*percent);
    std::sort(steps.begin(), steps.end());
  }
  return steps;
}

Result<TreeOffer> ReadTreeOffer(const std::string& tree, const std::optional<std::string>& channel) {
  const std::string path = JoinPath(tree, kTreeManifest);
  auto raw = ReadFile(path, kManifestMaxBytes);
  if (!raw) return Fail(raw.error());
  auto m = DecodeManifest(*raw);
  if (!m) return Fail(Wrapf(m.error(), "{}", path));
  TreeOffer offer;
  if (channel) {
    auto it = m->Channels.find(*channel);
    if (it == m->Channels.end()) {
      std::string names;
      for (const auto& [name, ch] : m->Channels) names += (names.empty() ? "" : ", ") + name;
      return Fail(Errorf("{} has no channel {} (it has {})", path, Clip(*channel), names.empty() ? "none" : names));
    }
    offer = TreeOffer{it->first, it->second.Version, it->second.RolloutPercent};
  } else {
    for (const auto& [name, ch] : m->Channels) {
      if (ch.Version.empty()) continue;
      if (offer.Version.empty()) {
        offer = TreeOffer{name, ch.Version, ch.RolloutPercent};
        continue;
      }
      if (ch.Version != offer.Version)
        return Fail(Errorf("{}: channels {} and {} offer different versions: name one with --channel", path,
                           offer.Channel, name));
      // Once dropped, the percentage stays dropped, because an empty optional differs from any
      // value: shares of 10, 20 and 20 end with none.
      if (offer.Percent != ch.RolloutPercent) offer.Percent.reset();
      offer.Channel.clear();
    }
  }
  if (offer.Version.empty()) return Fail(Errorf("{} offers no version", path));
  return offer;
}

}  // namespace tavrel::publish
