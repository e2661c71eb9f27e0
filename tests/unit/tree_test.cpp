// The publish tree's helpers: artifact paths, lifetimes, base URLs, times, and
// files that a web server can read whatever the publisher's umask.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/publish/tree.h"
#include "internal/update/trust.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(Tree, ArtifactPath) {
  EXPECT_EQ(ArtifactTreePath("1.2.3", "linux/amd64"), "v1/update/artifacts/1.2.3/linux-amd64/tavrel-agent");
}

TEST(Tree, Lifetimes) {
  struct Case {
    const char* text;
    int64_t nanos;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"14d", 14 * 86400 * kSec}, {"36h", 36 * 3600 * kSec}, {"90m", 90 * 60 * kSec}, {"1s", kSec},
      {"36500d", 36500LL * 86400 * kSec},
      {"", 0}, {"d", 0}, {"14", 0}, {"0d", 0}, {"-1d", 0}, {"1.5h", 0}, {"14 d", 0}, {"14w", 0}, {"36501d", 0},
      {"99999999999999999999s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseLifetime(c.text);
    EXPECT_EQ(got.value_or(0), c.nanos);
  }
  EXPECT_EQ(ParseLifetime("14w").error().message(), "lifetime \"14w\": want a number and one of d, h, m, s (e.g. 14d)");
  EXPECT_EQ(ParseLifetime("36501d").error().message(), "lifetime \"36501d\": more than 100 years");
}

TEST(Tree, BaseURLs) {
  struct Case {
    const char* url;
    const char* want;  // the URL kept, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://updates.test", "https://updates.test", true},
      {"https://updates.test///", "https://updates.test", true},
      {"http://10.0.0.1:8080/fleet/", "http://10.0.0.1:8080/fleet", true},
      {"updates.test", "base URL \"updates.test\": want an absolute http or https URL (devices fetch artifacts by it "
                       "as it is)", false},
      {"ftp://updates.test", "base URL \"ftp://updates.test\": want an absolute http or https URL (devices fetch "
                             "artifacts by it as it is)", false},
      {"https://", "base URL \"https://\": no host", false},
      {"https://u:pw@updates.test/", "base URL \"https://u:xxxxx@updates.test/\": must not hold credentials (the "
                                     "manifest is public)", false},
      {"https://updates.test/?x=1", "base URL \"https://updates.test/?x=1\": must not have a query or fragment", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = CheckBaseURL(c.url);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(Tree, TimesInUTC) {
  ScopedTZ tz("America/New_York");
  EXPECT_EQ(FormatRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(1748736000LL * kSec + 999'999'999), "2025-06-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(951782400LL * kSec), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(-1), "1969-12-31T23:59:59Z");
}

// Whatever the umask, the server can read the files and get through the directories made for
// them; directories that were there keep their mode.
TEST(Tree, PublishedFilesAreReadableByTheServer) {
  TempDir dir;
  const std::string tree = dir.path() + "/www";
  ASSERT_FALSE(MkdirAll(tree, 0750));
  const mode_t old = ::umask(077);
  Error first = PublishFile(tree + "/v1/update/artifacts/1.2/linux-amd64/tavrel-agent", "build");
  Error second = PublishFile(tree + "/v1/update/manifest.json", "{}");
  Error replaced = PublishFile(tree + "/v1/update/manifest.json", "{\"seq\":2}");
  ::umask(old);
  ASSERT_FALSE(first) << first.message();
  ASSERT_FALSE(second) << second.message();
  ASSERT_FALSE(replaced) << replaced.message();
  EXPECT_EQ(ReadFile(tree + "/v1/update/manifest.json"), "{\"seq\":2}");
  for (const char* p : {"/v1/update/manifest.json", "/v1/update/artifacts/1.2/linux-amd64/tavrel-agent"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(modeOf(tree + p), 0644u);
  }
  for (const char* p : {"/v1", "/v1/update", "/v1/update/artifacts/1.2/linux-amd64"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(modeOf(tree + p), 0755u);
  }
  EXPECT_EQ(modeOf(tree), 0750u);

  ASSERT_FALSE(PublishFile(dir.path() + "/file", "x"));
  Error blocked = PublishFile(dir.path() + "/file/manifest.json", "{}");
  EXPECT_EQ(blocked.message(), "mkdir " + dir.path() + "/file: Not a directory");
}

TEST(Tree, SignWithAllSignsSideBySide) {
  TempDir dir;
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<PrivateKey> keys;
  keys.push_back(std::move(*a));
  keys.push_back(std::move(*b));
  auto signed_doc = SignWithAll(R"({"seq":1,"sig":"ed25519:0000000000000000:AAAA"})", keys);
  ASSERT_TRUE(signed_doc.has_value());
  auto doc = ReadSignedDocument(*signed_doc);
  ASSERT_TRUE(doc.has_value());
  const auto entries = ParseSig(doc->Sig);
  ASSERT_EQ(entries.size(), 2u) << doc->Sig << " (an earlier sig is replaced, not kept)";
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].KeyID, keys[i].Public().ID);
    EXPECT_EQ(VerifySignedDocument(*doc, {keys[i].Public()}), keys[i].Public().ID);
  }
}

}  // namespace
}  // namespace tavrel::publish
