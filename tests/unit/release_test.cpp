// release and rollout over a real publish tree, judged by the devices' own decision: what lands in
// the tree, which devices take a build at each step, and every refusal leaving the tree as it was.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/time.h"
#include "internal/crypto/digest.h"
#include "internal/publish/keys.h"
#include "internal/publish/preview.h"
#include "internal/publish/release.h"
#include "internal/publish/sign.h"
#include "internal/publish/tree.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"
#include "internal/update/trust.h"
#include "internal/update/zstdform.h"
#include "tests/unit/openssl_check.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kNow = 1748736000LL * kSec;  // 2025-06-01T00:00:00Z
constexpr int64_t kDay = 86400 * kSec;

std::string sha256(std::string_view s) {
  Sha256 h;
  h.update(s);
  return h.hexDigest();
}

// Verifies as a device does offline: by these keys only.
class KeysVerifier : public Verifier {
 public:
  explicit KeysVerifier(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}
  Error Verify(std::string_view raw) override {
    auto id = VerifyOffline(raw, keys_, std::nullopt, kNow);
    return id ? Error() : id.error();
  }

 private:
  std::vector<PublicKey> keys_;
};

// A device of the fleet: its identity and what its update state holds.
struct SimDevice {
  std::string id;
  UpdateState state;
  std::string running = "1.0";
};

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = dir_.path();
    tree_ = d_ + "/www";
    auto ci = Keygen(d_ + "/ci");
    auto other = Keygen(d_ + "/other");
    ASSERT_TRUE(ci.has_value() && other.has_value());
    ci_id_ = ci->substr(0, 16);
    other_id_ = other->substr(0, 16);
  }

  std::string agent(const std::string& version) {
    const std::string path = d_ + "/agent-" + version;
    if (!fs::exists(path)) {
      EXPECT_FALSE(WriteFileAtomic(path, "#!/bin/sh\n# build " + version + "\nexit 0\n", ".t.*"));
    }
    return path;
  }

  ReleaseOptions release(const std::string& version, const std::string& channel, int64_t percent) {
    ReleaseOptions o;
    o.Tree = tree_;
    o.AgentPath = agent(version);
    o.Version = version;
    o.Channel = channel;
    o.Percent = percent;
    o.KeyPaths = {d_ + "/ci.key"};
    o.BaseURL = "https://updates.test/";
    o.NowNanos = kNow;
    return o;
  }

  RolloutOptions rollout(std::optional<std::string> channel, std::optional<int64_t> percent) {
    RolloutOptions o;
    o.Tree = tree_;
    o.KeyPaths = {d_ + "/ci.key"};
    o.Channel = std::move(channel);
    o.Percent = percent;
    o.NowNanos = kNow + kDay;
    return o;
  }

  std::string manifestPath() const { return tree_ + "/v1/update/manifest.json"; }
  std::string manifestRaw() const { return ReadFile(manifestPath()).value_or(""); }
  Manifest manifest() const {
    auto m = DecodeManifest(manifestRaw());
    EXPECT_TRUE(m.has_value());
    return m.value_or(Manifest{});
  }

  // Every file below the tree with its content, for "nothing changed".
  std::vector<std::pair<std::string, std::string>> snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    if (!fs::exists(tree_)) return files;
    for (const auto& e : fs::recursive_directory_iterator(tree_))
      if (e.is_regular_file()) files.emplace_back(e.path().string(), ReadFile(e.path().string()).value_or("?"));
    std::sort(files.begin(), files.end());
    return files;
  }

  // The tree's manifest as a device accepts it: verified by the publisher's key, then decoded.
  Manifest served() {
    auto pub = LoadTrustAnchors(d_ + "/ci.pub");
    EXPECT_TRUE(pub.has_value());
    KeysVerifier v(*pub);
    auto m = ParseManifest(manifestRaw(), v);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(Manifest{});
  }

  // What the device decides on `m` now; its state advances as the checker saves it.
  static Decision check(SimDevice& dev, const Manifest& m, const std::string& channel, int64_t now) {
    auto [next, decision] = Evaluate(m, dev.state, now, channel, dev.id, kPlatform);
    dev.state = next;
    if (decision.Action == Action::Update) {
      // Installed: the checker closes the release once the switch is durable.
      dev.running = decision.Version;
      dev.state.Open.reset();
    }
    return decision;
  }

  TempDir dir_;
  std::string d_, tree_, ci_id_, other_id_;
};

