// The update decision with its version, rollout and expiry rules.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/update/decision.h"

namespace tavrel {
namespace {

// The device id is the HMAC key and the version is the message. The first row is the well-known
// HMAC-SHA-256 test vector for key "Jefe", whose digest begins 5b dc c1 46 bf 60 75 4e. Read as
// one unsigned big-endian number and taken modulo 100, that gives 26, so swapping the arguments or
// reading the bytes in the other order would move devices to other buckets. The same device gets a
// different bucket for each version here (51 for 1.4.0, 37 for 1.5.0), so one device is not always
// among the first to update.
TEST(Rollout, RolloutBucketReadsTheFirstEightBytesBigEndian) {
  struct Case {
    std::string device, version;
    // A remainder modulo 100, so it lies in 0 to 99.
    int bucket;
  };
  // 0x5bdcc146bf60754e % 100 == 26; the other rows were computed with an independent HMAC.
  const std::vector<Case> cases = {
      {"Jefe", "what do ya want for nothing?", 26},
      {std::string(20, '\x0b'), "Hi There", 95},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), 6},
      {"", "", 64},
      {"device-0001", "1.4.0", 51},
      {"device-0001", "1.5.0", 37},
      {"device-0002", "1.4.0", 49},
      {"device-0002", "1.5.0", 82},
      {"3f9a7c2e-5d41-4b8e-9c07-1a2b3c4d5e6f", "1.5.0", 33},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.device + " " + tc.version);
    EXPECT_EQ(RolloutBucket(tc.device, tc.version), tc.bucket);
  }
}

// A device is in the rollout when its bucket is strictly below the percentage: bucket 51 is out at
// 51 and in at 52. Because buckets run from 0 to 99, 0 percent admits nobody and 100 admits
// everybody. Values outside 0 to 100 need no special answer: negative ones behave like 0 and large
// ones like 100, up to both ends of int64_t.
TEST(Rollout, InRolloutByPercentage) {
  struct Case {
    int64_t percent;
    bool want;
  };
  // device-0001 has bucket 51 for 1.4.0.
  const std::vector<Case> cases = {
      {std::numeric_limits<int64_t>::min(), false}, {-5, false}, {0, false}, {1, false}, {51, false},
      {52, true}, {99, true}, {100, true}, {250, true}, {std::numeric_limits<int64_t>::max(), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.percent);
    EXPECT_EQ(InRollout("device-0001", "1.4.0", tc.percent), tc.want);
  }
}

// Versions compare number by number between the dots, not as text, so 1.9 is below 1.10. Missing
// parts count as 0, and so does a part that does not read as a number: "1.2.3-rc1" has the last
// part "3-rc1" and equals 1.2.0, and "v2.0" equals 0.0. White space, including the Unicode kinds,
// is trimmed from the whole text but not from a part, so " 2" inside "1. 2" becomes 0. One sign is
// accepted, and numbers too large for int64_t stop at its limits, which makes two different huge
// numbers able to compare equal.
TEST(Version, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", 0},
      {"1.9", "1.10", -1},
      {"2", "10", -1},
      {"1.0.1", "1", 1},
      {"1.2.3-rc1", "1.2.0", 0},
      {"v2.0", "0.0", 0},
      {"v2.0", "1.0", -1},
      {"   ", "0", 0},
      {"", "", 0},
      {"", "0.0.0", 0},
      {"1..2", "1.0.2", 0},
      {"1.2.", "1.2", 0},
      {"1. 2", "1.0", 0},
      {" 1.2\t\n", "1.2", 0},
      {"\u00a01.2\u3000", "1.2", 0},
      {"+3", "3", 0},
      {"-1", "0", -1},
      {"+", "0", 0},
      {"--1", "0", 0},
      {"007", "7", 0},
      {"99999999999999999999", "9223372036854775807", 0},
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"99999999999999999999", "9223372036854775806", 1},
  };
  for (const Case& tc : cases) {
    // The quotes keep rows of blanks or an empty text readable in a failure message.
    SCOPED_TRACE(std::string("\"") + tc.a + "\" vs \"" + tc.b + "\"");
    EXPECT_EQ(compareVersion(tc.a, tc.b), tc.want);
    // Swapping the arguments must flip the sign. A comparison that treated a missing or unreadable
    // part differently on the left and on the right would fail here even if the first check
    // passed.
    EXPECT_EQ(compareVersion(tc.b, tc.a), -tc.want);
  }
}

