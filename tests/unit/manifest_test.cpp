// The manifest's decoding and encoding, its authentication hook, and its fetch from a scripted
// loopback server.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/update/manifest.h"
#include "tests/unit/http_server.h"

namespace tavrel {
namespace {

// Checks the way of a manifest from raw bytes to a decoded struct: ParseManifest hands the
// untouched body to a Verifier and decodes it only if that accepts, and FetchManifest does the
// same with a body read over HTTP. FakeVerifier returns a result fixed at construction and keeps
// the bodies it saw, so the parse tests can tell a refusal from a decoding error. The encoding
// test goes the other way, comparing exact bytes and then decoding them back. The fetch test uses
// RecordingVerifier and a loopback server whose next response is set before a fetch.
class FakeVerifier : public Verifier {
 public:
  explicit FakeVerifier(Error result = {}) : result_(std::move(result)) {}
  Error Verify(std::string_view raw) override {
    // Copies the bytes, since the view may not outlive the call.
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
  want.Artifacts = {{"linux/amd64", {"https://u.example/a", "ABCD", 123, {}, {}}}, {"linux/arm64", {}}};
  want.Sig = "c2ln";
  want.SigningKeysURL = "https://u.example/keys";
  EXPECT_EQ(*m, want);
}

TEST(Manifest, VersionTexts) {
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  };
  // 65 characters, one over the limit, and otherwise valid, so only the length rule can refuse it.
  const std::string too_long = "1" + std::string(64, '0');
  // The rows also fix which rule reports first. ".." fails on its first character and not on its
  // empty parts, and "1/../../x" fails on the slash although it has empty dotted parts too.
  const std::vector<Case> cases = {
      {"1", ""},
      {"1.2.3", ""},
      {"2.0.0-rc1+build_7", ""},
      {"", "version \"\": empty"},
      {"v1.2", "version \"v1.2\": must start with a digit"},
      {"..", "version \"..\": must start with a digit"},
      {"1/../../x", "version \"1/../../x\": only digits, letters and . - + _ are allowed"},
      {"1.2 ", "version \"1.2 \": only digits, letters and . - + _ are allowed"},
      {"1.2%2f", "version \"1.2%2f\": only digits, letters and . - + _ are allowed"},
      {"1..2", "version \"1..2\": empty dotted part"},
      {"1.2.", "version \"1.2.\": empty dotted part"},
      {too_long, "version \"" + too_long + "\": longer than 64 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Error e = CheckVersionText(c.version);
    // An Error without a failure tests false and stands for the empty text of an accepted version.
    EXPECT_EQ(e ? e.message() : "", c.error);
  }
}

// What a publisher writes is exactly what devices read back, in a fixed byte form: the tree's
// manifests and their signatures depend on it.
TEST(Manifest, EncodesInFormatOrderAndDecodesBack) {
  Manifest full;
  full.Schema = 1;
  full.Seq = 7;
  full.Issued = "2025-05-31T12:00:00Z";
  full.Expires = "2025-06-14T12:00:00Z";
  full.MinAgentVersion = "1.0";
  full.Channels = {{"stable", {"1.2", 10}}, {"beta", {"1.2", 100}}};
  full.Artifacts = {{"linux/arm64", {"https://u.test/arm", std::string(64, 'b'), 6, {}, {}}},
                    {"linux/amd64", {"https://u.test/amd", std::string(64, 'a'), 5, {}, {}}}};
  full.SigningKeysURL = "https://u.test/v1/update/signing-keys.json";
  Manifest bare = full;
  bare.MinAgentVersion.clear();
  bare.SigningKeysURL.clear();
  const std::string digest_a(64, 'a'), digest_b(64, 'b');
  Manifest forms = bare;
  forms.Artifacts.erase("linux/arm64");
  forms.Artifacts["linux/amd64"].Zstd = ArtifactForm{"https://u.test/amd.zst", digest_b, 4};
  forms.Artifacts["linux/amd64"].Deltas[digest_b] = ArtifactForm{"https://u.test/amd.delta", digest_a, 3};

  struct Case {
    const char* name;
    Manifest m;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"every field", full,
       R"({"schema":1,"seq":7,"issued":"2025-05-31T12:00:00Z","expires":"2025-06-14T12:00:00Z",)"
       R"("min_agent_version":"1.0","channels":{"beta":{"version":"1.2","rollout_percent":100},)"
       R"("stable":{"version":"1.2","rollout_percent":10}},"artifacts":{"linux/amd64":{"url":"https://u.test/amd",)"
       R"("sha256":")" + digest_a + R"(","size":5},"linux/arm64":{"url":"https://u.test/arm","sha256":")" + digest_b +
           R"(","size":6}},"signing_keys_url":"https://u.test/v1/update/signing-keys.json"})"},
      {"empty optional fields left out", bare,
       R"({"schema":1,"seq":7,"issued":"2025-05-31T12:00:00Z","expires":"2025-06-14T12:00:00Z",)"
       R"("channels":{"beta":{"version":"1.2","rollout_percent":100},"stable":{"version":"1.2","rollout_percent":10}},)"
       R"("artifacts":{"linux/amd64":{"url":"https://u.test/amd","sha256":")" + digest_a +
           R"(","size":5},"linux/arm64":{"url":"https://u.test/arm","sha256":")" + digest_b + R"(","size":6}}})"},
      {"an artifact's forms after its own members", forms,
       R"({"schema":1,"seq":7,"issued":"2025-05-31T12:00:00Z","expires":"2025-06-14T12:00:00Z",)"
       R"("channels":{"beta":{"version":"1.2","rollout_percent":100},"stable":{"version":"1.2","rollout_percent":10}},)"
       R"("artifacts":{"linux/amd64":{"url":"https://u.test/amd","sha256":")" + digest_a +
           R"(","size":5,"zstd":{"url":"https://u.test/amd.zst","sha256":")" + digest_b +
           R"(","size":4},"deltas":{")" + digest_b + R"(":{"url":"https://u.test/amd.delta","sha256":")" + digest_a +
           R"(","size":3}}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest with_sig = c.m;
    with_sig.Sig = "ed25519:0011:c2ln";
    const std::string encoded = EncodeManifest(with_sig);
    EXPECT_EQ(encoded, c.encoded);
    auto back = DecodeManifest(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.m);
    // And it passes the publisher's own check (2025-06-01T00:00:00Z).
    auto doc = json::Parse(encoded);
    ASSERT_TRUE(doc.has_value());
    Error e = CheckManifest(*doc, 1748736000LL * 1'000'000'000);
    EXPECT_FALSE(e) << e.message();
  }
}