TEST_F(ReleaseTest, ReleaseWritesATreeThatDevicesAndOpensslAccept) {
  ASSERT_FALSE(MkdirAll(tree_, 0755));
  ::umask(077);  // the tree is for a web server whatever the publisher's umask
  auto out = Release(release("1.2.0", "canary", 10));
  ::umask(022);
  ASSERT_TRUE(out.has_value()) << out.error().message();

  const std::string rel = "v1/update/artifacts/1.2.0/linux-amd64/tavrel-agent";
  const std::string build = *ReadFile(agent("1.2.0"));
  // Its zstd form beside it (a form of a build this small is larger than the build).
  const std::string zst = ReadFile(tree_ + "/" + rel + ".zst").value_or("");
  EXPECT_EQ(*out, fmt::format("released 1.2.0 on channel canary at 10%: seq 1, expires 2025-06-15T00:00:00Z "
                              "(re-sign with tavrelctl rollout before then)\n"
                              "  artifact https://updates.test/{} ({} bytes, sha256 {})\n"
                              "  zstd form https://updates.test/{}.zst ({} bytes, {:.2f}% of the build)\n"
                              "  signed by {}\n",
                              rel, build.size(), sha256(build), rel, zst.size(),
                              100.0 * static_cast<double>(zst.size()) / static_cast<double>(build.size()), ci_id_));
  std::string unpacked;
  ASSERT_EQ(RunCommand(fmt::format("zstd -dc '{}/{}.zst'", tree_, rel), &unpacked), 0);
  EXPECT_EQ(unpacked, build);
  Manifest want;
  want.Schema = 1;
  want.Seq = 1;
  want.Issued = "2025-06-01T00:00:00Z";
  want.Expires = "2025-06-15T00:00:00Z";
  want.Channels["canary"] = Channel{"1.2.0", 10};
  want.Artifacts["linux/amd64"] =
      Artifact{"https://updates.test/" + rel, sha256(build), static_cast<int64_t>(build.size()),
               ArtifactForm{"https://updates.test/" + rel + ".zst", sha256(zst), static_cast<int64_t>(zst.size())}, {}};
  Manifest got = manifest();
  want.Sig = got.Sig;
  EXPECT_EQ(got, want);
  EXPECT_EQ(snapshot(), (std::vector<std::pair<std::string, std::string>>{
                            {tree_ + "/" + rel, build}, {tree_ + "/" + rel + ".zst", zst},
                            {manifestPath(), manifestRaw()}}))
      << "exactly the build, its zstd form and the manifest, no temporary file";
  EXPECT_EQ(modeOf(tree_ + "/" + rel + ".zst"), 0644u);
  EXPECT_EQ(modeOf(manifestPath()), 0644u);
  EXPECT_EQ(modeOf(tree_ + "/" + rel), 0644u);
  EXPECT_EQ(modeOf(tree_ + "/v1/update/artifacts/1.2.0"), 0755u);
  EXPECT_FALSE(CheckDocument(manifestRaw(), kNow));
  EXPECT_EQ(OpensslVerify(d_, manifestPath(), d_ + "/ci.pub", ci_id_), "Signature Verified Successfully");
}

// A build far above the documents' size bound is published whole.
TEST_F(ReleaseTest, ABuildLargerThanAnyDocumentIsReleased) {
  ASSERT_FALSE(MkdirAll(tree_, 0755));
  const std::string build(6 << 20, 'x');
  ASSERT_FALSE(WriteFileAtomic(agent("3.0"), build, ".t.*"));
  auto out = Release(release("3.0", "stable", 100));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const Manifest m = manifest();
  const Artifact& a = m.Artifacts.at("linux/amd64");
  EXPECT_EQ(a.Size, static_cast<int64_t>(build.size()));
  EXPECT_EQ(a.SHA256, sha256(build));
  EXPECT_EQ(ReadFile(tree_ + "/v1/update/artifacts/3.0/linux-amd64/tavrel-agent", build.size()).value_or(""), build);
}

// The workflow the two commands exist for, judged by the devices' own decision: a release admits
// the first buckets, a raise with rollout admits more and never reinstalls a device that has the
// build, a lowered percentage admits nobody new, and the next release reaches everyone.
TEST_F(ReleaseTest, RaisingARolloutAdmitsNewDevicesAndNeverReinstalls) {
  std::vector<SimDevice> fleet;
  for (int i = 0; i < 200; ++i) fleet.push_back({fmt::format("device-{}", i), {}, "1.0"});

  ASSERT_TRUE(Release(release("1.2.0", "canary", 10)).has_value());
  const Manifest first = served();
  int updated = 0;
  for (SimDevice& dev : fleet) {
    SCOPED_TRACE(dev.id);
    const bool inside = RolloutBucket(dev.id, "1.2.0") < 10;
    Decision d = check(dev, first, "canary", kNow);
    EXPECT_EQ(d.Action, inside ? Action::Update : Action::Skip) << d.Reason;
    updated += inside;
  }
  ASSERT_GT(updated, 0) << "precondition: the first step admits someone";

  struct Step {
    int64_t percent;
    const char* note;
    bool admits;  // whether devices without the build are admitted at this step
  };
  for (const Step step : {Step{50, "raised", true}, Step{5, "lowered", false}, Step{50, "raised again", false},
                          Step{100, "full", true}}) {
    SCOPED_TRACE(step.note);
    auto out = Rollout(rollout("canary", step.percent));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const Manifest m = served();
    EXPECT_EQ(m.Seq, 1) << "a rollout keeps the seq";
    int admitted = 0;
    for (SimDevice& dev : fleet) {
      SCOPED_TRACE(dev.id);
      const bool had_it = dev.running == "1.2.0";
      Decision d = check(dev, m, "canary", kNow + kDay);
      if (had_it) {
        EXPECT_EQ(d.Reason, "seq_not_new") << "never installed twice";
      } else if (RolloutBucket(dev.id, "1.2.0") < step.percent) {
        EXPECT_EQ(d.Action, Action::Update);
        ++admitted;
      } else {
        EXPECT_EQ(d.Reason, "not_in_rollout");
      }
    }
    EXPECT_EQ(admitted > 0, step.admits) << admitted;
  }
  for (const SimDevice& dev : fleet) EXPECT_EQ(dev.running, "1.2.0") << dev.id;

  ASSERT_TRUE(Release(release("1.3.0", "canary", 100)).has_value());
  const Manifest next = served();
  EXPECT_EQ(next.Seq, 2);
  for (SimDevice& dev : fleet) {
    Decision d = check(dev, next, "canary", kNow + kDay);
    EXPECT_EQ(d.Action, Action::Update) << dev.id;
    EXPECT_EQ(d.Version, "1.3.0");
  }
}