// An empty text gives way to the other argument, and a tie returns the first argument exactly as
// written: "1.2" against "1.2.0" gives "1.2", and the reverse order gives "1.2.0". The spelling
// matters because the floor is stored as text; the decision table has a row where a stored "1.5"
// survives a manifest minimum of "1.5.0". "v9" loses to "0.1" because its unreadable part counts
// as 0.
TEST(Version, MaxTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "1.0", "1.0"},   {"1.0", "", "1.0"},     {"", "", ""},
      {"2.0", "1.5", "2.0"}, {"1.5", "2.0", "2.0"}, {"1.2", "1.2.0", "1.2"},
      {"1.2.0", "1.2", "1.2.0"}, {"v9", "0.1", "0.1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string("\"") + tc.a + "\" vs \"" + tc.b + "\"");
    EXPECT_EQ(maxVersion(tc.a, tc.b), tc.want);
  }
}

constexpr int64_t kNowSec = 1714564800;  // 2024-05-01T12:00:00Z
// Evaluate takes the time as an argument, so the expiry rows can sit exactly on a boundary:
// 2024-04-30T12:00:00Z is 24 hours before this instant and still accepted, while one nanosecond
// earlier is refused.
constexpr int64_t kNow = kNowSec * kSecond;

// Left unchanged, this manifest leads to an update for a device whose last seq is below 10: it
// expires a week after kNow, stable is at 100 percent and linux/amd64 has an artifact. Each row
// changes just the fields it is about, so the outcome can be put down to that change. It sets
// neither an issued time nor a minimum version, which the expected states below rely on.
Manifest baseManifest() {
  Manifest m;
  m.Schema = 1;
  m.Seq = 10;
  m.Expires = "2024-05-08T12:00:00Z";
  m.Channels = {{"stable", {"1.5.0", 100}}, {"beta", {"1.6.0", 100}}};
  m.Artifacts = {{"linux/amd64", {"https://u.example/agent", "00ff", 4096, {}, {}}}};
  return m;
}

const Artifact kArtifact{"https://u.example/agent", "00ff", 4096, {}, {}};

// The artifact defaults to an empty one because skips and refusals hand none out. The version is
// filled in once the channel's version has been accepted: below_floor, not_in_rollout and
// no_artifact carry it, while no_channel, bad_version, seq_not_new and stale_manifest leave it
// empty.
Decision decision(Action a, const char* reason, const char* alarm, const char* version, Artifact art = {}) {
  Decision d;
  d.Action = a;
  d.Reason = reason;
  d.Alarm = alarm;
  d.Version = version;
  d.Artifact = std::move(art);
  return d;
}

struct EvalCase {
  const char* name;
  // Changes a fresh baseManifest() in place before it is evaluated.
  std::function<void(Manifest&)> manifest;
  UpdateState stored;
  Decision want;
  // The state expected after the decision, written without the remembered seq; the loop adds that
  // where it applies.
  UpdateState wantState;
  // The defaults stand last so that a row can leave them out, and a row that needs another
  // platform has to spell out the channel too.
  const char* channel = "stable";
  const char* platform = "linux/amd64";
  const char* device = "device-0001";
};