// The verifier looks at signing_keys_url before the manifest is decoded: it must read the member
// exactly as the decoder does, or a manifest could name one place to the verifier and another to
// what is kept from it.
TEST(Manifest, SigningKeysURLIsReadAsTheDecoderReadsIt) {
  struct Case {
    const char* doc;
    std::string url;  // what both read
    std::string error;  // or the error ManifestSigningKeysURL gives
  };
  // When two spellings of the key occur, the later one wins, whichever is the exact spelling. A
  // missing key and a null both read as an empty text, while a number is an error.
  const std::vector<Case> cases = {
      {R"({"schema":1,"signing_keys_url":"https://k.test/a"})", "https://k.test/a", ""},
      {R"({"schema":1,"Signing_Keys_URL":"https://k.test/b"})", "https://k.test/b", ""},
      {R"({"schema":1,"SIGNING_KEYS_URL":"https://k.test/c","signing_keys_url":"https://k.test/d"})",
       "https://k.test/d", ""},
      {R"({"schema":1,"signing_keys_url":"https://k.test/d","SIGNING_KEYS_URL":"https://k.test/c"})",
       "https://k.test/c", ""},
      {R"({"schema":1})", "", ""},
      {R"({"schema":1,"signing_keys_url":null})", "", ""},
      {R"({"schema":1,"signing_keys_url":5})", "", "field signing_keys_url: want a string, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc.has_value());
    auto url = ManifestSigningKeysURL(*doc);
    auto m = DecodeManifest(c.doc);
    // Both readers must refuse the value, but only the message of ManifestSigningKeysURL is
    // compared. The continue keeps the checks below from reading a result that isn't there.
    if (!c.error.empty()) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().message(), c.error);
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(*url, c.url);
    EXPECT_EQ(m->SigningKeysURL, c.url);
  }
}

TEST(Manifest, ParseErrorsTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
  };
  // A missing schema and a literal null both decode to schema 0, so they fail on the version and
  // not on the syntax. Integers must be written as such: 1.0 and 1e3 are refused although their
  // values are whole, and -9223372036854775809 is one below the 64-bit minimum. Errors inside a
  // channel or artifact name the entry first and then the field.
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
    // Accepts the body, so an error in this table comes from decoding or from the schema check.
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
  // This body would also fail to parse, so getting the verifier's message shows that decoding was
  // never reached.
  auto m = ParseManifest("not json at all", v);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "manifest verify: signature does not match");
  // The added "manifest verify" text must wrap the refusal and not replace it, so that callers can
  // still recognise the original error with Is.
  EXPECT_TRUE(Is(m.error(), refusal));
  ASSERT_EQ(v.seen.size(), 1u);
  EXPECT_EQ(v.seen[0], "not json at all");
}

