// The checks `sign` and `verify` apply before a document goes out: every way a manifest or a
// signing-keys document can be signed fine and still be skipped or refused by every device.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/crypto/ed25519.h"
#include "internal/json/json.h"
#include "internal/publish/sign.h"
#include "internal/update/manifest.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

// 2025-06-01T00:00:00Z
constexpr int64_t kSchemaNow = 1748736000LL * 1'000'000'000;
// The letter a repeated 64 times has the shape of a SHA-256 digest in lower-case hex, so it passes
// as a digest and also as a key of `deltas`. Nothing here hashes a file to compare with it.
const std::string kDigest(64, 'a');

// A document from its top-level members, each given as its JSON text; nullopt leaves one out.
using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Builds the text by hand so that a test can produce documents a proper JSON writer would not.
// Keys are quoted and escaped here, but values are pasted in as they are: a string value must
// bring its own quotes, and `null`, `7.5` or `[]` can stand where another type is expected.
// Members come out in the order given.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A left-out member writes nothing at all, which makes a missing field different from one
    // whose value is the text `null`. The table expects different errors for the two.
    if (!value) continue;
    // The length, not the loop position, decides on the comma, because earlier members may have
    // been skipped. With the first member left out, `out` is still just the opening brace, size 1,
    // so the second member gets no stray comma before it.
    if (out.size() > 1) out += ",";
    json::AppendQuoted(out, key);
    out += ":" + *value;
  }
  return out + "}";
}

// A valid manifest with some members replaced, removed or added.
std::string manifest(const Members& changes) {
  // The base must stay valid at `kSchemaNow`, since each refusal case changes it and expects
  // exactly one complaint. It expires on 14 June, 13 days after that time, and its channel offers
  // 1.2, above the floor of 1.0. If a new required field is added to the schema, it belongs here
  // too, or the cases built on this base will fail on that field.
  Members m = {
      {"schema", "1"},
      {"seq", "7"},
      {"issued", R"("2025-05-31T12:00:00Z")"},
      {"expires", R"("2025-06-14T00:00:00Z")"},
      {"min_agent_version", R"("1.0")"},
      {"channels", R"({"stable":{"version":"1.2","rollout_percent":10}})"},
      {"artifacts", fmt::format(R"({{"linux/amd64":{{"url":"https://u.test/a","sha256":"{}","size":5}}}})", kDigest)},
      {"signing_keys_url", R"("https://u.test/v1/update/signing-keys.json")"},
  };
  for (const auto& change : changes) {
    // The match is exact and case-sensitive, so `Seq` does not replace `seq` but is added beside
    // it. That is why the letter-case test also removes `seq`.
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == change.first; });
    if (it == m.end()) {
      // A new member goes to the end. If its value is nullopt it is still added here, but `object`
      // then skips it, so removing a member that was never there has no effect.
      m.push_back(change);
    } else {
      // Replacing in place keeps the member's position and means a key can't occur twice in the
      // result; if `changes` names a key twice, the last one wins. The duplicate-key case
      // therefore has to write its document out as a literal.
      it->second = change.second;
    }
  }
  return object(m);
}

// The artifacts member with one linux/amd64 artifact whose members are followed by `extra`.
std::string artifactWith(std::string_view extra) {
  // `extra` lands directly after the size, so it must be empty or begin with a comma, as in
  // `,"deltas":{}`. It is passed as an argument, not as part of the format string, so its own
  // braces need no doubling. Doubled braces in the format string itself come out as single ones.
  return fmt::format(R"({{"linux/amd64":{{"url":"https://u.test/a","sha256":"{}","size":5{}}}}})", kDigest, extra);
}

// A form entry, as the zstd member or a deltas entry holds it.
std::string form(std::string_view url = "https://u.test/a.zst", std::string_view sha = kDigest, int size = 3) {
  // The defaults give a valid entry, so a case passes only what it wants to break: `form("a.zst")`
  // has a relative URL, and a size of 0 needs the first two arguments spelt out. The URL and
  // digest are inserted without escaping, so neither may contain a quote or a backslash.
  return fmt::format(R"({{"url":"{}","sha256":"{}","size":{}}})", url, sha, size);
}

// Returns a public key as a quoted JSON string, ready to be placed inside an array. PEM text spans
// several lines, and raw line feeds are not allowed inside a JSON string, hence the escaping.
std::string pubJSON() {
  // The static is initialised on the first call only, so every later call yields the same key. The
  // private half is dropped, as these documents only list public keys and are not signed here.
  static const std::string pem = [] {
    auto key = PrivateKey::Generate();
    return PublicKeyPEM(key->Public());
  }();
  std::string quoted;
  json::AppendQuoted(quoted, pem);
  return quoted;
}

// Works like `manifest`, with a signing-keys document as its base: version 3, expiring seven
// months after `kSchemaNow`, holding one key.
std::string keysDoc(const Members& changes) {
  // The brackets are added around `pubJSON()` here, so a case that passes `pubJSON()` alone as
  // `keys` gets a string instead of an array and tests the wrong-type error.
  Members m = {{"schema", "1"}, {"version", "3"}, {"expires", R"("2026-01-01T00:00:00Z")"}, {"keys", "[" + pubJSON() + "]"}};
  for (const auto& change : changes) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == change.first; });
    if (it == m.end()) {
      m.push_back(change);
    } else {
      it->second = change.second;
    }
  }
  return object(m);
}