// Many rows pin the order of the checks by breaking two rules at once and expecting the reason of
// the earlier one. The order is seq, then expiry, then the form of the versions, then the floor,
// then the rollout share. A seq below the stored one is refused with an alarm, while an equal one
// with no open release is merely skipped. The below_floor reason raises the rollback_manifest
// alarm, and bad_version raises none.
TEST(Evaluate, DecisionTable) {
  auto none = [](Manifest&) {};
  auto seq = [](int64_t s) { return [s](Manifest& m) { m.Seq = s; }; };
  auto expires = [](const char* e) { return [e](Manifest& m) { m.Expires = e; }; };
  // The returned function keeps the pointer, not a copy of the text, so whatever is passed as the
  // version must live until the row has run.
  auto channel = [](const char* v, int64_t pct) {
    return [v, pct](Manifest& m) { m.Channels["stable"] = Channel{v, pct}; };
  };
  // Its last seq is 0, which is why a manifest with seq 0 is not new to it and one with seq -1 is
  // already a rollback.
  const UpdateState fresh{};
  const UpdateState prior{5, "1.4.0", ""};
  const Decision ok = decision(Action::Update, "ok", "", "1.5.0", kArtifact);
  // An update opens its release: seq, version and digest.
  auto opened = [](const char* version, const char* floor, const char* sha = "00ff") {
    // The 10 is the seq of baseManifest(), so this helper suits rows that leave the seq alone. The
    // version appears twice: as the last version chosen and as part of the release that stays
    // open.
    return UpdateState{10, version, floor, OpenRelease{10, version, sha}};
  };
  const UpdateState updated = opened("1.5.0", "");
  // "1." takes two bytes, so with kMaxVersionBytes - 2 nines the text has exactly the longest
  // permitted length, and too_long exceeds it by one byte. Both are named variables rather than
  // temporaries because the rows hold pointers into them until the loop ends.
  const std::string long_version = "1." + std::string(kMaxVersionBytes - 2, '9');
  const std::string too_long = long_version + "9";

  const std::vector<EvalCase> cases = {
      {"update", none, prior, ok, updated},
      {"fresh state, seq 0", seq(0), fresh, decision(Action::Skip, "seq_not_new", "", ""), fresh},
      {"fresh state, negative seq", seq(-1), fresh,
       decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), fresh},
      {"older seq", seq(4), prior, decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), prior},
      {"same seq wins over expiry and channel changes",
       [](Manifest& m) {
         // Equal to the seq in prior, which has no open release, so the blank expiry and the
         // missing channel are not reached.
         m.Seq = 5;
         m.Expires = "";
         m.Channels.clear();
       },
       prior, decision(Action::Skip, "seq_not_new", "", ""), prior},
      {"rollback wins over expiry",
       [](Manifest& m) {
         m.Seq = 1;
         m.Expires = "2000-01-01T00:00:00Z";
       },
       prior, decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), prior},
      {"empty expiry", expires(""), prior, decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), prior},
      {"unparsable expiry", expires("next week"), prior,
       decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), prior},
      {"expired 23h59m ago", expires("2024-04-30T12:01:00Z"), prior, ok, updated},
      {"expired exactly 24h ago", expires("2024-04-30T12:00:00Z"), prior, ok, updated},
      {"expired exactly 24h ago, other offset", expires("2024-04-30T13:00:00+01:00"), prior, ok, updated},
      {"expired 24h and 1ns ago", expires("2024-04-30T11:59:59.999999999Z"), prior,
       decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), prior},
      {"expired 24h and 1s ago", expires("2024-04-30T06:59:59-05:00"), prior,
       decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), prior},
      {"expiry far in the future", expires("9999-12-31T23:59:59Z"), prior, ok, updated},
      {"stale wins over missing channel",
       [](Manifest& m) {
         m.Expires = "2020-01-01T00:00:00Z";
         m.Channels.clear();
       },
       prior, decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), prior},
      {"floor rises on a refusal",
       [](Manifest& m) {
         // The refusal does not stop the minimum from counting: the floor goes from 1.0 to 2.0
         // although nothing is installed and last_seq stays 5. A minimum that was seen once
         // therefore holds against later manifests that leave it out.
         m.Expires = "";
         m.MinAgentVersion = "2.0";
       },
       UpdateState{5, "1.4.0", "1.0"}, decision(Action::Refuse, "stale_manifest", "stale_manifest", ""),
       UpdateState{5, "1.4.0", "2.0"}},
      {"floor rises on a skip",
       [](Manifest& m) {
         m.Seq = 5;
         m.MinAgentVersion = "1.1";
       },
       UpdateState{5, "1.4.0", "1.0"}, decision(Action::Skip, "seq_not_new", "", ""),
       UpdateState{5, "1.4.0", "1.1"}},
      {"floor never falls",
       [](Manifest& m) {
         // The manifest's 1.5 is below the stored 2.0, so 2.0 stays. The channel offers 2.1 to get
         // past that floor; with the base version 1.5.0 the row would end in below_floor and not
         // show an update keeping the higher floor.
         m.MinAgentVersion = "1.5";
         m.Channels["stable"].Version = "2.1";
       },
       UpdateState{5, "1.4.0", "2.0"}, decision(Action::Update, "ok", "", "2.1", kArtifact), opened("2.1", "2.0")},
      {"empty manifest minimum keeps the floor", none, UpdateState{5, "1.4.0", "1.0"}, ok, opened("1.5.0", "1.0")},
      {"empty floor takes the manifest minimum", [](Manifest& m) { m.MinAgentVersion = "1.2"; }, prior, ok,
       opened("1.5.0", "1.2")},
      {"same version spelled differently keeps the stored text",
       [](Manifest& m) { m.MinAgentVersion = "1.5.0"; }, UpdateState{5, "1.4.0", "1.5"}, ok, opened("1.5.0", "1.5")},
      {"version equal to the floor", channel("1.2", 100), UpdateState{5, "1.4.0", "1.2.0"},
       decision(Action::Update, "ok", "", "1.2", kArtifact), opened("1.2", "1.2.0")},
      {"version below the floor", channel("1.9", 100), UpdateState{5, "1.4.0", "1.10"},
       decision(Action::Refuse, "below_floor", "rollback_manifest", "1.9"), UpdateState{5, "1.4.0", "1.10"}},
      {"below floor is tested before rollout", channel("1.9", 0), UpdateState{5, "1.4.0", "1.10"},
       decision(Action::Refuse, "below_floor", "rollback_manifest", "1.9"), UpdateState{5, "1.4.0", "1.10"}},
      {"floor from this very manifest", [](Manifest& m) { m.MinAgentVersion = "1.6"; }, prior,
       decision(Action::Refuse, "below_floor", "rollback_manifest", "1.5.0"), UpdateState{5, "1.4.0", "1.6"}},
      {"no such channel", none, prior, decision(Action::Skip, "no_channel", "", ""), prior, "nightly"},
      {"channel name differs in case", none, prior, decision(Action::Skip, "no_channel", "", ""), prior, "Stable"},
      {"channel without a version", channel("", 100), prior, decision(Action::Skip, "no_channel", "", ""), prior},
      {"rollout 0", channel("1.5.0", 0), prior, decision(Action::Skip, "not_in_rollout", "", "1.5.0"), prior},
      {"rollout negative", channel("1.5.0", -3), prior, decision(Action::Skip, "not_in_rollout", "", "1.5.0"),
       prior},
      {"rollout above 100", channel("1.5.0", 250), prior, ok, updated},
      // device-0001 has bucket 37 for 1.5.0.
      {"rollout at the bucket", channel("1.5.0", 37), prior,
       decision(Action::Skip, "not_in_rollout", "", "1.5.0"), prior},
      {"rollout just above the bucket", channel("1.5.0", 38), prior, ok, updated},
      {"no artifact for the platform", none, prior, decision(Action::Skip, "no_artifact", "", "1.5.0"), prior,
       "stable", "linux/arm64"},
      {"platform key differs in case", none, prior, decision(Action::Skip, "no_artifact", "", "1.5.0"), prior,
       "stable", "Linux/AMD64"},
      {"an empty artifact entry still counts",
       [](Manifest& m) { m.Artifacts["linux/amd64"] = Artifact{}; }, prior,
       decision(Action::Update, "ok", "", "1.5.0"), opened("1.5.0", "", "")},
      {"the installed version again", none, UpdateState{5, "1.5.0", ""}, ok, updated},
      // Versions end up in state files and log lines: long ones and control characters are refused.
      {"channel version of the longest length", channel(long_version.c_str(), 100), prior,
       decision(Action::Update, "ok", "", long_version.c_str(), kArtifact), opened(long_version.c_str(), "")},
      {"channel version one byte too long", channel(too_long.c_str(), 100), prior,
       decision(Action::Refuse, "bad_version", "", ""), prior},
      {"channel version with a line feed", channel("1.5\n2026/01/01 00:00:00 TAVREL_UPDATE", 100), prior,
       decision(Action::Refuse, "bad_version", "", ""), prior},
      {"channel version with DEL", channel("1.5\x7f", 100), prior, decision(Action::Refuse, "bad_version", "", ""),
       prior},
      {"bad channel version even at rollout 0", channel("1.5\t", 0), prior,
       decision(Action::Refuse, "bad_version", "", ""), prior},
      {"another channel's bad version does not matter",
       [](Manifest& m) { m.Channels["beta"].Version = std::string(1000, '1'); }, prior, ok, updated},
      {"minimum too long: refused, floor not raised",
       [](Manifest& m) { m.MinAgentVersion = "0." + std::string(kMaxVersionBytes, '1'); },
       UpdateState{5, "1.4.0", "1.0"}, decision(Action::Refuse, "bad_version", "", ""), UpdateState{5, "1.4.0", "1.0"}},
      {"minimum with a carriage return: refused, floor not raised",
       [](Manifest& m) { m.MinAgentVersion = "9.0\r"; }, prior, decision(Action::Refuse, "bad_version", "", ""), prior},
      {"an older seq is refused as a rollback before its versions are looked at",
       [](Manifest& m) {
         // One below the stored 5. The minimum holds a line feed and would give bad_version under
         // a newer seq, so the expected reason shows that the seq is checked first. The floor
         // stays empty as well.
         m.Seq = 4;
         m.MinAgentVersion = "9\n";
       },
       prior, decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), prior},
      {"a stale manifest is refused as stale before its versions are looked at",
       [](Manifest& m) {
         m.Expires = "2000-01-01T00:00:00Z";
         m.Channels["stable"].Version = "\x01";
       },
       prior, decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), prior},
  };
  for (const EvalCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each row, so that one row's changes cannot reach the next.
    Manifest m = baseManifest();
    tc.manifest(m);
    auto [state, d] = Evaluate(m, tc.stored, kNow, tc.channel, tc.device, tc.platform);
    // Names are compared rather than enum values so that a failure prints words such as "skip" and
    // "refuse".
    EXPECT_EQ(ActionName(d.Action), ActionName(tc.want.Action));
    EXPECT_EQ(d.Reason, tc.want.Reason);
    EXPECT_EQ(d.Alarm, tc.want.Alarm);
    EXPECT_EQ(d.Version, tc.want.Version);
    EXPECT_EQ(d.Artifact, tc.want.Artifact);
    // A seq above the one the decision leaves as last_seq is remembered as the highest seen.
    UpdateState want = tc.wantState;
    // The base manifest has no issued time, hence the empty text. With rollout 0, last_seq stays 5
    // while the manifest has seq 10, so {10, ""} is expected. After an update last_seq is itself
    // 10, and nothing separate needs remembering. Refusals for expiry or a bad version record the
    // seq in the same way.
    if (m.Seq > want.LastSeq && !want.Seen) want.Seen = SeenManifest{m.Seq, ""};
    EXPECT_EQ(state, want);
  }
}