// ---- Fetch ----

// Records the raw bytes it was asked to verify, and refuses when told to.
class RecordingVerifier : public Verifier {
 public:
  Error Verify(std::string_view raw) override {
    seen = std::string(raw);
    return refuse ? Error::New("no trusted signature") : Error();
  }
  // Holds only the latest body; a further call overwrites it.
  std::string seen;
  bool refuse = false;
};

TEST(FetchManifest, UrlStatusCapAndVerification) {
  const std::string doc = R"({"schema":1,"seq":3})";
  std::mutex mu;
  std::vector<std::string> paths;
  std::string next;  // response to the next request
  TestServer server([&](Peer& p) {
    std::string head = p.ReadHead();
    // Without a request head there is nothing to answer, and no path is recorded that would upset
    // the comparisons below.
    if (head.empty()) return;
    std::string response;
    {
      std::lock_guard lock(mu);
      paths.push_back(PathOf(head));
      // /moved gets the document whatever next holds. Otherwise the redirect test would answer the
      // second request with the same redirect again and never reach a final status.
      response = PathOf(head) == "/moved" ? Ok(doc) : next;
    }
    p.Write(response);
  });
  auto fetch = [&](const std::string& base, const std::string& response, RecordingVerifier& v) {
    {
      std::lock_guard lock(mu);
      next = response;
      // Cleared for each fetch, so the path checks see only the requests of the latest one.
      paths.clear();
    }
    return FetchManifest(Context(), nullptr, base, v);
  };
  const std::string root = fmt::format("http://127.0.0.1:{}", server.port());

  // Trailing slashes vanish, a path in the base stays in front.
  for (const std::string& base : {root, root + "/", root + "///"}) {
    SCOPED_TRACE(base);
    RecordingVerifier v;
    auto m = fetch(base, Ok(doc), v);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Manifest.Seq, 3);
    EXPECT_EQ(m->Body, doc);
    EXPECT_EQ(v.seen, doc);
    EXPECT_EQ(paths, std::vector<std::string>{"/v1/update/manifest.json"});
  }
  // Shared by the checks from here on; it accepts everything, as refuse stays false.
  RecordingVerifier v;
  ASSERT_TRUE(fetch(root + "/api/", Ok(doc), v));
  EXPECT_EQ(paths, std::vector<std::string>{"/api/v1/update/manifest.json"});

  // Redirects are followed; the final status is the one tested.
  auto moved = fetch(root, "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n", v);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Body, doc);
  // Both requests are recorded, in order, which shows that the client went to the new location
  // itself.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/update/manifest.json", "/moved"}));
  EXPECT_EQ(fetch(root, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", v).error().message(),
            "get manifest: status 404");

  // The body is cut at 1 MiB: exactly 1 MiB reaches the verifier whole, one byte more is dropped.
  const std::string big = std::string(kManifestMaxBytes - 2, ' ') + "{}";
  EXPECT_FALSE(fetch(root, Ok(big), v));
  EXPECT_EQ(v.seen.size(), kManifestMaxBytes);
  EXPECT_EQ(v.seen, big);
  EXPECT_FALSE(fetch(root, Ok(big + "x"), v));
  EXPECT_EQ(v.seen, big);

  // Verification comes first, even for bytes that are not JSON.
  RecordingVerifier refusing;
  refusing.refuse = true;
  EXPECT_EQ(fetch(root, Ok("not json"), refusing).error().message(), "manifest verify: no trusted signature");
  // This body passes the verifier and parses, so the schema check is what stops it, with the same
  // message as in a direct ParseManifest.
  EXPECT_EQ(fetch(root, Ok(R"({"seq":1})"), v).error().message(), "unsupported manifest schema 0");

  // An empty base leaves a bare path, which cannot be sent; a base that does not parse cannot be built.
  Error empty = FetchManifest(Context(), nullptr, "", v).error();
  EXPECT_TRUE(empty.message().starts_with("get manifest: ")) << empty.message();
  Error bad = FetchManifest(Context(), nullptr, "http://bad host", v).error();
  EXPECT_TRUE(bad.message().starts_with("build manifest request: ")) << bad.message();
}

}  // namespace
}  // namespace tavrel
