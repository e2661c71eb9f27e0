// Signed documents and the supervisor's manifest verifier: interoperation with the openssl
// command-line tool in both directions, pinned anchors, delegated signing keys fetched from the
// manifest's signing_keys_url, the kept document and every way verification is refused.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/crypto/base64.h"
#include "internal/update/manifest.h"
#include "internal/update/trust.h"
#include "tests/unit/http_server.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

// 2030-06-01T00:00:00Z
constexpr int64_t kNow = 1906502400LL * kSecond;
constexpr const char* kValid = "2031-01-01T00:00:00Z";
// One second before kNow, which puts it just past the limit: a document expiring at 23:59:59 is
// refused when the clock reads 00:00:00.
constexpr const char* kExpired = "2030-05-31T23:59:59Z";

PrivateKey newKey() { return std::move(*PrivateKey::Generate()); }

// Passing false for append makes the new entry replace a "sig" already present. The result is the
// canonical form with sorted members and no white space, which is why tests can search it for text
// such as "seq":7.
std::string sign(std::string_view doc, const PrivateKey& key) { return *SignDocument(doc, key, false); }

// Builds the unsigned document; callers pass it to sign() with the key that is to vouch for the
// list. PEM text holds line breaks, so it goes through AppendQuoted to become a valid JSON string
// instead of being pasted in.
std::string keysDoc(int64_t version, std::string_view expires, const std::vector<const PrivateKey*>& keys) {
  std::string list;
  for (const auto* k : keys) {
    std::string quoted;
    json::AppendQuoted(quoted, PublicKeyPEM(k->Public()));
    list += (list.empty() ? "" : ",") + quoted;
  }
  return fmt::format(R"({{"schema":1,"version":{},"expires":"{}","keys":[{}]}})", version, expires, list);
}

// Both arguments are pasted in without escaping. extra lands between "seq" and "expires", so it
// must be empty or end with a comma, and an escape sequence in keys_url reaches the JSON parser as
// one, which a row of SigningKeysURLRules depends on.
std::string manifest(std::string_view keys_url, std::string_view extra = "") {
  return fmt::format(R"({{"schema":1,"seq":7,{}"expires":"2030-07-01T00:00:00Z",)"
                     R"("channels":{{"stable":{{"version":"1.2.0","rollout_percent":100}}}},"signing_keys_url":"{}"}})",
                     extra, keys_url);
}

// Changes the first occurrence only. A pattern that is not found is recorded as a failure and the
// text comes back unchanged, so a row cannot pass by testing a document that was never altered.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Serves /keys.json from a body the test sets; 404 while there is none.
class KeysServer {
 public:
  // The handler takes the body afresh for each request, so a Serve() between two verifications
  // takes effect without restarting the server. Any other path, or an unset body, gets the 404.
  KeysServer()
      : server_([this](Peer& p) {
          const std::string head = p.ReadHead();
          if (head.empty()) return;
          std::optional<std::string> body;
          {
            std::lock_guard lock(mu_);
            body = body_;
          }
          p.Write(body && PathOf(head) == "/keys.json" ? Ok(*body) : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }) {}
  void Serve(std::optional<std::string> body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  std::string Url() const { return server_.Url("/keys.json"); }

 private:
  std::mutex mu_;
  std::optional<std::string> body_;
  // Declared last, so it is built after the mutex and body its handler uses and destroyed before
  // them.
  TestServer server_;
};

// Each test gets its own directory, server and three keys. The public half of anchor is pinned in
// the anchors file, delegated becomes acceptable through a keys document that anchor signed, and
// stranger is in neither unless a test puts it there.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anchors_path = dir.path() + "/update-keys.pem";
    kept_path = dir.path() + "/signing-keys.json";
    // An Error converts to true on failure, hence ASSERT_FALSE around a call that must succeed.
    ASSERT_FALSE(WriteFileAtomic(anchors_path, PublicKeyPEM(anchor.Public()), ".k.*"));
  }