// The release an update chose stays open until the checker closes it (installed, or refused for
// good); only then is the same manifest not new.
TEST(Evaluate, SameManifestIsNotNewOnceItsReleaseIsClosed) {
  const Manifest m = baseManifest();
  // The base manifest has an artifact for linux/amd64 alone, so the update asserted next also
  // needs kPlatform to be that key.
  auto [first, d1] = Evaluate(m, UpdateState{}, kNow, "stable", "device-0001", kPlatform);
  ASSERT_EQ(d1.Action, Action::Update);
  // A minute later the seq equals last_seq, yet the answer is still an update because the open
  // release matches the manifest's seq, version and digest. The state must come back unchanged, so
  // repeating the evaluation is harmless while an installation is still outstanding.
  auto [again, d2] = Evaluate(m, first, kNow + 60 * kSecond, "stable", "device-0001", kPlatform);
  EXPECT_EQ(d2.Action, Action::Update);
  EXPECT_EQ(again, first);
  // Stands in for the checker closing the release. last_seq stays 10, so the same manifest now
  // falls under the equal-seq rule and is skipped.
  first.Open.reset();
  auto [second, d3] = Evaluate(m, first, kNow + 60 * kSecond, "stable", "device-0001", kPlatform);
  EXPECT_EQ(d3.Action, Action::Skip);
  EXPECT_EQ(d3.Reason, "seq_not_new");
  EXPECT_EQ(second, first);
}

