// The manifest's decoding and authentication hook, and the update decision with its version,
// rollout and expiry rules.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/update/manifest.h"

namespace tavrel {
namespace {

std::string hex(const std::array<uint8_t, 32>& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

// ---- HMAC and buckets ----

TEST(Rollout, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* name;
    std::string key, data, mac;
  };
  const std::vector<Case> cases = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key "
       "needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto mac = HmacSha256(tc.key, tc.data);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex(*mac), tc.mac);
  }
}

TEST(Rollout, RingBucketReadsTheFirstEightBytesBigEndian) {
  struct Case {
    std::string device, version;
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
    EXPECT_EQ(RingBucket(tc.device, tc.version), tc.bucket);
  }
}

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

// ---- Versions ----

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
    SCOPED_TRACE(std::string("\"") + tc.a + "\" vs \"" + tc.b + "\"");
    EXPECT_EQ(compareVersion(tc.a, tc.b), tc.want);
    EXPECT_EQ(compareVersion(tc.b, tc.a), -tc.want);
  }
}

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

// ---- RFC 3339 ----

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

// ---- Manifest decoding ----

class FakeVerifier : public Verifier {
 public:
  explicit FakeVerifier(Error result = {}) : result_(std::move(result)) {}
  Error Verify(std::string_view raw) override {
    seen.emplace_back(raw);
    return result_;
  }
  std::vector<std::string> seen;

 private:
  Error result_;
};

TEST(Manifest, DecodesEveryFieldIgnoringUnknownKeys) {
  const std::string body = R"({
    "schema": 1, "SEQ": 42, "issued": "2024-05-01T00:00:00Z", "expires": "2024-05-08T00:00:00Z",
    "Min_Agent_Version": "1.2", "future": {"x": [1, 2.5, null]},
    "channels": {
      "stable": {"version": "1.4.0", "rollout_percent": 25, "notes": "x"},
      "Stable": {"VERSION": "9.9"},
      "beta": {"version": "1.5.0", "rollout_percent": 10},
      "beta": {"version": "1.6.0"},
      "gone": null
    },
    "artifacts": {
      "linux/amd64": {"url": "https://u.example/a", "sha256": "ABCD", "size": 123, "arch": "x"},
      "linux/arm64": null
    },
    "sig": "c2ln", "signing_keys_url": "https://u.example/keys"
  })";
  FakeVerifier v;
  auto m = ParseManifest(body, v);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(v.seen.size(), 1u);
  EXPECT_EQ(v.seen[0], body);

  Manifest want;
  want.Schema = 1;
  want.Seq = 42;
  want.Issued = "2024-05-01T00:00:00Z";
  want.Expires = "2024-05-08T00:00:00Z";
  want.MinAgentVersion = "1.2";
  want.Channels = {{"stable", {"1.4.0", 25}}, {"Stable", {"9.9", 0}}, {"beta", {"1.6.0", 0}}, {"gone", {}}};
  want.Artifacts = {{"linux/amd64", {"https://u.example/a", "ABCD", 123}}, {"linux/arm64", {}}};
  want.Sig = "c2ln";
  want.SigningKeysURL = "https://u.example/keys";
  EXPECT_EQ(*m, want);
}

TEST(Manifest, ParseErrorsTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"minimal", R"({"schema":1})", ""},
      {"nulls are zero", R"({"schema":1,"seq":null,"channels":null,"artifacts":null,"sig":null})", ""},
      {"no schema", R"({"seq":3})", "unsupported manifest schema 0"},
      {"literal null", "null", "unsupported manifest schema 0"},
      {"schema 2", R"({"schema":2})", "unsupported manifest schema 2"},
      {"negative schema", R"({"schema":-1})", "unsupported manifest schema -1"},
      {"schema as a string", R"({"schema":"1"})", "parse manifest: field schema: want an integer, got string"},
      {"schema with a fraction", R"({"schema":1.0})", "parse manifest: field schema: 1.0 is not a 64-bit integer"},
      {"seq with an exponent", R"({"schema":1,"seq":1e3})", "parse manifest: field seq: 1e3 is not a 64-bit integer"},
      {"seq out of range", R"({"schema":1,"seq":-9223372036854775809})",
       "parse manifest: field seq: -9223372036854775809 is not a 64-bit integer"},
      {"seq as a string", R"({"schema":1,"seq":"5"})", "parse manifest: field seq: want an integer, got string"},
      {"expires as a number", R"({"schema":1,"expires":5})",
       "parse manifest: field expires: want a string, got number"},
      {"channels as an array", R"({"schema":1,"channels":[]})",
       "parse manifest: field channels: want an object, got array"},
      {"channel as a string", R"({"schema":1,"channels":{"stable":"1.0"}})",
       "parse manifest: field channels[stable]: want an object, got string"},
      {"version as a number", R"({"schema":1,"channels":{"stable":{"version":1.4}}})",
       "parse manifest: field channels[stable]: field version: want a string, got number"},
      {"rollout with a fraction", R"({"schema":1,"channels":{"s":{"rollout_percent":12.5}}})",
       "parse manifest: field channels[s]: field rollout_percent: 12.5 is not a 64-bit integer"},
      {"size as a string", R"({"schema":1,"artifacts":{"linux/amd64":{"size":"12"}}})",
       "parse manifest: field artifacts[linux/amd64]: field size: want an integer, got string"},
      {"array at the top", "[]", "parse manifest: want a JSON object, got array"},
      {"trailing data", R"({"schema":1} x)",
       "parse manifest: parse error at line 1, column 14: syntax error while parsing value - invalid literal; "
       "last read: '1} x'; expected end of input"},
      {"trailing white space", "{\"schema\":1}\n\t \r\n", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeVerifier v;
    auto m = ParseManifest(tc.body, v);
    if (tc.error.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), tc.error);
    }
  }
}

