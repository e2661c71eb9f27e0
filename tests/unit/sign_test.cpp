// The publisher's key and signing commands as library calls: key files, signing and offline
// verification.
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/crypto/ed25519.h"
#include "internal/json/json.h"
#include "internal/publish/sign.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

// A manifest that passes every check of `sign`.
constexpr const char* kManifest = R"({
  "schema": 1, "seq": 3, "issued": "2025-01-01T00:00:00Z", "expires": "2999-01-01T00:00:00Z",
  "channels": {"stable": {"version": "2.0", "rollout_percent": 100}},
  "artifacts": {"linux/amd64": {"url": "https://updates.test/agent",
                "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "size": 1}}
})";

TEST(Sign, KeygenWritesAKeyPairOnceAndPrintsOnlyTheId) {
  TempDir dir;
  const std::string name = dir.path() + "/release";
  auto out = Keygen(name);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto pem = ReadFile(name + ".key");
  auto pub = ReadFile(name + ".pub");
  ASSERT_TRUE(pem.has_value() && pub.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(modeOf(name + ".key"), 0600u);
  auto key = PrivateKey::FromPEM(*pem);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*out, key->Public().ID + "\n");
  EXPECT_EQ(*pub, PublicKeyPEM(key->Public()));

  // A second run never replaces a key.
  auto again = Keygen(name);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "create " + name + ".key: File exists");
  EXPECT_EQ(*ReadFile(name + ".key"), *pem);
}

TEST(Sign, SignAndVerifyThroughADelegation) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(Keygen(d + "/root").has_value());
  auto delegated_id = Keygen(d + "/ci");
  ASSERT_TRUE(delegated_id.has_value());
  std::string ci_pub;
  json::AppendQuoted(ci_pub, *ReadFile(d + "/ci.pub"));
  const int64_t now = WallNanos();
  // An expired document can be signed only raw.
  auto keys_doc = [&](const char* expires, bool raw) {
    EXPECT_FALSE(WriteFileAtomic(d + "/keys.in",
                                 fmt::format(R"({{"schema":1,"version":1,"expires":"{}","keys":[{}]}})", expires, ci_pub),
                                 ".t.*"));
    auto signed_doc = Sign(d + "/root.key", d + "/keys.in", false, raw, now);
    EXPECT_TRUE(signed_doc.has_value());
    EXPECT_FALSE(WriteFileAtomic(d + "/keys.json", *signed_doc, ".t.*"));
  };
  ASSERT_FALSE(WriteFileAtomic(d + "/m.in", kManifest, ".t.*"));
  auto m = Sign(d + "/ci.key", d + "/m.in", false, false, now);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_FALSE(WriteFileAtomic(d + "/m.json", *m, ".t.*"));

  keys_doc("2999-01-01T00:00:00Z", false);
  auto ok = Verify(d + "/root.pub", d + "/keys.json", d + "/m.json", now, false);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, *delegated_id);

  std::string ci_id = delegated_id->substr(0, 16);
  auto alone = Verify(d + "/root.pub", std::nullopt, d + "/m.json", now, false);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), d + "/m.json: no trusted signature: key " + ci_id + " is not trusted");

  keys_doc("2001-01-01T00:00:00Z", true);
  auto expired = Verify(d + "/root.pub", d + "/keys.json", d + "/m.json", now, false);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), d + "/m.json: signing keys: expired at 2001-01-01T00:00:00Z");

  auto no_key = Sign(d + "/nope.key", d + "/m.in", false, false, now);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message(), "read key: open " + d + "/nope.key: No such file or directory");
  auto pub_as_key = Sign(d + "/root.pub", d + "/m.in", false, false, now);
  ASSERT_FALSE(pub_as_key.has_value());
  EXPECT_EQ(pub_as_key.error().message(),
            "key " + d + "/root.pub: not a PEM private key (encrypted keys are not supported)");
}

}  // namespace
}  // namespace tavrel::publish