TEST_F(ReleaseTest, RolloutOutputAndChannels) {
  ASSERT_TRUE(Release(release("1.2.0", "canary", 10)).has_value());
  auto raised = Rollout(rollout("canary", 30));
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(*raised, "channel canary: 1.2.0 at 30% (was 10%)\n  seq 1 kept, expires 2025-06-16T00:00:00Z (re-sign "
                     "before then)\n  signed by " + ci_id_ + "\n");
  auto lowered = Rollout(rollout("canary", 20));
  ASSERT_TRUE(lowered.has_value());
  EXPECT_TRUE(lowered->starts_with("channel canary: 1.2.0 at 20% (was 30%); devices not yet admitted wait, devices "
                                   "already on it keep it\n"))
      << *lowered;

  // The build goes out to one more channel at the same seq: its devices never acted on it.
  auto o = rollout("stable", 5);
  o.Version = "1.2.0";
  auto extended = Rollout(o);
  ASSERT_TRUE(extended.has_value()) << extended.error().message();
  EXPECT_TRUE(extended->starts_with("channel stable added: 1.2.0 at 5%\n")) << *extended;
  Manifest m = manifest();
  EXPECT_EQ(m.Seq, 1);
  EXPECT_EQ(m.Channels, (std::map<std::string, Channel, std::less<>>{{"canary", {"1.2.0", 20}}, {"stable", {"1.2.0", 5}}}));
  // Three re-signings of the seq within one second: each is issued one second after the one before.
  EXPECT_EQ(m.Issued, "2025-06-02T00:00:02Z");
  EXPECT_EQ(m.Expires, "2025-06-16T00:00:00Z");

  // Without a channel: a fresh expiry only; the lifetime is the publisher's.
  auto refresh = rollout(std::nullopt, std::nullopt);
  refresh.NowNanos = kNow + 10 * kDay;
  refresh.LifetimeNanos = 36 * 3600 * kSec;
  ASSERT_TRUE(Rollout(refresh).has_value());
  Manifest refreshed = manifest();
  EXPECT_EQ(refreshed.Expires, "2025-06-12T12:00:00Z");
  refreshed.Issued = m.Issued;
  refreshed.Expires = m.Expires;
  refreshed.Sig = m.Sig;
  EXPECT_EQ(refreshed, m);
  EXPECT_EQ(OpensslVerify(d_, manifestPath(), d_ + "/ci.pub", ci_id_), "Signature Verified Successfully");

  // A new release must say what becomes of the other channel.
  auto next = release("1.3.0", "canary", 1);
  next.DropChannels = {"stable"};
  auto out = Release(next);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_NE(out->find("  dropped channel stable (it offered 1.2.0; its devices keep what they run)\n"),
            std::string::npos)
      << *out;
  EXPECT_EQ(manifest().Channels, (std::map<std::string, Channel, std::less<>>{{"canary", {"1.3.0", 1}}}));
  EXPECT_EQ(manifest().Seq, 2);
  // The earlier build stays where devices may still be fetching it.
  EXPECT_TRUE(fs::exists(tree_ + "/v1/update/artifacts/1.2.0/linux-amd64/tavrel-agent"));
}