  // Paths are read when this is called, so a test that moves kept_path has to do so first. The
  // clock stands still at kNow, and both callbacks append to the fixture's vectors, which a
  // looping test clears where it needs a fresh start.
  SignedManifestVerifierOptions options() {
    SignedManifestVerifierOptions o;
    o.AnchorsPath = anchors_path;
    o.KeptPath = kept_path;
    o.Now = [] { return kNow; };
    o.Warn = [this](std::string_view w) { warnings.emplace_back(w); };
    o.Alarm = [this](std::string_view name, std::string_view reason) {
      alarms.push_back(std::string(name) + " reason=" + std::string(reason));
    };
    return o;
  }

  // ParseManifest's error text ("" when the manifest verifies and decodes) and the signer.
  std::pair<std::string, std::string> check(std::string_view raw, Context ctx = {}) {
    // A new verifier per call, so a check starts without what an earlier verifier held; what
    // passes from one check to the next is on disk.
    SignedManifestVerifier v(ctx, options());
    auto m = ParseManifest(raw, v);
    return {m ? "" : m.error().message(), v.LastKeyID()};
  }

  // Any read failure gives nullopt, not just a missing file.
  std::optional<std::string> kept() {
    auto r = ReadFile(kept_path);
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }

  TempDir dir;
  std::string anchors_path, kept_path;
  PrivateKey anchor = newKey(), delegated = newKey(), stranger = newKey();
  KeysServer server;
  std::vector<std::string> warnings;
  std::vector<std::string> alarms;
};