TEST(Manifest, VerifierRefusalStopsBeforeDecoding) {
  const Error refusal = Error::New("signature does not match");
  FakeVerifier v(refusal);
  auto m = ParseManifest("not json at all", v);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "manifest verify: signature does not match");
  EXPECT_TRUE(Is(m.error(), refusal));
  ASSERT_EQ(v.seen.size(), 1u);
  EXPECT_EQ(v.seen[0], "not json at all");
}

// ---- Decision ----

constexpr int64_t kNowSec = 1714564800;  // 2024-05-01T12:00:00Z
constexpr int64_t kNow = kNowSec * kSecond;

Manifest baseManifest() {
  Manifest m;
  m.Schema = 1;
  m.Seq = 10;
  m.Expires = "2024-05-08T12:00:00Z";
  m.Channels = {{"stable", {"1.5.0", 100}}, {"beta", {"1.6.0", 100}}};
  m.Artifacts = {{"linux/amd64", {"https://u.example/agent", "00ff", 4096}}};
  return m;
}

const Artifact kArtifact{"https://u.example/agent", "00ff", 4096};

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
  std::function<void(Manifest&)> manifest;
  UpdateState stored;
  Decision want;
  UpdateState wantState;
  const char* channel = "stable";
  const char* platform = "linux/amd64";
  const char* device = "device-0001";
};

TEST(Evaluate, DecisionTable) {
  auto none = [](Manifest&) {};
  auto seq = [](int64_t s) { return [s](Manifest& m) { m.Seq = s; }; };
  auto expires = [](const char* e) { return [e](Manifest& m) { m.Expires = e; }; };
  auto channel = [](const char* v, int64_t pct) {
    return [v, pct](Manifest& m) { m.Channels["stable"] = Channel{v, pct}; };
  };
  const UpdateState fresh{};
  const UpdateState prior{5, "1.4.0", ""};
  const Decision ok = decision(Action::Update, "ok", "", "1.5.0", kArtifact);
  const UpdateState updated{10, "1.5.0", ""};

  const std::vector<EvalCase> cases = {
      {"update", none, prior, ok, updated},
      {"fresh state, seq 0", seq(0), fresh, decision(Action::Skip, "seq_not_new", "", ""), fresh},
      {"fresh state, negative seq", seq(-1), fresh,
       decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), fresh},
      {"older seq", seq(4), prior, decision(Action::Refuse, "rollback_manifest", "rollback_manifest", ""), prior},
      {"same seq wins over expiry and channel changes",
       [](Manifest& m) {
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
         m.MinAgentVersion = "1.5";
         m.Channels["stable"].Version = "2.1";
       },
       UpdateState{5, "1.4.0", "2.0"}, decision(Action::Update, "ok", "", "2.1", kArtifact),
       UpdateState{10, "2.1", "2.0"}},
      {"empty manifest minimum keeps the floor", none, UpdateState{5, "1.4.0", "1.0"}, ok,
       UpdateState{10, "1.5.0", "1.0"}},
      {"empty floor takes the manifest minimum", [](Manifest& m) { m.MinAgentVersion = "1.2"; }, prior, ok,
       UpdateState{10, "1.5.0", "1.2"}},
      {"same version spelled differently keeps the stored text",
       [](Manifest& m) { m.MinAgentVersion = "1.5.0"; }, UpdateState{5, "1.4.0", "1.5"}, ok,
       UpdateState{10, "1.5.0", "1.5"}},
      {"version equal to the floor", channel("1.2", 100), UpdateState{5, "1.4.0", "1.2.0"},
       decision(Action::Update, "ok", "", "1.2", kArtifact), UpdateState{10, "1.2", "1.2.0"}},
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
       decision(Action::Update, "ok", "", "1.5.0"), updated},
      {"the installed version again", none, UpdateState{5, "1.5.0", ""}, ok, updated},
  };
  for (const EvalCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Manifest m = baseManifest();
    tc.manifest(m);
    auto [state, d] = Evaluate(m, tc.stored, kNow, tc.channel, tc.device, tc.platform);
    EXPECT_EQ(ActionName(d.Action), ActionName(tc.want.Action));
    EXPECT_EQ(d.Reason, tc.want.Reason);
    EXPECT_EQ(d.Alarm, tc.want.Alarm);
    EXPECT_EQ(d.Version, tc.want.Version);
    EXPECT_EQ(d.Artifact, tc.want.Artifact);
    EXPECT_EQ(state, tc.wantState);
  }
}

TEST(Evaluate, SameManifestAfterAnUpdateIsNotNew) {
  const Manifest m = baseManifest();
  auto [first, d1] = Evaluate(m, UpdateState{}, kNow, "stable", "device-0001", kPlatform);
  ASSERT_EQ(d1.Action, Action::Update);
  auto [second, d2] = Evaluate(m, first, kNow + 60 * kSecond, "stable", "device-0001", kPlatform);
  EXPECT_EQ(d2.Action, Action::Skip);
  EXPECT_EQ(d2.Reason, "seq_not_new");
  EXPECT_EQ(second, first);
}

TEST(Evaluate, ActionNames) {
  EXPECT_EQ(ActionName(Action::Update), "update");
  EXPECT_EQ(ActionName(Action::Skip), "skip");
  EXPECT_EQ(ActionName(Action::Refuse), "refuse");
}

}  // namespace
}  // namespace tavrel