// A device takes only the newest manifest of its seq, by issued time: every re-signing is issued
// strictly later than the tree's manifest, however the publisher's clock stands, so that a halt
// cannot be undone by replaying the manifest before it.
TEST_F(ReleaseTest, RolloutIsIssuedAfterTheTreesManifestAndHaltsHold) {
  ASSERT_TRUE(Release(release("1.2.0", "stable", 100)).has_value());
  std::vector<std::string> published = {manifestRaw()};
  struct Step {
    const char* name;
    int64_t now;
    int64_t percent;
    const char* issued;
  };
  const Step steps[] = {
      {"halted in the same second as the release", kNow, 0, "2025-06-01T00:00:01Z"},
      {"raised with the clock stepped back an hour", kNow - 3600 * kSec, 50, "2025-06-01T00:00:02Z"},
      {"halted again a day later", kNow + kDay, 0, "2025-06-02T00:00:00Z"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto o = rollout("stable", step.percent);
    o.NowNanos = step.now;
    auto out = Rollout(o);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(manifest().Issued, step.issued);
    const bool bumped = step.now / kSec != ParseRFC3339(step.issued)->Sec;
    EXPECT_EQ(out->find("one second after the tree's manifest") != std::string::npos, bumped) << *out;
    published.push_back(manifestRaw());
  }
  // A device that saw the last halt refuses every earlier manifest of the seq.
  auto last = DecodeManifest(published.back());
  ASSERT_TRUE(last.has_value());
  auto [seen, halted] = Evaluate(*last, UpdateState{}, kNow + kDay, "stable", "device-1", kPlatform);
  EXPECT_EQ(halted.Reason, "not_in_rollout");
  for (size_t i = 0; i + 1 < published.size(); ++i) {
    SCOPED_TRACE(i);
    auto m = DecodeManifest(published[i]);
    ASSERT_TRUE(m.has_value());
    auto [after, d] = Evaluate(*m, seen, kNow + kDay, "stable", "device-1", kPlatform);
    EXPECT_EQ(d.Reason, "rollback_manifest");
    EXPECT_EQ(d.Alarm, "rollback_manifest");
    EXPECT_EQ(after, seen);
  }
}

// report_url is given, carried over, changed and removed; what devices would fetch is checked
// before it is signed.
TEST_F(ReleaseTest, ReportURLIsCarriedChangedAndRemoved) {
  auto first = release("1.2.0", "stable", 10);
  first.ReportURL = "https://updates.test/report";
  auto released = Release(first);
  ASSERT_TRUE(released.has_value()) << released.error().message();
  EXPECT_NE(released->find("\n  devices report to https://updates.test/report\n"), std::string::npos) << *released;
  EXPECT_EQ(manifest().ReportURL, "https://updates.test/report");
  EXPECT_NE(manifestRaw().find(R"("report_url":"https://updates.test/report")"), std::string::npos);

  ASSERT_TRUE(Rollout(rollout("stable", 20)).has_value());
  EXPECT_EQ(manifest().ReportURL, "https://updates.test/report");
  ASSERT_TRUE(Release(release("1.3.0", "stable", 10)).has_value());
  EXPECT_EQ(manifest().ReportURL, "https://updates.test/report") << "a release keeps the tree's";

  auto moved = rollout(std::nullopt, std::nullopt);
  moved.ReportURL = "https://feedback.test/r?fleet=eu";
  auto out = Rollout(moved);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->starts_with("re-signed; devices report to https://feedback.test/r?fleet=eu\n")) << *out;
  EXPECT_EQ(manifest().ReportURL, "https://feedback.test/r?fleet=eu");

  auto bad = rollout(std::nullopt, std::nullopt);
  bad.ReportURL = "https://feedback.test/r#frag";
  const std::string before = manifestRaw();
  auto refused = Rollout(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"(the new manifest: field report_url: "https://feedback.test/r#frag" has a )"
                                       R"(fragment (devices append their query to the URL))");
  EXPECT_EQ(manifestRaw(), before);

  auto off = rollout(std::nullopt, std::nullopt);
  off.ReportURL = "";
  out = Rollout(off);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->starts_with("re-signed; report_url removed (devices stop reporting)\n")) << *out;
  EXPECT_EQ(manifest().ReportURL, "");
  EXPECT_EQ(manifestRaw().find("report_url"), std::string::npos);
  auto again = release("1.4.0", "stable", 10);
  ASSERT_TRUE(Release(again).has_value());
  EXPECT_EQ(manifest().ReportURL, "");
}

TEST_F(ReleaseTest, CarriesFloorSigningKeysURLAndSeq) {
  auto first = release("1.2.0", "stable", 100);
  first.MinAgentVersion = "1.1";
  first.Seq = 40;
  ASSERT_TRUE(Release(first).has_value());
  EXPECT_EQ(manifest().Seq, 40);

  // A signing-keys document appears in the tree: the next release names it below the base URL.
  KeysOptions k;
  k.Tree = tree_;
  k.AnchorPaths = {d_ + "/other.key"};
  k.PublicKeyPaths = {d_ + "/ci.pub"};
  k.NowNanos = kNow;
  ASSERT_TRUE(Keys(k).has_value());
  ASSERT_TRUE(Release(release("1.3.0", "stable", 100)).has_value());
  Manifest m = manifest();
  EXPECT_EQ(m.Seq, 41);
  EXPECT_EQ(m.MinAgentVersion, "1.1");
  EXPECT_EQ(m.SigningKeysURL, "https://updates.test/v1/update/signing-keys.json");

  auto raised_floor = release("1.4.0", "stable", 100);
  raised_floor.MinAgentVersion = "1.4";
  raised_floor.SigningKeysURL = "https://keys.test/signing-keys.json";
  ASSERT_TRUE(Release(raised_floor).has_value());
  EXPECT_EQ(manifest().MinAgentVersion, "1.4");
  EXPECT_EQ(manifest().SigningKeysURL, "https://keys.test/signing-keys.json");
}

struct Refusal {
  const char* name;
  std::function<void(ReleaseOptions&)> change;
  std::string error;  // with TREE standing for the tree's path
};

// Each refusal leaves the tree exactly as it was: no build without its manifest, no half-step.
TEST_F(ReleaseTest, ReleaseRefusalsLeaveTheTreeAlone) {
  auto first = release("1.2.0", "canary", 10);
  first.MinAgentVersion = "1.0";
  ASSERT_TRUE(Release(first).has_value());
  ASSERT_TRUE(Rollout(rollout("stable", 5)).has_value());
  const std::string tree = tree_;
  const std::string occupied = tree + "/v1/update/artifacts/1.5/linux-amd64/tavrel-agent";
  ASSERT_FALSE(PublishFile(occupied, "some other build"));
  ASSERT_FALSE(MkdirAll(tree + "/v1/update/artifacts/1.6/linux-amd64/tavrel-agent", 0755));

  const std::vector<Refusal> cases = {
      {"path in the version", [](ReleaseOptions& o) { o.Version = "../../etc"; },
       R"(version "../../etc": must start with a digit)"},
      {"slash in the version", [](ReleaseOptions& o) { o.Version = "1.3/x"; },
       R"(version "1.3/x": only digits, letters and . - + _ are allowed)"},
      {"empty dotted part", [](ReleaseOptions& o) { o.Version = "1..3"; }, R"(version "1..3": empty dotted part)"},
      {"percent above 100", [](ReleaseOptions& o) { o.Percent = 101; }, "percent 101: want 0 to 100"},
      {"relative base URL", [](ReleaseOptions& o) { o.BaseURL = "/updates"; },
       R"(base URL "/updates": want an absolute http or https URL (devices fetch artifacts by it as it is))"},
      {"credentials in the base URL", [](ReleaseOptions& o) { o.BaseURL = "https://me:secret@updates.test"; },
       R"(base URL "https://me:xxxxx@updates.test": must not hold credentials (the manifest is public))"},
      {"same version again", [](ReleaseOptions& o) { o.Version = "1.2.0"; },
       "version 1.2.0 is already published (channel canary offers 1.2.0, seq 1): change its rollout with tavrelctl "
       "rollout, which keeps the seq; a new seq would make every device that installed it install it again"},
      {"same version spelt otherwise", [](ReleaseOptions& o) { o.Version = "1.2"; },
       "version 1.2 is already published (channel canary offers 1.2.0, seq 1): change its rollout with tavrelctl "
       "rollout, which keeps the seq; a new seq would make every device that installed it install it again"},
      {"another channel left offering the old version", [](ReleaseOptions&) {},
       "channel stable offers 1.2.0: a manifest holds one build per platform, so it cannot keep offering 1.2.0 "
       "beside 1.3 (its devices would install the 1.3 build as 1.2.0); leave it out with --drop-channel stable (its "
       "devices keep what they run), or serve it from a tree of its own"},
      {"dropping a channel that is not there", [](ReleaseOptions& o) { o.DropChannels = {"stable", "beta"}; },
       "--drop-channel beta: the tree's manifest has no such channel"},
      {"seq not above", [](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.Seq = 1; },
       "seq 1: must be above the tree's seq 1 (and 1 or more)"},
      {"below the floor", [](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.MinAgentVersion = "1.4"; },
       "version 1.3 is below min_agent_version 1.4: every device would refuse it"},
      {"below the carried floor", [](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.Version = "0.9"; },
       "version 0.9 is below min_agent_version 1.0: every device would refuse it"},
      {"no such build", [&](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.AgentPath = d_ + "/missing"; },
       "read agent: open " + d_ + "/missing: No such file or directory"},
      {"a delta base that cannot be read",
       [&](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.DeltaFrom = {agent("1.2.0"), d_ + "/missing"}; },
       "read delta base " + d_ + "/missing: open " + d_ + "/missing: No such file or directory"},
      {"a published build is never replaced", [](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.Version = "1.5"; },
       occupied + " exists with other content: a published build is never replaced; release it under a new version"},
      {"the build cannot land", [](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.Version = "1.6"; },
       "read " + tree + "/v1/update/artifacts/1.6/linux-amd64/tavrel-agent: Is a directory"},
      {"signed by a key the tree does not know",
       [&](ReleaseOptions& o) { o.DropChannels = {"stable"}; o.KeyPaths = {d_ + "/other.key"}; },
       tree + "/v1/update/manifest.json: no trusted signature: key " + ci_id_ +
           " is not trusted (a document is built on only when it verifies; give the public key that signed it with "
           "--trust)"},
  };
  const auto before = snapshot();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseOptions o = release("1.3", "canary", 50);
    c.change(o);
    auto out = Release(o);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(snapshot(), before);
  }

  // A tampered manifest in the tree is never built on.
  std::string tampered = manifestRaw();
  tampered.replace(tampered.find("\"seq\":1"), 7, "\"seq\":9");
  ASSERT_FALSE(PublishFile(manifestPath(), tampered));
  auto o = release("1.3", "canary", 50);
  o.DropChannels = {"stable"};
  auto out = Release(o);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), manifestPath() + ": bad signature by key " + ci_id_ +
                                       " (a document is built on only when it verifies; give the public key that "
                                       "signed it with --trust)");
  auto ro = Rollout(rollout("canary", 50));
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().message(), out.error().message());
  EXPECT_EQ(manifestRaw(), tampered);
}