// A release left open (its build not installed yet), and a running build that has not proven
// itself. The stored seq is 10 (the manifest's) unless a row says otherwise; last_seq never falls.
TEST(Evaluate, OpenReleaseAndUnprovenBuild) {
  // Upper case on purpose: the manifest says "00ff", and the digests must match regardless of
  // letter case. A retry also leaves the stored spelling as it was.
  const OpenRelease open{10, "1.5.0", "00FF"};
  const UpdateState stored{10, "1.5.0", "1.0", open};
  // Differs from stored in the missing open release alone, which is what turns a retry into
  // seq_not_new.
  const UpdateState closed{10, "1.5.0", "1.0"};
  auto with = [](std::function<void(Manifest&)> f) { return f; };
  struct Case {
    const char* name;
    std::function<void(Manifest&)> manifest;
    UpdateState stored;
    // Passed to Evaluate as its last argument. The other tests leave it out and still get updates,
    // so the default acts as true.
    bool proven;
    Decision want;
    UpdateState wantState;
  };
  const Decision retry = decision(Action::Update, "ok", "", "1.5.0", kArtifact);
  const Decision not_new = decision(Action::Skip, "seq_not_new", "", "");
  const std::vector<Case> cases = {
      {"same seq, same release: tried again", with([](Manifest&) {}), stored, true, retry, stored},
      {"same seq, digest in other letter case", with([](Manifest& m) { m.Artifacts["linux/amd64"].SHA256 = "00Ff"; }),
       stored, true, decision(Action::Update, "ok", "", "1.5.0", Artifact{kArtifact.URL, "00Ff", kArtifact.Size, {}, {}}), stored},
      {"same seq, another version", with([](Manifest& m) { m.Channels["stable"].Version = "1.6.0"; }), stored, true,
       not_new, stored},
      {"same seq, another build", with([](Manifest& m) { m.Artifacts["linux/amd64"].SHA256 = "11ff"; }), stored, true,
       not_new, stored},
      {"same seq, share lowered to 0: no retry, still open",
       with([](Manifest& m) { m.Channels["stable"].RolloutPercent = 0; }), stored, true,
       decision(Action::Skip, "not_in_rollout", "", "1.5.0"), stored},
      {"same seq, expired: refused, still open", with([](Manifest& m) { m.Expires = "2000-01-01T00:00:00Z"; }),
       stored, true, decision(Action::Refuse, "stale_manifest", "stale_manifest", ""), stored},
      {"same seq, floor raised above it", with([](Manifest& m) { m.MinAgentVersion = "2.0"; }), stored, true,
       decision(Action::Refuse, "below_floor", "rollback_manifest", "1.5.0"),
       UpdateState{10, "1.5.0", "2.0", open}},
      {"same seq, the release closed", with([](Manifest&) {}), closed, true, not_new, closed},
      {"same seq, an open release of another seq", with([](Manifest&) {}),
       UpdateState{10, "1.5.0", "1.0", OpenRelease{9, "1.5.0", "00ff"}}, true, not_new,
       UpdateState{10, "1.5.0", "1.0", OpenRelease{9, "1.5.0", "00ff"}}},
      {"older seq: refused, still open", with([](Manifest& m) { m.Seq = 9; }), stored, true,
       decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), stored},
      {"newer seq not taken: the open release is closed, last_seq kept",
       with([](Manifest& m) {
         // Seq 11 supersedes the open release of seq 10 even though it is not taken: the release
         // is dropped, last_seq stays 10, and 11 is remembered as seen. If the old release stayed
         // open, a device could go on installing a build that a newer manifest has replaced.
         m.Seq = 11;
         m.Channels["stable"].RolloutPercent = 0;
       }),
       stored, true, decision(Action::Skip, "not_in_rollout", "", "1.5.0"), closed},
      {"newer seq refused: closed as well",
       with([](Manifest& m) {
         // Even a newer manifest that is refused for its version closes the older release.
         m.Seq = 11;
         m.Channels["stable"].Version = std::string(200, '2');
       }),
       stored, true, decision(Action::Refuse, "bad_version", "", ""), closed},
      {"newer seq taken: opens its own",
       with([](Manifest& m) {
         m.Seq = 11;
         m.Channels["stable"].Version = "1.6.0";
       }),
       stored, true, decision(Action::Update, "ok", "", "1.6.0", kArtifact),
       UpdateState{11, "1.6.0", "1.0", OpenRelease{11, "1.6.0", "00ff"}}},
      {"unproven build: skipped, but the release is opened as an update would",
       with([](Manifest& m) { m.Seq = 11; }), closed, false, decision(Action::Skip, "running_unproven", "", "1.5.0"),
       UpdateState{11, "1.5.0", "1.0", OpenRelease{11, "1.5.0", "00ff"}}},
      {"unproven build, open release: still open", with([](Manifest&) {}), stored, false,
       decision(Action::Skip, "running_unproven", "", "1.5.0"), stored},
      {"unproven build, not in rollout: the rollout's own reason", with([](Manifest& m) {
         // The rollout is checked before the running build, so a device outside the share opens no
         // release. Inside the share, an unproven build is skipped too, but last_seq rises to 11
         // and the release is opened; the same manifest can then be taken as a retry once the
         // build has proven itself.
         m.Seq = 11;
         m.Channels["stable"].RolloutPercent = 0;
       }),
       closed, false, decision(Action::Skip, "not_in_rollout", "", "1.5.0"), closed},
      {"unproven build, older seq: refused", with([](Manifest& m) { m.Seq = 3; }), closed, false,
       decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), closed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Manifest m = baseManifest();
    tc.manifest(m);
    auto [state, d] = Evaluate(m, tc.stored, kNow, "stable", "device-0001", kPlatform, tc.proven);
    EXPECT_EQ(ActionName(d.Action), ActionName(tc.want.Action));
    EXPECT_EQ(d.Reason, tc.want.Reason);
    EXPECT_EQ(d.Alarm, tc.want.Alarm);
    EXPECT_EQ(d.Version, tc.want.Version);
    EXPECT_EQ(d.Artifact, tc.want.Artifact);
    UpdateState want = tc.wantState;
    // The rule from the decision table again: a seq 11 that was not taken leaves last_seq at 10
    // and is expected as {11, ""}.
    if (m.Seq > want.LastSeq && !want.Seen) want.Seen = SeenManifest{m.Seq, ""};
    EXPECT_EQ(state, want);
    // Holds for skips and refusals as well as updates; a falling last_seq would make an older
    // manifest look new again.
    EXPECT_GE(state.LastSeq, tc.stored.LastSeq);
  }
}