// One row of the table: a document and the exact message it must produce. The whole message is
// compared, not a part of it, so rewording an error in the checks means updating the rows here.
struct Case {
  const char* name;
  std::string doc;
  std::string error;  // empty: accepted
};

// Runs manifests and signing-keys documents through the same `CheckDocument` call, which is told
// only the text and the time, not which kind it is getting. A signing-keys document that lacks
// `keys` must still be reported as missing that field. No key is passed either, so the row with a
// `sig` member tests its presence and type, not whether the signature holds.
TEST(Schema, RefusesWhatDevicesWouldSkipOrRefuseAndNamesTheField) {
  // Several rows sit right at a limit. Percentages 0 and 100 pass while 101 fails; the expired row
  // ends one second before `kSchemaNow`. Version 1.2 counts as below 1.10 because the parts
  // compare as numbers, 2 against 10, whereas a plain text comparison would say the opposite. 30
  // February has the right form but is no real date. In the line-feed row the document holds the
  // JSON escape, while the expected message holds the decoded line feed, so that one is an
  // ordinary literal, not a raw one.
  const std::vector<Case> cases = {
      {"valid manifest", manifest({}), ""},
      {"valid without the optional members",
       manifest({{"issued", std::nullopt}, {"min_agent_version", std::nullopt}, {"signing_keys_url", std::nullopt}}), ""},
      {"signed manifest", manifest({{"sig", R"("ed25519:0011223344556677:AAAA")"}}), ""},
      {"channel at 0 percent", manifest({{"channels", R"({"stable":{"version":"1.2","rollout_percent":0}})"}}), ""},
      {"two channels, one version",
       manifest({{"channels", R"({"a":{"version":"1.2","rollout_percent":1},"b":{"version":"1.2","rollout_percent":100}})"}}),
       ""},
      {"not a manifest at all", R"({"hello":"world"})", "unknown field hello"},
      {"misspelt rollout_percent",
       manifest({{"channels", R"({"stable":{"version":"1.2","rollout_percnt":10}})"}}),
       R"(unknown field channels["stable"].rollout_percnt)"},
      {"no expires", manifest({{"expires", std::nullopt}}), "missing field expires"},
      {"no seq", manifest({{"seq", std::nullopt}}), "missing field seq"},
      {"no artifacts", manifest({{"artifacts", std::nullopt}}), "missing field artifacts"},
      {"key in other letter case", manifest({{"seq", std::nullopt}, {"Seq", "7"}}),
       "unknown field Seq (field names are spelt seq)"},
      {"seq as a string", manifest({{"seq", R"("7")"}}), "field seq: want an integer, got string"},
      {"seq null", manifest({{"seq", "null"}}), "field seq: want an integer, got null"},
      {"seq 0", manifest({{"seq", "0"}}), "field seq: must be 1 or more, got 0"},
      {"seq with a fraction", manifest({{"seq", "7.5"}}), "number 7.5 has a fraction or exponent"},
      {"schema 2", manifest({{"schema", "2"}}), "field schema: must be 1, got 2"},
      {"expired", manifest({{"expires", R"("2025-05-31T23:59:59Z")"}}),
       "field expires: 2025-05-31T23:59:59Z is in the past"},
      {"expires not a date", manifest({{"expires", R"("next week")"}}),
       R"(field expires: "next week" is not an RFC 3339 date-time)"},
      {"issued not a date", manifest({{"issued", R"("2025-02-30T00:00:00Z")"}}),
       R"(field issued: "2025-02-30T00:00:00Z" is not an RFC 3339 date-time)"},
      {"min_agent_version a number", manifest({{"min_agent_version", "1"}}),
       "field min_agent_version: want a string, got number"},
      {"channels an array", manifest({{"channels", "[]"}}), "field channels: want an object, got array"},
      {"no channel", manifest({{"channels", "{}"}}), "field channels: empty"},
      {"channel null", manifest({{"channels", R"({"stable":null})"}}),
       R"(field channels["stable"]: want an object, got null)"},
      {"empty version", manifest({{"channels", R"({"stable":{"version":"","rollout_percent":10}})"}}),
       R"(field channels["stable"].version: empty)"},
      {"percent above 100", manifest({{"channels", R"({"stable":{"version":"1.2","rollout_percent":101}})"}}),
       R"(field channels["stable"].rollout_percent: must be from 0 to 100, got 101)"},
      {"percent missing", manifest({{"channels", R"({"stable":{"version":"1.2"}})"}}),
       R"(missing field channels["stable"].rollout_percent)"},
      {"channels offer different versions",
       manifest({{"channels", R"({"canary":{"version":"1.3","rollout_percent":5},"stable":{"version":"1.2","rollout_percent":100}})"}}),
       "field channels: the channels offer different versions (canary 1.3, stable 1.2), but artifacts holds one build "
       "per platform, which devices of every channel would install"},
      {"version below the floor", manifest({{"min_agent_version", R"("1.10")"}}),
       R"(field channels["stable"].version: 1.2 is below min_agent_version 1.10: every device would refuse it)"},
      {"relative artifact URL",
       manifest({{"artifacts", fmt::format(R"({{"linux/amd64":{{"url":"/a","sha256":"{}","size":5}}}})", kDigest)}}),
       R"(field artifacts["linux/amd64"].url: "/a" is not an absolute http or https URL (devices fetch it as it is))"},
      {"short digest",
       manifest({{"artifacts", R"({"linux/amd64":{"url":"https://u.test/a","sha256":"abc","size":5}})"}}),
       R"(field artifacts["linux/amd64"].sha256: want 64 hexadecimal digits (a SHA-256 digest))"},
      {"size 0",
       manifest({{"artifacts", fmt::format(R"({{"linux/amd64":{{"url":"https://u.test/a","sha256":"{}","size":0}}}})", kDigest)}}),
       R"(field artifacts["linux/amd64"].size: must be 1 or more, got 0)"},
      {"unknown artifact field",
       manifest({{"artifacts", fmt::format(R"({{"linux/amd64":{{"url":"https://u.test/a","sha256":"{}","size":5,"md5":""}}}})", kDigest)}}),
       R"(unknown field artifacts["linux/amd64"].md5)"},
      {"zstd form and deltas",
       manifest({{"artifacts", artifactWith(fmt::format(R"(,"zstd":{},"deltas":{{"{}":{},"{}":{}}})", form(),
                                                        std::string(64, 'c'), form(), std::string(64, '0'), form()))}}),
       ""},
      {"no deltas", manifest({{"artifacts", artifactWith(R"(,"deltas":{})")}}), ""},
      {"zstd null", manifest({{"artifacts", artifactWith(R"(,"zstd":null)")}}),
       R"(field artifacts["linux/amd64"].zstd: want an object, got null)"},
      {"zstd without size", manifest({{"artifacts", artifactWith(fmt::format(R"(,"zstd":{{"url":"https://u.test/z","sha256":"{}"}})", kDigest))}}),
       R"(missing field artifacts["linux/amd64"].zstd.size)"},
      {"zstd with a relative URL", manifest({{"artifacts", artifactWith(fmt::format(R"(,"zstd":{})", form("a.zst")))}}),
       R"(field artifacts["linux/amd64"].zstd.url: "a.zst" is not an absolute http or https URL (devices fetch it as it is))"},
      {"zstd size 0", manifest({{"artifacts", artifactWith(fmt::format(R"(,"zstd":{})", form("https://u.test/z", kDigest, 0)))}}),
       R"(field artifacts["linux/amd64"].zstd.size: must be 1 or more, got 0)"},
      {"zstd with a misspelt field",
       manifest({{"artifacts", artifactWith(fmt::format(R"(,"zstd":{{"url":"https://u.test/z","SHA256":"{}","size":1}})", kDigest))}}),
       R"(unknown field artifacts["linux/amd64"].zstd.SHA256 (field names are spelt sha256))"},
      {"delta keyed by upper-case hex",
       manifest({{"artifacts", artifactWith(fmt::format(R"(,"deltas":{{"{}":{}}})", std::string(64, 'C'), form()))}}),
       R"(field artifacts["linux/amd64"].deltas[")" + std::string(64, 'C') +
           R"("]: the key must be the SHA-256 of the base build in 64 lower-case hexadecimal digits)"},
      {"delta keyed by a version", manifest({{"artifacts", artifactWith(fmt::format(R"(,"deltas":{{"1.1":{}}})", form()))}}),
       R"(field artifacts["linux/amd64"].deltas["1.1"]: the key must be the SHA-256 of the base build in 64 lower-case )"
       R"(hexadecimal digits)"},
      {"delta with a short digest",
       manifest({{"artifacts", artifactWith(fmt::format(R"(,"deltas":{{"{}":{}}})", kDigest, form("https://u.test/d", "ab")))}}),
       R"(field artifacts["linux/amd64"].deltas[")" + kDigest + R"("].sha256: want 64 hexadecimal digits (a SHA-256 digest))"},
      {"delta a string", manifest({{"artifacts", artifactWith(fmt::format(R"(,"deltas":{{"{}":"https://u.test/d"}})", kDigest))}}),
       R"(field artifacts["linux/amd64"].deltas[")" + kDigest + R"("]: want an object, got string)"},
      {"deltas an array", manifest({{"artifacts", artifactWith(R"(,"deltas":[])")}}),
       R"(field artifacts["linux/amd64"].deltas: want an object, got array)"},
      {"no artifact", manifest({{"artifacts", "{}"}}), "field artifacts: empty"},
      {"relative signing_keys_url", manifest({{"signing_keys_url", R"("keys.json")"}}),
       R"(field signing_keys_url: "keys.json" is not an absolute http or https URL (devices fetch it as it is))"},
      {"report_url over https with a query", manifest({{"report_url", R"("https://r.test/report?fleet=eu")"}}), ""},
      {"report_url over http with a port", manifest({{"report_url", R"("http://10.0.0.1:8080/r")"}}), ""},
      {"empty report_url: reports off", manifest({{"report_url", R"("")"}}), ""},
      {"report_url misspelt", manifest({{"report_URL", R"("https://r.test/report")"}}),
       "unknown field report_URL (field names are spelt report_url)"},
      {"report_url not a string", manifest({{"report_url", "true"}}),
       "field report_url: want a string, got bool"},
      {"relative report_url", manifest({{"report_url", R"("/report")"}}),
       R"(field report_url: "/report" is not an absolute http or https URL (devices fetch it as it is))"},
      {"report_url without a host", manifest({{"report_url", R"("https:///report")"}}),
       R"(field report_url: "https:///report" is not an absolute http or https URL (devices fetch it as it is))"},
      {"report_url of another scheme", manifest({{"report_url", R"("ftp://r.test/report")"}}),
       R"(field report_url: "ftp://r.test/report" is not an absolute http or https URL (devices fetch it as it is))"},
      {"report_url with a fragment", manifest({{"report_url", R"("https://r.test/report#x")"}}),
       R"(field report_url: "https://r.test/report#x" has a fragment (devices append their query to the URL))"},
      {"report_url with an empty fragment", manifest({{"report_url", R"("https://r.test/report#")"}}),
       R"(field report_url: "https://r.test/report#" has a fragment (devices append their query to the URL))"},
      {"report_url with a line feed", manifest({{"report_url", R"("https://r.test/report\nx")"}}),
       "field report_url: \"https://r.test/report\nx\" is not an absolute http or https URL (devices fetch it as it is)"},
      {"sig not a string", manifest({{"sig", "1"}}), R"("sig" is not a string)"},
      {"duplicate key", R"({"seq":1,"seq":2})", R"(duplicate key "seq")"},

      {"valid signing keys", keysDoc({}), ""},
      {"signing keys without keys", keysDoc({{"keys", std::nullopt}}), "missing field keys"},
      {"signing keys with no key", keysDoc({{"keys", "[]"}}), "field keys: empty"},
      {"signing keys with a non-key", keysDoc({{"keys", R"(["hello"])"}}), "field keys[0]: no public key"},
      {"signing keys as one string", keysDoc({{"keys", pubJSON()}}), "field keys: want an array, got string"},
      {"signing keys version 0", keysDoc({{"version", "0"}}), "field version: must be 1 or more, got 0"},
      {"signing keys expired", keysDoc({{"expires", R"("2025-01-01T00:00:00Z")"}}),
       "field expires: 2025-01-01T00:00:00Z is in the past"},
      {"signing keys with a stray field", keysDoc({{"key_url", R"("x")"}}), "unknown field key_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full document is traced as well as the name, since it is assembled from pieces and can't
    // be read off the table row when a case fails.
    SCOPED_TRACE(c.doc);
    Error e = CheckDocument(c.doc, kSchemaNow);
    // An `Error` tests true when it holds a failure, so acceptance becomes the empty string and
    // one comparison covers both outcomes. EXPECT rather than ASSERT lets the remaining rows run
    // after a mismatch.
    EXPECT_EQ(e ? e.message() : "", c.error);
  }
}

// The refusals reach the commands, and --raw gets past them: sign refuses before signing, verify
// after the signature checked out.
TEST(Schema, SignAndVerifyRefuseUnlessRaw) {
  TempDir dir;
  const std::string d = dir.path();
  // Keygen gets a path prefix; the steps below read the pair as `k.key` for signing and `k.pub`
  // for verifying.
  ASSERT_TRUE(Keygen(d + "/k").has_value());
  const std::string bad = manifest({{"channels", R"({"stable":{"version":"1.2","rollout_percnt":10}})"}});
  // ASSERT_FALSE means the write succeeded, because the returned error is true on failure. The
  // `has_value()` checks around it read the other way round.
  ASSERT_FALSE(WriteFileAtomic(d + "/bad.json", bad, ".t.*"));

  auto refused = Sign(d + "/k.key", d + "/bad.json", false, false, kSchemaNow);
  ASSERT_FALSE(refused.has_value());
  // The message is the file's path followed by the same text the table expects for this
  // misspelling, so the user learns which file and which field to correct.
  EXPECT_EQ(refused.error().message(), d + R"(/bad.json: unknown field channels["stable"].rollout_percnt)");

  // The fourth argument is the raw switch and the only difference from the refused call above, so
  // success here shows that nothing but the field check stood in the way.
  auto raw = Sign(d + "/k.key", d + "/bad.json", false, true, kSchemaNow);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  // Sign hands back the signed text rather than changing the input file, so the test has to store
  // it before Verify can read it.
  ASSERT_FALSE(WriteFileAtomic(d + "/bad.signed", *raw, ".t.*"));
  // This pass comes first for a reason: it shows that the signature over the bad document is good,
  // so the refusal that follows can only come from the field check.
  auto verified_raw = Verify(d + "/k.pub", std::nullopt, d + "/bad.signed", kSchemaNow, true);
  ASSERT_TRUE(verified_raw.has_value()) << verified_raw.error().message();
  auto checked = Verify(d + "/k.pub", std::nullopt, d + "/bad.signed", kSchemaNow, false);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), d + R"(/bad.signed: unknown field channels["stable"].rollout_percnt)");

  // A good manifest signs and verifies; once its expiry has passed, verify says so.
  ASSERT_FALSE(WriteFileAtomic(d + "/good.json", manifest({}), ".t.*"));
  auto good = Sign(d + "/k.key", d + "/good.json", false, false, kSchemaNow);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  ASSERT_FALSE(WriteFileAtomic(d + "/good.signed", *good, ".t.*"));
  EXPECT_TRUE(Verify(d + "/k.pub", std::nullopt, d + "/good.signed", kSchemaNow, false).has_value());
  // Thirty days in nanoseconds. The LL makes the whole product 64-bit; in 32-bit int it would
  // overflow. The clock moves from 1 June to 1 July 2025, past the expiry of 14 June, while the
  // file and key stay the same, so only the passage of time turns the accepted document into a
  // refused one.
  auto later = Verify(d + "/k.pub", std::nullopt, d + "/good.signed", kSchemaNow + 30LL * 86400 * 1'000'000'000, false);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), d + "/good.signed: field expires: 2025-06-14T00:00:00Z is in the past");
}

}  // namespace
}  // namespace tavrel::publish