TEST_F(ReleaseTest, RolloutRefusals) {
  auto none = Rollout(rollout("canary", 50));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "no manifest at " + manifestPath() + ": publish a version with tavrelctl release first");

  ASSERT_TRUE(Release(release("1.2.0", "canary", 10)).has_value());
  const std::string before = manifestRaw();
  struct Case {
    const char* name;
    RolloutOptions opts;
    std::string error;
  };
  auto with = [&](std::function<void(RolloutOptions&)> f) {
    RolloutOptions o = rollout("canary", 50);
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"channel without percent", with([](RolloutOptions& o) { o.Percent.reset(); }),
       "--channel and --percent go together (neither: only re-sign with a fresh expires)"},
      {"negative percent", with([](RolloutOptions& o) { o.Percent = -1; }), "percent -1: want 0 to 100"},
      {"a new version", with([](RolloutOptions& o) { o.Version = "1.3.0"; }),
       "channel canary offers 1.2.0, not 1.3.0: a new version goes through tavrelctl release"},
      {"a new version on a new channel", with([](RolloutOptions& o) { o.Channel = "stable"; o.Version = "1.3.0"; }),
       "the manifest offers 1.2.0, not 1.3.0: a new version goes through tavrelctl release"},
      {"another publisher's key", with([&](RolloutOptions& o) { o.KeyPaths = {d_ + "/other.key"}; }),
       manifestPath() + ": no trusted signature: key " + ci_id_ +
           " is not trusted (a document is built on only when it verifies; give the public key that signed it with "
           "--trust)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Rollout(c.opts);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(manifestRaw(), before);
  }

  // Handing over to another key: the old one vouches for the tree, the new one signs.
  auto handover = with([&](RolloutOptions& o) {
    o.KeyPaths = {d_ + "/other.key"};
    o.TrustPaths = {d_ + "/ci.pub"};
  });
  ASSERT_TRUE(Rollout(handover).has_value());
  EXPECT_EQ(OpensslVerify(d_, manifestPath(), d_ + "/other.pub", other_id_), "Signature Verified Successfully");

  // A hand-made manifest that devices would mishandle is not re-signed as it is.
  const std::string hand = R"({"schema":1,"seq":3,"expires":"2025-07-01T00:00:00Z",)"
                           R"("channels":{"canary":{"version":"1.2.0","rollout_percent":10}},)"
                           R"("artifacts":{"linux/amd64":{"url":"/agent","sha256":")" +
                           std::string(64, '0') + R"(","size":1}}})";
  ASSERT_FALSE(WriteFileAtomic(d_ + "/hand.json", hand, ".t.*"));
  auto hand_signed = Sign(d_ + "/ci.key", d_ + "/hand.json", false, true, kNow);
  ASSERT_TRUE(hand_signed.has_value());
  ASSERT_FALSE(PublishFile(manifestPath(), *hand_signed));
  auto out = Rollout(rollout("canary", 50));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), R"(the new manifest: field artifacts["linux/amd64"].url: "/agent" is not an )"
                                   R"(absolute http or https URL (devices fetch it as it is))");
}