// Each row fixes the three inputs of a verification (manifest, served keys document, kept keys
// document) and checks the error, the signer, the kept file afterwards and the alarm. The
// documents are built once up front, because rows compare kept files byte for byte.
TEST_F(VerifierTest, RefusalTable) {
  const std::string A = anchor.Public().ID, D = delegated.Public().ID, X = stranger.Public().ID;
  const std::string url = server.Url();
  const int closed = ClosedPort();
  const std::string dead_url = fmt::format("http://127.0.0.1:{}/keys.json", closed);
  // The shared start of the errors for a dead URL; what follows the semicolon says why the kept
  // document could not stand in for the fetch.
  const std::string unreachable =
      fmt::format("manifest verify: get signing keys: Get \"{}\": dial tcp 127.0.0.1:{}: connection refused; ", dead_url, closed);

  const std::string by_anchor = sign(manifest(url), anchor);
  const std::string by_delegated = sign(manifest(url), delegated);
  const std::string keys_v5 = sign(keysDoc(5, kValid, {&delegated}), anchor);
  // Same version 5 but another expiry, so its bytes differ from keys_v5 and the row can tell that
  // the kept file was rewritten.
  const std::string keys_v5_again = sign(keysDoc(5, "2031-02-01T00:00:00Z", {&delegated}), anchor);
  const std::string keys_v4 = sign(keysDoc(4, kValid, {&delegated}), anchor);
  const std::string keys_v6 = sign(keysDoc(6, kValid, {&delegated}), anchor);
  const std::string keys_expired = sign(keysDoc(6, kExpired, {&delegated}), anchor);
  // Its signer is the key it lists: a delegated key may sign manifests but not hand out trust
  // itself.
  const std::string keys_by_delegated = sign(keysDoc(6, kValid, {&delegated}), delegated);
  // Edited after signing: the signature by anchor no longer matches, while the version stays
  // readable and now claims 50.
  const std::string keys_tampered = replace(keys_v5, "\"version\":5", "\"version\":50");
  // A well-formed signature over the same manifest made by another key, so placing it under A's id
  // fails in the signature check and not in parsing.
  const std::string sig_of_other = ParseSig(ReadSignedDocument(by_delegated)->Sig)[0].Signature;

  struct Row {
    std::string name;
    std::string manifest;
    std::optional<std::string> served;  // the signing-keys document at the URL; none: 404
    std::optional<std::string> kept;    // the kept document before; none: no file
    std::string want;                   // ParseManifest's error; "" verifies
    std::string signer;
    // The file can change even when the manifest is refused, if a good keys document was fetched
    // on the way: the row signed by stranger ends with keys_v5 kept.
    std::optional<std::string> kept_after;  // none: no file
    std::string alarm = "";                 // the reason of the one alarm raised; "": none
  };
  const std::string untrusted_kept = "kept signing keys document " + kept_path + ": ";
  // Not signed by an anchor, hence untrusted, but its claimed version 3 is below the served 5 and
  // so does not block it.
  const std::string keys_v3_by_delegated = sign(keysDoc(3, kValid, {&delegated}), delegated);
  // A kept document stands in when the URL is unreachable or answers 404, not when a fetched
  // document is refused: an expired version 6 fails although a valid version 5 is kept. Error
  // columns follow from the text: the 60 bytes
  // {"channels":{"stable":{"rollout_percent":100,"version":"1.2. come before the bad byte, giving
  // column 61, and the 11 bytes of {"version": end just before column 12.
  const std::vector<Row> rows = {
      {"signed by an anchor", by_anchor, std::nullopt, std::nullopt, "", A, std::nullopt},
      {"signed by a delegated key, document kept", by_delegated, keys_v5, std::nullopt, "", D, keys_v5},
      {"white space and member order do not matter",
       "\n{ \"sig\" : \"" + ReadSignedDocument(by_anchor)->Sig + "\",\n" + manifest(url).substr(1) + "\n",
       std::nullopt, std::nullopt, "", A, std::nullopt},
      {"a field changed", replace(by_anchor, "\"seq\":7", "\"seq\":8"), std::nullopt, std::nullopt,
       "manifest verify: bad signature by key " + A, "", std::nullopt},
      {"a member added", replace(by_anchor, "{", "{\"min_agent_version\":\"9\","), std::nullopt, std::nullopt,
       "manifest verify: bad signature by key " + A, "", std::nullopt},
      {"a duplicate key", replace(by_anchor, "{", "{\"seq\":7,"), std::nullopt, std::nullopt,
       "manifest verify: duplicate key \"seq\"", "", std::nullopt},
      {"a duplicate sig", replace(by_anchor, "{", "{\"sig\":\"\","), std::nullopt, std::nullopt,
       "manifest verify: duplicate key \"sig\"", "", std::nullopt},
      {"a float", replace(by_anchor, "\"seq\":7", "\"seq\":7.0"), std::nullopt, std::nullopt,
       "manifest verify: number 7.0 has a fraction or exponent", "", std::nullopt},
      {"an unknown key id only", sign(manifest(""), stranger), std::nullopt, std::nullopt,
       "manifest verify: no trusted signature: key " + X + " is not trusted", "", std::nullopt},
      {"a bad signature beside an unknown key",
       replace(by_anchor, ReadSignedDocument(by_anchor)->Sig,
               "ed25519:" + X + ":" + sig_of_other + ", ed25519:" + A + ":" + sig_of_other),
       keys_v5, std::nullopt, "manifest verify: bad signature by key " + A, "", keys_v5},
      {"entries of other algorithms are ignored",
       replace(by_anchor, "\"sig\":\"", "\"sig\":\"rsa:0011223344556677:AAAA, ed25519:short:AAAA,"), std::nullopt,
       std::nullopt, "", A, std::nullopt},
      {"no signature", manifest(""), std::nullopt, std::nullopt, "manifest verify: no signature", "", std::nullopt},
      {"keys document signed by a delegated key", by_delegated, keys_by_delegated, std::nullopt,
       "manifest verify: signing keys: no trusted signature: key " + D + " is not trusted", "", std::nullopt},
      {"expired keys document", by_delegated, keys_expired, keys_v5,
       std::string("manifest verify: signing keys: expired at ") + kExpired, "", keys_v5},
      {"keys document version rolled back", by_delegated, keys_v4, keys_v5,
       "manifest verify: signing keys: version 4 is below the kept version 5", "", keys_v5},
      {"the same version is accepted", by_delegated, keys_v5_again, keys_v5, "", D, keys_v5_again},
      {"a newer version replaces the kept one", by_delegated, keys_v6, keys_v5, "", D, keys_v6},
      // A kept document that can no longer be trusted never serves, but the version it claims stays
      // the floor: damage to it must not open the way to a rolled-back document.
      {"a kept document that no longer verifies keeps its floor", by_delegated, keys_v4, keys_tampered,
       "manifest verify: signing keys: version 4 is below the kept version 50", "", keys_tampered,
       untrusted_kept + "bad signature by key " + A},
      {"a newer document replaces an untrusted kept one", by_delegated, keys_v5, keys_v3_by_delegated, "", D, keys_v5,
       untrusted_kept + "no trusted signature: key " + D + " is not trusted"},
      {"a kept document without a readable version refuses every fetched one", by_delegated, keys_v6,
       std::string("{\"version\":"),
       "manifest verify: signing keys: the kept document has no readable version, so a rollback cannot be ruled "
       "out: not JSON: parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal",
       "", std::string("{\"version\":"),
       untrusted_kept +
           "not JSON: parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"unreachable without a kept document", sign(manifest(dead_url), delegated), std::nullopt, std::nullopt,
       unreachable + "no kept signing keys document", "", std::nullopt},
      {"unreachable with a kept document", sign(manifest(dead_url), delegated), std::nullopt, keys_v5, "", D,
       keys_v5},
      {"unreachable with an expired kept document", sign(manifest(dead_url), delegated), std::nullopt, keys_expired,
       unreachable + "kept signing keys document expired at " + kExpired, "", keys_expired},
      {"unreachable with a tampered kept document", sign(manifest(dead_url), delegated), std::nullopt, keys_tampered,
       unreachable + "kept signing keys document: bad signature by key " + A, "", keys_tampered,
       untrusted_kept + "bad signature by key " + A},
      {"status 404 with a kept document", by_delegated, std::nullopt, keys_v5, "", D, keys_v5},
      {"status 404 without", by_delegated, std::nullopt, std::nullopt,
       "manifest verify: get signing keys: status 404; no kept signing keys document", "", std::nullopt},
      {"signed by a stranger although keys were fetched", sign(manifest(url), stranger), keys_v5, std::nullopt,
       "manifest verify: no trusted signature: key " + X + " is not trusted", "", keys_v5},
      {"not JSON", "<html>hello</html>", std::nullopt, std::nullopt,
       "manifest verify: not JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal",
       "", std::nullopt},
      {"invalid UTF-8", replace(by_anchor, "1.2.0", "1.2.\xff"), std::nullopt, std::nullopt,
       "manifest verify: not JSON: parse error at line 1, column 61: syntax error while parsing value - invalid "
       "string: ill-formed UTF-8 byte",
       "", std::nullopt},
      {"a JSON array", "[1]", std::nullopt, std::nullopt, "manifest verify: not a JSON object", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(kept_path.c_str());
    // The kept file is removed first in each row, so a row without one does not inherit the
    // previous row's.
    if (row.kept) {
      ASSERT_FALSE(WriteFileAtomic(kept_path, *row.kept, ".k.*"));
    }
    server.Serve(row.served);
    alarms.clear();
    auto [err, signer] = check(row.manifest);
    EXPECT_EQ(err, row.want);
    if (row.alarm.empty()) {
      // alarms[0] is evaluated only when the expectation fails, that is when the vector is not
      // empty.
      EXPECT_TRUE(alarms.empty()) << alarms[0];
    } else {
      ASSERT_EQ(alarms.size(), 1u);
      EXPECT_EQ(alarms[0], "kept_signing_keys reason=" + row.alarm);
    }
    EXPECT_EQ(signer, row.signer);
    EXPECT_EQ(kept(), row.kept_after);
    struct stat st{};
    // The mode is checked where the verifier must have written the file; an unchanged one may
    // still be the copy that the test itself put there.
    if (row.kept_after && row.kept_after != row.kept) {
      ASSERT_EQ(::stat(kept_path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  // Never cleared in the loop, so this covers the whole table: refusals and alarms do not also go
  // to Warn.
  EXPECT_TRUE(warnings.empty());
}

// A kept document that cannot be read fails the verification closed and raises the alarm; it is
// never read into memory nor waited on.
TEST_F(VerifierTest, UnreadableKeptDocumentFailsClosedWithAnAlarm) {
  // The served document is in order, so a refusal can come from the kept file alone.
  server.Serve(sign(keysDoc(1, kValid, {&delegated}), anchor));
  const std::string by_delegated = sign(manifest(server.Url()), delegated);
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.name);
    // remove_all also clears a directory, which unlink would leave in place.
    std::filesystem::remove_all(kept_path);
    ASSERT_TRUE(bad.make(kept_path));
    alarms.clear();
    auto [err, signer] = check(by_delegated);
    EXPECT_TRUE(err.starts_with("manifest verify: read kept signing keys: read " + kept_path + ": ")) << err;
    EXPECT_EQ(signer, "");
    ASSERT_EQ(alarms.size(), 1u);
    // The alarm carries the verifier's own error; "manifest verify: " is put in front by
    // ParseManifest, so its 17 characters are cut off before comparing.
    EXPECT_EQ(alarms[0], "kept_signing_keys reason=" + err.substr(std::string("manifest verify: ").size()));
  }
  std::filesystem::remove_all(kept_path);
}

// Where the signing keys may come from, checked before anything is fetched: the manifest that
// names the URL is not yet authenticated.
TEST_F(VerifierTest, SigningKeysURLRules) {
  const std::string keys = sign(keysDoc(1, kValid, {&delegated}), anchor);
  server.Serve(keys);
  const std::string url = server.Url();  // http://127.0.0.1:PORT/keys.json
  const std::string origin = url.substr(0, url.size() - std::string("/keys.json").size());
  struct Row {
    const char* name;
    std::string base, ref;
    std::string want;  // "" verifies through the fetched keys
  };
  // A relative reference resolves as a link would: base path /v1/ with ../keys.json gives
  // /keys.json. The scheme must not drop from https to http, while a different host is accepted.
  // In the last row the JSON text holds a backslash and an n, which decode to a real line break in
  // the URL.
  const std::vector<Row> rows = {
      {"absolute, no base", "", url, ""},
      {"relative to the base", origin, "keys.json", ""},
      {"relative to a base with a path", origin + "/v1/", "../keys.json", ""},
      {"rooted path", origin + "/api", "/keys.json", ""},
      {"absolute http under an http base", "http://other.example", url, ""},
      {"relative without a base", "", "keys.json", "manifest verify: signing_keys_url keys.json: scheme must be http or https"},
      {"file scheme", origin, "file:///etc/shadow", "manifest verify: signing_keys_url file:///etc/shadow: scheme must be http or https"},
      {"ftp scheme", origin, "ftp://127.0.0.1/keys.json",
       "manifest verify: signing_keys_url ftp://127.0.0.1/keys.json: scheme must be http or https"},
      {"downgrade from https", "https://update.example", url,
       "manifest verify: signing_keys_url " + url + ": must be https, as api_base is"},
      {"no host", "", "http:///keys.json", "manifest verify: signing_keys_url http:///keys.json: no host"},
      {"control characters", origin, "keys.json\\nx", "manifest verify: signing_keys_url: net/url: invalid control character in URL"},
  };
  for (const Row& row : rows) {
    // With no kept document at the start, its presence afterwards shows that keys were fetched and
    // accepted.
    SCOPED_TRACE(row.name);
    ::unlink(kept_path.c_str());
    auto o = options();
    o.BaseURL = row.base;
    SignedManifestVerifier v(Context{}, o);
    // Signing with the delegated key forces the fetch, since the anchors file alone cannot vouch
    // for it.
    auto m = ParseManifest(sign(manifest(row.ref), delegated), v);
    EXPECT_EQ(m ? "" : m.error().message(), row.want);
    // Nothing was fetched for a refused URL.
    EXPECT_EQ(kept().has_value(), row.want.empty());
  }
}

// A missing, empty or wrong anchors file fails every verification, naming the file.
TEST_F(VerifierTest, AnchorProblemsFailEveryVerification) {
  // Signed by the anchor and without a keys URL, so the anchors file is the one thing that
  // decides.
  const std::string by_anchor = sign(manifest(""), anchor);
  struct Row {
    const char* name;
    std::optional<std::string> anchors;  // none: no file
    std::string want;
  };
  // The last row lists stranger first and anchor second: any key in the file may match, whatever
  // its position.
  const std::vector<Row> rows = {
      {"missing", std::nullopt,
       "manifest verify: trust anchors: open " + anchors_path + ": No such file or directory"},
      {"empty", "", "manifest verify: trust anchors " + anchors_path + ": no public key"},
      {"a private key", *anchor.PEM(),
       "manifest verify: trust anchors " + anchors_path + ": key 1: a \"PRIVATE KEY\" block, not a public key"},
      {"the right key", PublicKeyPEM(stranger.Public()) + PublicKeyPEM(anchor.Public()), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(anchors_path.c_str());
    if (row.anchors) {
      ASSERT_FALSE(WriteFileAtomic(anchors_path, *row.anchors, ".k.*"));
    }
    EXPECT_EQ(check(by_anchor).first, row.want);
    // Anchors are loaded before the document is parsed, so bad anchors win over bad JSON. Thirty
    // characters are enough to tell "manifest verify: trust anchors" from "manifest verify: not
    // JSON: par".
    EXPECT_EQ(check("not even JSON").first.substr(0, 30),
              row.want.empty() ? "manifest verify: not JSON: par" : row.want.substr(0, 30));
  }
}

// Text outside the anchors' PEM blocks never fails a verification, but the verifier says once which
// line it ignored: a pasted key that lost its BEGIN line would otherwise go unnoticed.
TEST_F(VerifierTest, TextOutsideTheAnchorBlocksIsReportedOnce) {
  const std::string pem = PublicKeyPEM(anchor.Public());
  const std::string by_anchor = sign(manifest(""), anchor);
  struct Row {
    const char* name;
    std::string file;
    std::vector<std::string> want;  // warnings after two verifications
  };
  const std::string where = "trust anchors " + anchors_path + ": line ";
  const std::vector<Row> rows = {
      {"blocks and blank lines only", "\n" + pem + "\n \t\n" + pem, {}},
      {"a comment", "# release root, 2026\n" + pem,
       {where + "1 is outside the PEM blocks and ignored: \"# release root, 2026\""}},
      {"key lines without their BEGIN line", pem + "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                                                  "-----END PUBLIC KEY-----\n",
       {where + "4 is outside the PEM blocks and ignored: \"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\""
                " (and 1 more such lines)"}},
      {"a long line", pem + std::string(300, '#'),
       {where + "4 is outside the PEM blocks and ignored: \"" + std::string(80, '#') + "...(220 more bytes)\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    warnings.clear();
    ASSERT_FALSE(WriteFileAtomic(anchors_path, row.file, ".k.*"));
    // One verifier serves both calls: the second finds the same text and must stay silent.
    SignedManifestVerifier v(Context{}, options());
    EXPECT_FALSE(v.Verify(by_anchor));
    EXPECT_FALSE(v.Verify(by_anchor));
    EXPECT_EQ(warnings, row.want);
  }
  // The same verifier tells again once the text changes.
  warnings.clear();
  SignedManifestVerifier v(Context{}, options());
  ASSERT_FALSE(WriteFileAtomic(anchors_path, "# one\n" + pem, ".k.*"));
  EXPECT_FALSE(v.Verify(by_anchor));
  // The clean file in between adds no warning, so three verifications yield two.
  ASSERT_FALSE(WriteFileAtomic(anchors_path, pem, ".k.*"));
  EXPECT_FALSE(v.Verify(by_anchor));
  ASSERT_FALSE(WriteFileAtomic(anchors_path, "# two\n" + pem, ".k.*"));
  EXPECT_FALSE(v.Verify(by_anchor));
  EXPECT_EQ(warnings, (std::vector<std::string>{where + "1 is outside the PEM blocks and ignored: \"# one\"",
                                                where + "1 is outside the PEM blocks and ignored: \"# two\""}));
}

// Stopping the supervisor cancels the keys fetch, and the kept document does not stand in for it.
TEST_F(VerifierTest, CancelledFetchIsNotReplacedByTheKeptDocument) {
  ASSERT_FALSE(WriteFileAtomic(kept_path, sign(keysDoc(1, kValid, {&delegated}), anchor), ".k.*"));
  server.Serve(sign(keysDoc(1, kValid, {&delegated}), anchor));
  Context ctx;
  ctx.Cancel();
  SignedManifestVerifier v(ctx, options());
  // Verify is called directly, so the message lacks ParseManifest's prefix; Is() still finds
  // kCancelled beneath the added context.
  Error err = v.Verify(sign(manifest(server.Url()), delegated));
  EXPECT_TRUE(Is(err, kCancelled)) << err.message();
  EXPECT_EQ(err.message(), "get signing keys: Get \"" + server.Url() + "\": context cancelled");
}

// A document that cannot be kept still serves this verification; the failure is reported.
TEST_F(VerifierTest, KeepFailureIsReportedNotFatal) {
  // Set before check() builds the options. The parent directory does not exist, so reading finds
  // no kept document and writing fails at the temporary file.
  kept_path = dir.path() + "/missing-dir/signing-keys.json";
  server.Serve(sign(keysDoc(1, kValid, {&delegated}), anchor));
  auto [err, signer] = check(sign(manifest(server.Url()), delegated));
  EXPECT_EQ(err, "");
  EXPECT_EQ(signer, delegated.Public().ID);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("keep signing keys: create temp: ")) << warnings[0];
}

// A dry run reads the kept document but never writes it.
TEST_F(VerifierTest, DryRunKeepsNothing) {
  server.Serve(sign(keysDoc(1, kValid, {&delegated}), anchor));
  auto opts = options();
  opts.Keep = false;
  SignedManifestVerifier v(Context{}, opts);
  EXPECT_FALSE(v.Verify(sign(manifest(server.Url()), delegated)));
  EXPECT_EQ(kept(), std::nullopt);
}

// ---- Signed documents ----

constexpr std::string_view kManifest = R"({
  "schema": 1, "seq": 42, "expires": "2030-01-01T00:00:00Z",
  "channels": {"stable": {"version": "1.2.0", "rollout_percent": 100}},
  "artifacts": {"linux/amd64": {"url": "https://u.example/a", "sha256": "00", "size": 1}}
})";

// A manifest whose only signature openssl made over our canonical bytes verifies with ours, and
// one that we signed verifies with openssl.
TEST(SignedDocument, InteroperatesWithOpenssl) {
  TempDir dir;
  const std::string d = dir.path();
  auto doc = ReadSignedDocument(kManifest);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  writeFile(d + "/canonical.bin", doc->SignedBytes);

  // Ed25519 signs the message itself, so -rawin passes the file unhashed.
  ASSERT_EQ(RunCommand("openssl genpkey -algorithm ED25519 -out " + d + "/k.pem 2>&1 && openssl pkey -in " + d +
                "/k.pem -pubout -out " + d + "/k.pub 2>&1 && openssl pkeyutl -sign -rawin -inkey " + d +
                "/k.pem -in " + d + "/canonical.bin -out " + d + "/sig.bin 2>&1"),
            0);
  auto anchors = LoadTrustAnchors(d + "/k.pub");
  ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
  std::string signed_by_openssl(kManifest);
  // Goes in before the last closing brace, after existing members, hence the leading comma.
  signed_by_openssl.insert(signed_by_openssl.rfind('}'),
                           ",\n  \"sig\": \"" + FormatSigEntry((*anchors)[0], *ReadFile(d + "/sig.bin")) + "\"\n");
  auto id = VerifyOffline(signed_by_openssl, *anchors, std::nullopt, 0);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, (*anchors)[0].ID);

  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto ours = SignDocument(kManifest, *key, false);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  auto parsed = ReadSignedDocument(*ours);
  ASSERT_TRUE(parsed.has_value());
  // Signing leaves the signed bytes as they were, since "sig" is not part of them; canonical.bin
  // therefore serves this direction too.
  EXPECT_EQ(parsed->SignedBytes, doc->SignedBytes);
  const auto entries = ParseSig(parsed->Sig);
  ASSERT_EQ(entries.size(), 1u);
  writeFile(d + "/ours.pub", PublicKeyPEM(key->Public()));
  // openssl expects the raw signature bytes, not the base64 text of the entry.
  writeFile(d + "/ours.sig", *Base64Decode(entries[0].Signature));
  std::string out;
  EXPECT_EQ(RunCommand("openssl pkeyutl -verify -rawin -pubin -inkey " + d + "/ours.pub -in " + d +
                    "/canonical.bin -sigfile " + d + "/ours.sig 2>&1",
                &out),
            0)
      << out;
  EXPECT_EQ(out, "Signature Verified Successfully\n");
  // openssl reads our private key file as well.
  auto pem = key->PEM();
  ASSERT_TRUE(pem.has_value());
  writeFile(d + "/ours.key", *pem);
  // Without 2>&1, because the output must equal our PEM byte for byte.
  EXPECT_EQ(RunCommand("openssl pkey -in " + d + "/ours.key -pubout", &out), 0);
  EXPECT_EQ(out, PublicKeyPEM(key->Public()));
}

// "sig" is found by what its key decodes to, however it is spelt, and never signed.
TEST(SignedDocument, SigSpeltWithAnEscape) {
  auto doc = ReadSignedDocument(R"({"b":1,"\u0073ig":"ed25519:x:y","a":[2]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->Sig, "ed25519:x:y");
  EXPECT_EQ(doc->SignedBytes, R"({"a":[2],"b":1})");

  auto twice = ReadSignedDocument(R"({"sig":"","\u0073ig":""})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "duplicate key \"sig\"");

  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  auto resigned = SignDocument(R"({"b":1,"\u0073ig":"ed25519:x:y","a":[2]})", *key, false);
  ASSERT_TRUE(resigned.has_value()) << resigned.error().message();
  // The old entry is gone and the key is written plainly; sorting puts "sig" after "a" and "b".
  EXPECT_EQ(*resigned, R"({"a":[2],"b":1,"sig":")" + ParseSig(ReadSignedDocument(*resigned)->Sig)[0].Text + "\"}");
  auto id = VerifyOffline(*resigned, {key->Public()}, std::nullopt, 0);
  ASSERT_TRUE(id.has_value()) << id.error().message();
}

// Two keys side by side during a rotation: --append keeps the other key's entry and replaces an
// earlier entry of the same key; plain signing replaces the whole "sig".
TEST(SignedDocument, AppendKeepsOtherEntries) {
  auto old_key = PrivateKey::Generate(), new_key = PrivateKey::Generate();
  ASSERT_TRUE(old_key.has_value() && new_key.has_value());
  auto once = SignDocument(kManifest, *old_key, false);
  ASSERT_TRUE(once.has_value());
  auto both = SignDocument(*once, *new_key, true);
  ASSERT_TRUE(both.has_value());
  // The earlier entry of old_key is dropped and its new one goes to the end, so the order turns
  // from old, new to new, old.
  auto again = SignDocument(*both, *old_key, true);
  ASSERT_TRUE(again.has_value());
  auto replaced = SignDocument(*again, *new_key, false);
  ASSERT_TRUE(replaced.has_value());

  auto ids = [](const std::string& raw) {
    std::vector<std::string> out;
    for (const auto& e : ParseSig(ReadSignedDocument(raw)->Sig)) out.push_back(e.KeyID);
    return out;
  };
  const std::string o = old_key->Public().ID, n = new_key->Public().ID;
  EXPECT_EQ(ids(*both), (std::vector<std::string>{o, n}));
  EXPECT_EQ(ids(*again), (std::vector<std::string>{n, o}));
  EXPECT_EQ(ids(*replaced), (std::vector<std::string>{n}));
  // Each key alone is enough: an entry by a key outside the given list does not spoil the one that
  // matches.
  for (const auto& key : {&*old_key, &*new_key}) {
    SCOPED_TRACE(key->Public().ID);
    auto id = VerifyOffline(*again, {key->Public()}, std::nullopt, 0);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, key->Public().ID);
  }
  // Signing refuses what cannot be verified.
  auto floaty = SignDocument(R"({"schema":1,"seq":1.5})", *old_key, false);
  ASSERT_FALSE(floaty.has_value());
  // The same text as in the float row of RefusalTable: signing and verifying read documents under
  // one rule.
  EXPECT_EQ(floaty.error().message(), "number 1.5 has a fraction or exponent");
}

}  // namespace
}  // namespace tavrel
