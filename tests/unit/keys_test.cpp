// The signing-keys document in a publish tree (written, versioned, rotated), verification that
// follows a manifest's delegation inside the tree, and key ids of key files.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/publish/keys.h"
#include "internal/publish/release.h"
#include "internal/publish/sign.h"
#include "internal/publish/tree.h"
#include "internal/update/trust.h"
#include "tests/unit/openssl_check.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kNow = 1748736000LL * kSec;  // 2025-06-01T00:00:00Z
constexpr int64_t kDay = 86400 * kSec;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = dir_.path();
    tree_ = d_ + "/www";
    for (const char* name : {"root", "ci", "ci2", "stranger"}) {
      auto id = Keygen(d_ + "/" + name);
      ASSERT_TRUE(id.has_value());
      ids_[name] = id->substr(0, 16);
    }
  }

  KeysOptions keys(std::vector<std::string> pubs) {
    KeysOptions o;
    o.Tree = tree_;
    o.AnchorPaths = {d_ + "/root.key"};
    for (auto& p : pubs) o.PublicKeyPaths.push_back(d_ + "/" + p + ".pub");
    o.NowNanos = kNow;
    return o;
  }

  // A release signed by `key` (a delegated key), served at `base`; with `allow_undelegated` also
  // when the tree's signing-keys document does not delegate it.
  void release(const std::string& version, const std::string& key, const std::string& base = "https://u.test",
               bool allow_undelegated = false) {
    ASSERT_FALSE(WriteFileAtomic(d_ + "/agent", "build " + version, ".t.*"));
    ReleaseOptions o;
    o.Tree = tree_;
    o.AgentPath = d_ + "/agent";
    o.Version = version;
    o.Channel = "stable";
    o.Percent = 100;
    o.KeyPaths = {d_ + "/" + key + ".key"};
    o.TrustPaths = {d_ + "/ci.pub", d_ + "/ci2.pub"};
    o.BaseURL = base;
    o.NowNanos = kNow;
    o.AllowUndelegatedKey = allow_undelegated;
    auto out = Release(o);
    ASSERT_TRUE(out.has_value()) << out.error().message();
  }

  std::string keysPath() const { return tree_ + "/v1/update/signing-keys.json"; }

  TempDir dir_;
  std::string d_, tree_;
  std::map<std::string, std::string> ids_;
};

TEST_F(KeysTest, DelegatesRotatesAndRevokes) {
  auto first = Keys(keys({"ci"}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, fmt::format("signing keys version 1: {}; expires 2026-06-01T00:00:00Z\n  signed by {}\n",
                                ids_["ci"], ids_["root"]));
  auto anchors = LoadTrustAnchors(d_ + "/root.pub");
  ASSERT_TRUE(anchors.has_value());
  auto doc = ReadSigningKeys(*ReadFile(keysPath()), *anchors);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->Version, 1);
  ASSERT_EQ(doc->Keys.size(), 1u);
  EXPECT_EQ(doc->Keys[0].ID, ids_["ci"]);
  EXPECT_EQ(OpensslVerify(d_, keysPath(), d_ + "/root.pub", ids_["root"]), "Signature Verified Successfully");

  // A manifest signed by the delegated key verifies through the tree, as on a device.
  release("1.2", "ci");
  EXPECT_EQ(VerifyInTree(d_ + "/root.pub", tree_, "", kNow, false), ids_["ci"] + "\n");

  // Rotation: both keys side by side (the same key given twice counts once), then the old one left out.
  auto both = Keys(keys({"ci", "ci2", "ci"}));
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->starts_with(fmt::format("signing keys version 2: {}, {};", ids_["ci"], ids_["ci2"]))) << *both;
  release("1.3", "ci2");
  EXPECT_EQ(VerifyInTree(d_ + "/root.pub", tree_, "", kNow, false), ids_["ci2"] + "\n");
  auto o = keys({"ci2"});
  o.LifetimeNanos = 90 * kDay;
  auto rotated = Keys(o);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(*rotated, fmt::format("signing keys version 3: {}; expires 2025-08-30T00:00:00Z\n  signed by {}\n",
                                  ids_["ci2"], ids_["root"]));
  release("1.4", "ci", "https://u.test", true);  // the revoked key signs once more, the publisher insisting
  auto revoked = VerifyInTree(d_ + "/root.pub", tree_, "", kNow, false);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message(),
            tree_ + "/v1/update/manifest.json: no trusted signature: key " + ids_["ci"] + " is not trusted");

  // A document that the anchors do not vouch for is never built on.
  std::string tampered = *ReadFile(keysPath());
  tampered.replace(tampered.find("\"version\":3"), 11, "\"version\":9");
  ASSERT_FALSE(PublishFile(keysPath(), tampered));
  auto refused = Keys(keys({"ci2"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), keysPath() + ": bad signature by key " + ids_["root"] +
                                           " (a document is built on only when it verifies; give the public key "
                                           "that signed it with --trust)");
  ASSERT_FALSE(PublishFile(keysPath(), "{}"));
  auto low = keys({"ci2"});
  low.Version = 1;
  low.AnchorPaths = {d_ + "/stranger.key"};
  auto by_stranger = Keys(low);
  ASSERT_FALSE(by_stranger.has_value());
  EXPECT_EQ(by_stranger.error().message(), keysPath() + ": no signature (a document is built on only when it "
                                                        "verifies; give the public key that signed it with --trust)");
}