// A manifest that devices would refuse for its signing keys is not published; with
// --allow-undelegated-key it is, and then the devices' own verification (anchor root, the document
// that the manifest's signing_keys_url names) refuses it too, so the two agree case by case.
TEST_F(ReleaseTest, ManifestsThatDevicesRefuseForTheirKeysAreNotPublished) {
  ASSERT_TRUE(Keygen(d_ + "/root").has_value());
  const std::string keys_path = tree_ + "/v1/update/signing-keys.json";
  auto delegate = [&](std::vector<std::string> pubs, int64_t lifetime) {
    KeysOptions k;
    k.Tree = tree_;
    k.AnchorPaths = {d_ + "/root.key"};
    for (const std::string& p : pubs) k.PublicKeyPaths.push_back(d_ + "/" + p + ".pub");
    k.TrustPaths = {d_ + "/root.pub"};
    k.LifetimeNanos = lifetime;
    k.NowNanos = kNow;
    auto out = Keys(k);
    ASSERT_TRUE(out.has_value()) << out.error().message();
  };
  // As a device with the anchor root pinned decides on the tree's manifest.
  auto deviceTakes = [&](int64_t now) -> Error {
    auto anchors = LoadTrustAnchors(d_ + "/root.pub");
    if (!anchors) return anchors.error();
    const std::string url = manifest().SigningKeysURL;
    std::optional<std::string> doc;
    if (!url.empty()) doc = ReadFile(keys_path).value_or("");
    auto id = VerifyOffline(manifestRaw(), *anchors, doc, now);
    return id ? Error() : id.error();
  };
  const std::string not_delegated = "key " + ci_id_ + " is not delegated by signing-keys document version 2 (" +
                                    keys_path + "): devices would refuse this manifest; sign with a key it delegates "
                                    "(tavrelctl keys adds one), or pass --allow-undelegated-key for a rotation step";

  struct Case {
    const char* name;
    std::function<void()> arrange;                      // after the first release, signed by ci
    std::function<void(ReleaseOptions&)> change;         // of the release of 1.3
    std::string error;                                   // empty: published
    std::string note;                                    // a line the summary carries
    int64_t now = kNow;
  };
  const std::vector<Case> cases = {
      {"the document no longer delegates the key", [&] { delegate({"other"}, 0); }, [](ReleaseOptions&) {},
       not_delegated, ""},
      {"the anchor that signed the document", [&] { delegate({"other"}, 0); },
       [&](ReleaseOptions& o) { o.KeyPaths = {d_ + "/root.key"}; }, "", ""},
      {"a delegated key beside one that is not", [&] { delegate({"other"}, 0); },
       [&](ReleaseOptions& o) { o.KeyPaths = {d_ + "/ci.key", d_ + "/other.key"}; }, "",
       "  key " + ci_id_ + " is not delegated by signing-keys document version 2 (" + keys_path +
           ") (devices go by another signature)\n"},
      {"the delegating document expired", [&] { delegate({"ci"}, kDay); }, [](ReleaseOptions&) {},
       "signing-keys document version 2 (" + keys_path + "), which delegates key " + ci_id_ +
           ", expired at 2025-06-02T00:00:00Z: devices would refuse this manifest; renew it with tavrelctl keys, or "
           "pass --allow-undelegated-key for a rotation step",
       "", kNow + 2 * kDay},
      {"the manifest names no signing-keys document", [&] { delegate({"ci"}, 0); },
       [](ReleaseOptions& o) { o.SigningKeysURL = ""; },
       "key " + ci_id_ + " is delegated by signing-keys document version 2 (" + keys_path +
           "), but the manifest names no signing_keys_url, so devices never fetch it: devices would refuse this "
           "manifest; publish the next version with tavrelctl release, which names it, or pass "
           "--allow-undelegated-key for a rotation step",
       ""},
      {"the document cannot be read", [&] { ASSERT_FALSE(PublishFile(keys_path, "{\"version\":")); },
       [](ReleaseOptions&) {},
       "signing-keys document " + keys_path + ": " +
           ReadSignedDocument("{\"version\":").error().message() +
           ": devices would refuse this manifest; rewrite it with tavrelctl keys, or pass --allow-undelegated-key "
           "for a rotation step",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_);
    delegate({"ci"}, 0);
    ASSERT_TRUE(Release(release("1.2.0", "canary", 10)).has_value());
    c.arrange();
    auto o = release("1.3", "canary", 50);
    o.NowNanos = c.now;
    o.TrustPaths = {d_ + "/ci.pub"};
    c.change(o);
    const auto before = snapshot();
    auto out = Release(o);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_TRUE(c.note.empty() || out->ends_with(c.note)) << *out;
      EXPECT_FALSE(deviceTakes(c.now)) << "devices take what is published";
      continue;
    }
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(snapshot(), before) << "nothing is written";
    // The same refusal by rollout, which re-signs the manifest already out (and keeps its
    // signing_keys_url, which names the document).
    if (!o.SigningKeysURL) {
      RolloutOptions r = rollout("canary", 20);
      r.NowNanos = c.now;
      r.KeyPaths = o.KeyPaths;
      r.TrustPaths = o.TrustPaths;
      auto ro = Rollout(r);
      ASSERT_FALSE(ro.has_value()) << *ro;
      EXPECT_EQ(ro.error().message(), c.error);
      EXPECT_EQ(snapshot(), before);
    }

    // For a rotation step the operator may publish it anyway; the devices then refuse it.
    o.AllowUndelegatedKey = true;
    auto forced = Release(o);
    ASSERT_TRUE(forced.has_value()) << forced.error().message();
    EXPECT_NE(forced->find("published anyway (--allow-undelegated-key)"), std::string::npos) << *forced;
    EXPECT_TRUE(deviceTakes(c.now)) << "devices refuse it";
  }

  // Without any signing-keys document nothing is delegated: keys are taken for anchors.
  fs::remove_all(tree_);
  ASSERT_TRUE(Release(release("1.2.0", "canary", 10)).has_value());
  EXPECT_EQ(manifest().SigningKeysURL, "");
}

}  // namespace
}  // namespace tavrel::publish