// Halting is a re-signing of the same seq at 0 % with a later issued time; a replay of the earlier
// manifest of that seq (at 100 %) must not undo it. Each script feeds manifests in order to one
// device (device-0001: bucket 37 for 1.5.0) and carries the state from step to step.
TEST(Evaluate, SameSeqReplays) {
  struct Step {
    const char* name;
    int64_t seq;
    // Compared as an instant, not as text: 13:00 at +02:00 equals 11:00Z. Once a readable time is
    // remembered for a seq, an empty or unreadable one counts as a replay.
    const char* issued;
    int64_t percent;
    const char* want;  // "action reason", "alarm" appended for an alarm
  };
  const char* kT1 = "2024-05-01T10:00:00Z";
  const char* kT2 = "2024-05-01T11:00:00Z";
  const char* kT3 = "2024-05-01T11:30:00Z";
  const UpdateState prior{5, "1.4.0", ""};
  // Has an open release but no remembered manifest, so the first manifest of seq 10 sets the
  // issued time that later ones are held to.
  const UpdateState open10{10, "1.5.0", "", OpenRelease{10, "1.5.0", "00ff"}};
  const std::vector<std::tuple<const char*, UpdateState, std::vector<Step>>> scripts = {
      {"an open release: the halt holds against a replay of the 100 % manifest", prior,
       {
           {"offered", 10, kT1, 100, "update ok"},
           {"halted", 10, kT2, 0, "skip not_in_rollout"},
           {"the offer replayed", 10, kT1, 100, "refuse rollback_manifest alarm"},
           {"the offer replayed again", 10, kT1, 100, "refuse rollback_manifest alarm"},
           {"the halt again", 10, kT2, 0, "skip not_in_rollout"},
           {"raised again by the publisher", 10, kT3, 100, "update ok"},
           {"the halt replayed", 10, kT2, 0, "refuse rollback_manifest alarm"},
       }},
      {"a device that saw only the halt", prior,
       {
           {"halted", 10, kT2, 0, "skip not_in_rollout"},
           {"the earlier offer replayed", 10, kT1, 100, "refuse rollback_manifest alarm"},
           {"the same halt fetched again", 10, kT2, 0, "skip not_in_rollout"},
       }},
      {"a file from before the seen manifest was kept", open10,
       {
           {"halted", 10, kT2, 0, "skip not_in_rollout"},
           {"the offer replayed", 10, kT1, 100, "refuse rollback_manifest alarm"},
       }},
      {"the same instant in another offset is not older", prior,
       {
           {"offered", 10, kT2, 100, "update ok"},
           {"the same manifest, another offset", 10, "2024-05-01T13:00:00+02:00", 100, "update ok"},
       }},
      {"a fraction of a second later is newer", prior,
       {
           {"halted", 10, "2024-05-01T11:00:00.5Z", 0, "skip not_in_rollout"},
           {"issued half a second before", 10, kT2, 100, "refuse rollback_manifest alarm"},
       }},
      {"without an issued time once one was seen", prior,
       {
           {"halted", 10, kT2, 0, "skip not_in_rollout"},
           {"no issued", 10, "", 100, "refuse rollback_manifest alarm"},
           {"an unreadable issued", 10, "yesterday", 100, "refuse rollback_manifest alarm"},
       }},
      {"manifests without issued times keep the seq rules alone", prior,
       {
           {"offered", 10, "", 100, "update ok"},
           {"halted", 10, "", 0, "skip not_in_rollout"},
           {"the offer again", 10, "", 100, "update ok"},
       }},
      {"a newer seq starts afresh, an older one stays refused", prior,
       {
           {"halted", 10, kT3, 0, "skip not_in_rollout"},
           {"a newer seq issued earlier", 11, kT1, 100, "update ok"},
           {"the old seq, issued later", 10, "2024-05-01T12:00:00Z", 100, "refuse rollback_manifest alarm"},
       }},
      {"a seq between the last update and the highest seen is superseded", prior,
       {
           {"seq 12, outside its rollout", 12, kT3, 0, "skip not_in_rollout"},
           {"seq 11 replayed at 100 %", 11, kT1, 100, "refuse rollback_manifest alarm"},
           {"seq 12 replayed earlier", 12, kT2, 100, "refuse rollback_manifest alarm"},
       }},
      {"the highest seq holds without issued times too", prior,
       {
           {"seq 12 without issued", 12, "", 0, "skip not_in_rollout"},
           {"seq 11 replayed", 11, "", 100, "refuse rollback_manifest alarm"},
           {"seq 12 again", 12, "", 100, "update ok"},
       }},
  };
  for (const auto& [script, start, steps] : scripts) {
    SCOPED_TRACE(script);
    // A copy, because the scripts are const and the state has to move on with every step.
    UpdateState st = start;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Manifest m = baseManifest();
      m.Seq = step.seq;
      m.Issued = step.issued;
      m.Channels["stable"].RolloutPercent = step.percent;
      auto [next, d] = Evaluate(m, st, kNow, "stable", "device-0001", kPlatform);
      // Adds the word when there is an alarm, without its text; the tables above check which alarm
      // it is.
      std::string got = std::string(ActionName(d.Action)) + " " + d.Reason + (d.Alarm.empty() ? "" : " alarm");
      EXPECT_EQ(got, step.want);
      EXPECT_GE(next.LastSeq, st.LastSeq);
      if (d.Action == Action::Refuse) {
        // If a refused replay could change the remembered time or the open release, sending it
        // twice might succeed where once did not; the first script repeats the offer for that
        // reason.
        EXPECT_EQ(next, st) << "a refused replay changes nothing";
      }
      // The next step depends on what this one remembered, so the order of the steps is part of
      // each script.
      st = next;
    }
  }
}