TEST_F(KeysTest, VersionIsAboveThePrevious) {
  auto o = keys({"ci"});
  o.Version = 5;
  ASSERT_TRUE(Keys(o).has_value());
  o.Version = 5;
  auto same = Keys(o);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message(), "version 5: must be above the tree's version 5 (and 1 or more)");
  o.Version.reset();
  auto next = Keys(o);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->starts_with("signing keys version 6: ")) << *next;

  auto no_keys = keys({});
  auto none = Keys(no_keys);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no public key to delegate to");
  auto priv = keys({});
  priv.PublicKeyPaths = {d_ + "/ci.key"};
  auto not_pub = Keys(priv);
  ASSERT_FALSE(not_pub.has_value());
  EXPECT_EQ(not_pub.error().message(), d_ + "/ci.key: key 1: a \"PRIVATE KEY\" block, not a public key");
}

// The signing-keys URL is found in the tree by its path, also when the tree is served below a
// prefix, and never outside the tree.
TEST_F(KeysTest, VerifyFollowsTheURLIntoTheTree) {
  ASSERT_TRUE(Keys(keys({"ci"})).has_value());
  release("1.2", "ci", "https://u.test/fleet/updates");
  EXPECT_EQ(VerifyInTree(d_ + "/root.pub", tree_, "", kNow, false), ids_["ci"] + "\n");
  const std::string manifest = tree_ + "/v1/update/manifest.json";

  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"at the root", "https://u.test/v1/update/signing-keys.json", ""},
      {"elsewhere on the host", "https://u.test/keys/v1/update/signing-keys.json", ""},
      {"not in the tree", "https://u.test/other-keys.json",
       manifest + ": signing_keys_url https://u.test/other-keys.json: no such file in " + tree_},
      {"climbing out", "https://u.test/../../etc/passwd",
       manifest + ": signing_keys_url https://u.test/../../etc/passwd: a \"..\" segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteFileAtomic(d_ + "/m.in", fmt::format(R"({{"schema":1,"seq":9,"expires":"2025-07-01T00:00:00Z",)"
                                                           R"("channels":{{"stable":{{"version":"1","rollout_percent":1}}}},)"
                                                           R"("artifacts":{{"linux/amd64":{{"url":"https://u.test/a",)"
                                                           R"("sha256":"{}","size":1}}}},"signing_keys_url":"{}"}})",
                                                           std::string(64, 'a'), c.url),
                                 ".t.*"));
    auto signed_doc = Sign(d_ + "/ci.key", d_ + "/m.in", false, true, kNow);
    ASSERT_TRUE(signed_doc.has_value());
    ASSERT_FALSE(WriteFileAtomic(manifest, *signed_doc, ".t.*"));
    auto got = VerifyInTree(d_ + "/root.pub", tree_, manifest, kNow, true);
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.value_or(""), ids_["ci"] + "\n");
    }
  }

  // Signed by an anchor, it needs no delegation; unless raw, its fields count too.
  ASSERT_FALSE(WriteFileAtomic(d_ + "/m.in", R"({"schema":1,"seq":1})", ".t.*"));
  auto by_root = Sign(d_ + "/root.key", d_ + "/m.in", false, true, kNow);
  ASSERT_TRUE(by_root.has_value());
  ASSERT_FALSE(WriteFileAtomic(manifest, *by_root, ".t.*"));
  EXPECT_EQ(VerifyInTree(d_ + "/root.pub", tree_, "", kNow, true), ids_["root"] + "\n");
  auto checked = VerifyInTree(d_ + "/root.pub", tree_, "", kNow, false);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), manifest + ": missing field expires");
}

TEST(KeyIDs, OfPrivateAndPublicKeyFiles) {
  TempDir dir;
  const std::string d = dir.path();
  auto a = Keygen(d + "/a");
  auto b = Keygen(d + "/b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_FALSE(WriteFileAtomic(d + "/anchors.pem", "# a\n" + *ReadFile(d + "/a.pub") + "# b\n" + *ReadFile(d + "/b.pub"),
                               ".t.*"));
  ASSERT_FALSE(WriteFileAtomic(d + "/junk", "hello", ".t.*"));
  ASSERT_FALSE(WriteFileAtomic(d + "/bad.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ".t.*"));

  struct Case {
    std::string file, out, error;
  };
  const std::vector<Case> cases = {
      {d + "/a.key", *a, ""},
      {d + "/a.pub", *a, ""},
      {d + "/anchors.pem", *a + *b, ""},
      {d + "/junk", "", d + "/junk: no public key"},
      {d + "/bad.key", "", d + "/bad.key: not a PEM private key (encrypted keys are not supported)"},
      {d + "/none", "", "read " + d + "/none: open " + d + "/none: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = KeyIDs(c.file);
    EXPECT_EQ(got.value_or(""), c.out);
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tavrel::publish