namespace tavrel::publish {
namespace {

// An access log in which `reverted` of `installed` devices (numbered from `first`) reverted
// `version` and the rest committed it.
std::string healthLog(const std::string& version, int installed, int reverted, int first = 1) {
  std::string log;
  for (int i = 0; i < installed; ++i) {
    const auto report = [&](const char* event, const char* reason) {
      return fmt::format("192.0.2.9 - - [01/Jun/2025:12:00:00 +0000] \"GET /report?device={:016x}&event={}&version={}"
                         "&seq=1&running=1.0&reason={}&t=1 HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n",
                         first + i, event, version, reason);
    };
    log += report("installed", "");
    log += i < reverted ? report("reverted", "exit_status") : report("committed", "");
  }
  return log;
}

TEST_F(ReleaseTest, HealthGateHoldsRaisesAndNeverALowering) {
  ASSERT_TRUE(Release(release("2.1", "stable", 5)).has_value());
  const std::string sick = d_ + "/sick.log", well = d_ + "/well.log";
  ASSERT_FALSE(WriteFileAtomic(sick, healthLog("2.1", 3, 1, 1000), ".t.*"));
  ASSERT_FALSE(WriteFileAtomic(well, healthLog("2.1", 40, 2), ".t.*"));  // 5 %: not more than allowed
  auto gated = [&](const std::string& channel, int64_t percent, std::vector<std::string> logs, double max = 5,
                   int64_t min_committed = 0) {
    RolloutOptions o = rollout(channel, percent);
    HealthGate g;
    g.Logs = std::move(logs);
    g.MaxRevertedPercent = max;
    g.MinCommitted = min_committed;
    o.Health = g;
    return o;
  };
  struct Case {
    const char* name;
    RolloutOptions opts;
    std::string error;
  };
  std::vector<Case> refused = {
      {"a third reverted", gated("stable", 100, {sick}),
       "health gate: 2.1 reverted on 1 of 3 devices that installed it (33.3%), 2 committed: more than the allowed "
       "5.0% reverted; channel stable stays at 5% (lowering, and halting with --percent 0, is never held back)"},
      {"one sick log among healthy ones", gated("stable", 6, {well, sick}),
       "health gate: 2.1 reverted on 3 of 43 devices that installed it (7.0%), 40 committed: more than the allowed "
       "5.0% reverted; channel stable stays at 5% (lowering, and halting with --percent 0, is never held back)"},
      {"too few committed", gated("stable", 50, {well}, 5, 39),
       "health gate: 2.1 reverted on 2 of 40 devices that installed it (5.0%), 38 committed: fewer than the 39 "
       "committed that --min-committed asks for; channel stable stays at 5% (lowering, and halting with --percent 0, "
       "is never held back)"},
      {"a channel added is a raise", gated("beta", 1, {sick}),
       "health gate: 2.1 reverted on 1 of 3 devices that installed it (33.3%), 2 committed: more than the allowed "
       "5.0% reverted; channel beta stays at 0% (lowering, and halting with --percent 0, is never held back)"},
      {"an unreadable log holds a raise", gated("stable", 10, {d_ + "/missing.log"}),
       "--health: open " + d_ + "/missing.log: No such file or directory; channel stable stays at 5% (lowering, and "
       "halting with --percent 0, is never held back)"},
      {"a re-sign has no share to judge", gated("stable", 5, {sick}),
       "--health judges a raise of --percent: give the new share with --percent (without it, rollout only re-signs, "
       "and a re-sign is never held back)"},
  };
  refused.back().opts.Channel.reset();
  refused.back().opts.Percent.reset();
  const auto before = snapshot();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto out = Rollout(c.opts);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(snapshot(), before) << "nothing written";
  }