// What is remembered of the newest manifest: its seq and issued text, only from readable times.
TEST(Evaluate, SeenManifestIsTheNewestAtTheHighestSeq) {
  auto at = [](int64_t seq, const char* issued) {
    Manifest m = baseManifest();
    m.Seq = seq;
    m.Issued = issued;
    return m;
  };
  const UpdateState prior{5, "1.4.0", ""};
  // Returns just the remembered manifest from the new state, whatever the decision was.
  auto seen = [](const Manifest& m, const UpdateState& st) {
    return Evaluate(m, st, kNow, "stable", "device-0001", kPlatform).first.Seen;
  };
  // Taken as an update, so last_seq is already 10, but the entry is still needed for its time:
  // without it an earlier manifest of seq 10 could not be recognised.
  EXPECT_EQ(seen(at(10, "2024-05-01T10:00:00Z"), prior), (SeenManifest{10, "2024-05-01T10:00:00Z"}));
  EXPECT_EQ(seen(at(10, ""), prior), std::nullopt) << "taken without a time: last_seq holds it";
  // One byte over the limit, and treated like a missing time: the update is taken and nothing is
  // remembered.
  EXPECT_EQ(seen(at(10, std::string(kMaxIssuedBytes + 1, '1').c_str()), prior), std::nullopt);
  Manifest halted = at(10, "");
  // At 0 percent the manifest is skipped and last_seq stays 5, so this entry is what records that
  // seq 10 was seen.
  halted.Channels["stable"].RolloutPercent = 0;
  EXPECT_EQ(seen(halted, prior), (SeenManifest{10, ""})) << "not taken: the seq is remembered without a time";
  UpdateState st = prior;
  // last_seq is still 5 here while the highest seq seen is 10, so the checks below exercise the
  // remembered entry and not last_seq.
  st.Seen = SeenManifest{10, "2024-05-01T10:00:00Z"};
  EXPECT_EQ(seen(at(10, "2024-05-01T10:00:00+00:00"), st), st.Seen) << "the same instant keeps the stored text";
  EXPECT_EQ(seen(at(10, "2024-05-01T10:00:01Z"), st), (SeenManifest{10, "2024-05-01T10:00:01Z"}));
  // Issued an hour before the stored time, but the higher seq decides and its own time replaces
  // the old one.
  EXPECT_EQ(seen(at(11, "2024-05-01T09:00:00Z"), st), (SeenManifest{11, "2024-05-01T09:00:00Z"}));
  EXPECT_EQ(seen(at(11, ""), st), std::nullopt) << "a newer seq taken without a time: last_seq holds it";
  // Seq 9 is above last_seq but below the highest seen, so its later issued time does not displace
  // the entry.
  EXPECT_EQ(seen(at(9, "2024-05-02T00:00:00Z"), st), st.Seen);
  // A stored time that does not read (a file edited by hand) is replaced, and refuses nothing.
  st.Seen = SeenManifest{10, "garbage"};
  EXPECT_EQ(seen(at(10, "2024-05-01T10:00:00Z"), st), (SeenManifest{10, "2024-05-01T10:00:00Z"}));
}

// The replay scripts spell out these words in their expected results, so a changed name breaks
// them too.
TEST(Evaluate, ActionNames) {
  EXPECT_EQ(ActionName(Action::Update), "update");
  EXPECT_EQ(ActionName(Action::Skip), "skip");
  EXPECT_EQ(ActionName(Action::Refuse), "refuse");
}

}  // namespace
}  // namespace tavrel