  auto raised = Rollout(gated("stable", 25, {well}));
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_TRUE(raised->starts_with("channel stable: 2.1 at 25% (was 5%)\n  health: 2.1 reverted on 2 of 40 devices "
                                  "that installed it (5.0%), 38 committed (allowed: 5.0% reverted, 0 committed at "
                                  "least)\n"))
      << *raised;
  // Lowering and halting pass whatever the logs say, even when they cannot be read.
  for (int64_t percent : {25, 10, 0}) {
    SCOPED_TRACE(percent);
    auto lowered = Rollout(gated("stable", percent, {sick, d_ + "/missing.log"}));
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    EXPECT_NE(lowered->find("\n  health: not judged (not a raise; lowering and halting are never held back)\n"),
              std::string::npos)
        << *lowered;
    EXPECT_EQ(manifest().Channels.at("stable").RolloutPercent, percent);
    EXPECT_EQ(manifest().Seq, 1) << "halting keeps the seq";
  }
}

TEST_F(ReleaseTest, DryRunsWriteNothingAndShowWhatWouldBeWritten) {
  ASSERT_TRUE(Release(release("2.0", "stable", 100)).has_value());
  const auto before = snapshot();

  std::string would;
  auto o = release("2.1", "stable", 5);
  o.DryRun = &would;
  auto dry = Release(o);
  ASSERT_TRUE(dry.has_value()) << dry.error().message();
  EXPECT_EQ(snapshot(), before);
  const std::string artifact = tree_ + "/v1/update/artifacts/2.1/linux-amd64/tavrel-agent";
  const std::string size = std::to_string(fs::file_size(agent("2.1")));
  const std::string zst_size = std::to_string(ZstdCompress(ReadFile(agent("2.1")).value_or("")).value_or("").size());
  EXPECT_TRUE(dry->starts_with(
      "dry run: nothing written; " + manifestPath() + " would change:\n  seq: 1 -> 2\n  channels.stable: 2.0 at "
      "100% -> 2.1 at 5%\n  artifacts.linux/amd64: https://updates.test/v1/update/artifacts/2.0/linux-amd64/"
      "tavrel-agent -> https://updates.test/v1/update/artifacts/2.1/linux-amd64/tavrel-agent (" + size +
      " bytes, sha256 " + sha256(ReadFile(agent("2.1")).value_or("")) + ")\n  and " + artifact +
      " would be written (" + size + " bytes)\n  and " + artifact + ".zst would be written (" + zst_size +
      " bytes)\nwould release 2.1 on channel stable at 5%: seq 2"))
      << *dry;
  EXPECT_FALSE(CheckDocument(would, kNow)) << "the manifest passes the checks of what may be signed";
  // The same options for real write exactly the manifest shown (Ed25519 signatures are deterministic).
  o.DryRun = nullptr;
  ASSERT_TRUE(Release(o).has_value());
  EXPECT_EQ(manifestRaw(), would);

  const auto released = snapshot();
  std::string would_roll;
  auto r = rollout("stable", 50);
  r.DryRun = &would_roll;
  auto dry_roll = Rollout(r);
  ASSERT_TRUE(dry_roll.has_value()) << dry_roll.error().message();
  EXPECT_EQ(snapshot(), released);
  EXPECT_TRUE(dry_roll->starts_with("dry run: nothing written; " + manifestPath() +
                                    " would change:\n  channels.stable: 2.1 at 5% -> 2.1 at 50%\n  expires: "
                                    "2025-06-15T00:00:00Z -> 2025-06-16T00:00:00Z\nchannel stable: 2.1 at 50% (was "
                                    "5%)\n"))
      << *dry_roll;
  r.DryRun = nullptr;
  ASSERT_TRUE(Rollout(r).has_value());
  EXPECT_EQ(manifestRaw(), would_roll);
  // A dry run refuses what the real run refuses.
  auto same = release("2.1", "stable", 5);
  same.DryRun = &would;
  EXPECT_FALSE(Release(same).has_value());
}

TEST_F(ReleaseTest, PercentAloneNamesTheOnlyChannel) {
  ASSERT_TRUE(Release(release("2.1", "stable", 5)).has_value());
  auto raised = Rollout(rollout(std::nullopt, 20));
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_TRUE(raised->starts_with("channel stable: 2.1 at 20% (was 5%)\n")) << *raised;
  EXPECT_EQ(manifest().Channels.at("stable").RolloutPercent, 20);
  ASSERT_TRUE(Rollout(rollout("beta", 10)).has_value());
  const std::string before = manifestRaw();
  auto ambiguous = Rollout(rollout(std::nullopt, 0));
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().message(), "--percent: name the channel with --channel (the manifest has beta, stable)");
  EXPECT_EQ(manifestRaw(), before);
}

TEST_F(ReleaseTest, TreeOfferForPreviews) {
  auto none = ReadTreeOffer(tree_, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "open " + manifestPath() + ": No such file or directory");
  ASSERT_TRUE(Release(release("2.1", "stable", 5)).has_value());
  ASSERT_TRUE(Rollout(rollout("beta", 30)).has_value());
  struct Case {
    std::optional<std::string> channel;
    std::optional<TreeOffer> want;
    std::string error;
  };
  const Case cases[] = {
      {"stable", TreeOffer{"stable", "2.1", 5}, ""},
      {"beta", TreeOffer{"beta", "2.1", 30}, ""},
      {std::nullopt, TreeOffer{"", "2.1", std::nullopt}, ""},
      {"Stable", std::nullopt, manifestPath() + " has no channel Stable (it has beta, stable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.value_or("(none)"));
    auto got = ReadTreeOffer(tree_, c.channel);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrel::publish
