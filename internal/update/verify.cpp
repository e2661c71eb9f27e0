/*
 * Decides whether a manifest carries a signature by a pinned anchor or by a key that an anchor has
 * delegated to. Verify tries the anchors first and turns to the signing-keys document only when
 * that fails and another key could help; delegatedKeys then combines the kept file, the network
 * and the checks into a key list for a second attempt. VerifyOffline applies the same checks to
 * documents the caller supplies. Anchors and the kept document are read from disk on each use, so
 * the file at KeptPath is what carries the accepted version from one manifest to the next.
 */
#include "internal/update/verify.h"

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/net/http.h"

namespace tavrel {

namespace {

constexpr int64_t kSigningKeysTimeout = 30 * kSecond;

// Rounds the seconds down, since division in C++ truncates toward zero and would leave a negative
// remainder for times before the epoch: -1 gives sec 0 and nsec -1, corrected to sec -1 and nsec
// 999999999.
UnixTime unixTime(int64_t nanos) {
  int64_t sec = nanos / kSecond, nsec = nanos % kSecond;
  if (nsec < 0) {
    sec -= 1;
    nsec += kSecond;
  }
  return UnixTime{sec, static_cast<int32_t>(nsec)};
}

// The "signing_keys_url" member as the manifest decoder resolves it (exact name, else ignoring case).
Result<std::string> signingKeysURL(const json::Value& doc) {
  std::string url;
  json::Fields f(doc, {"signing_keys_url"});
  if (Error e = f.readString("signing_keys_url", url)) return Fail(e);
  return url;
}

// Entries of other algorithms are skipped because no delegated key could verify them, so they must
// not trigger a fetch.
bool namesOtherKey(std::string_view sig, const std::vector<PublicKey>& anchors) {
  for (const SigEntry& e : ParseSig(sig)) {
    if (e.Algorithm != "ed25519") continue;
    if (std::none_of(anchors.begin(), anchors.end(), [&](const PublicKey& k) { return k.ID == e.KeyID; })) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<PublicKey>> LoadTrustAnchors(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return Fail(Error::Wrap(pem.error(), "trust anchors"));
  auto keys = ParsePublicKeys(*pem);
  if (!keys) return Fail(Wrapf(keys.error(), "trust anchors {}", path));
  return keys;
}

Result<SigningKeys> ReadSigningKeys(std::string_view raw, const std::vector<PublicKey>& anchors) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return Fail(doc.error());
  // The signature is checked before any field is read, so the content of a document no anchor
  // signed is never interpreted.
  if (auto signer = VerifySignedDocument(*doc, anchors); !signer) return Fail(signer.error());
  json::Fields f(doc->Doc, {"schema", "version", "expires", "keys"});
  int64_t schema = 0;
  SigningKeys k;
  std::optional<std::vector<std::string>> pems;
  if (Error e = f.readInt("schema", schema)) return Fail(e);
  if (Error e = f.readInt("version", k.Version)) return Fail(e);
  if (Error e = f.readString("expires", k.Expires)) return Fail(e);
  if (Error e = f.readStringList("keys", pems)) return Fail(e);
  if (schema != 1) return Fail(Errorf("unsupported schema {}", schema));
  auto at = ParseRFC3339(k.Expires);
  if (!at) return Fail(Errorf("expires \"{}\" is not an RFC 3339 date-time", k.Expires));
  k.ExpiresAt = *at;
  // One array element may hold several PEM blocks, and all their keys are appended. A single bad
  // element rejects the whole document. If pems stays unset the loop is skipped and the key list
  // is empty, which is no error here.
  for (size_t i = 0; pems && i < pems->size(); ++i) {
    auto keys = ParsePublicKeys((*pems)[i]);
    if (!keys) return Fail(Wrapf(keys.error(), "keys[{}]", i));
    k.Keys.insert(k.Keys.end(), keys->begin(), keys->end());
  }
  return k;
}

bool Expired(const SigningKeys& keys, int64_t now_nanos) { return keys.ExpiresAt < unixTime(now_nanos); }

namespace {

std::vector<PublicKey> joined(std::vector<PublicKey> anchors, const std::vector<PublicKey>& delegated) {
  anchors.insert(anchors.end(), delegated.begin(), delegated.end());
  return anchors;
}

// Checks the signature, then expiry, then version, and reports the first failure. The floor itself
// is accepted, so fetching the same document again passes: with floor 7, version 7 is accepted and
// 6 refused. Without a floor the version is not compared.
Result<SigningKeys> checkedSigningKeys(std::string_view raw, const std::vector<PublicKey>& anchors,
                                       int64_t now_nanos, std::optional<int64_t> floor) {
  auto keys = ReadSigningKeys(raw, anchors);
  if (!keys) return Fail(keys.error());
  if (Expired(*keys, now_nanos)) return Fail(Errorf("expired at {}", keys->Expires));
  if (floor && keys->Version < *floor)
    return Fail(Errorf("version {} is below the kept version {}", keys->Version, *floor));
  return keys;
}

}  // namespace

Result<std::string> VerifyOffline(std::string_view raw, const std::vector<PublicKey>& anchors,
                                  const std::optional<std::string>& signing_keys, int64_t now_nanos) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return Fail(doc.error());
  if (!signing_keys) return VerifySignedDocument(*doc, anchors);
  // A supplied signing-keys document must pass even when an anchor alone would verify raw, unlike
  // in Verify, which tries the anchors first.
  auto keys = checkedSigningKeys(*signing_keys, anchors, now_nanos, std::nullopt);
  if (!keys) return Fail(Error::Wrap(keys.error(), "signing keys"));
  return VerifySignedDocument(*doc, joined(anchors, keys->Keys));
}

// The kept document, as far as it can be used.
struct SignedManifestVerifier::Kept {
  std::string raw;                  // empty: none
  std::optional<SigningKeys> keys;  // set when it still verifies by the anchors
  Error problem;                    // why it does not
};

SignedManifestVerifier::SignedManifestVerifier(Context ctx, SignedManifestVerifierOptions opts)
    : ctx_(std::move(ctx)), opts_(std::move(opts)) {}

Result<std::string> SignedManifestVerifier::fetch(const std::string& url) {
  std::shared_ptr<const HttpClient> client = opts_.Client;
  if (!client) client = std::make_shared<HttpClient>(HttpClientOptions{.timeout_nanos = kSigningKeysTimeout});
  auto resp = client->Get(ctx_, url);
  if (!resp) return Fail(Error::Wrap(resp.error(), "get signing keys"));
  if ((*resp)->status() != 200) return Fail(Errorf("get signing keys: status {}", (*resp)->status()));
  auto body = ReadAtMost(**resp, kSigningKeysMaxBytes);
  if (!body) return Fail(Error::Wrap(body.error(), "read signing keys"));
  return body;
}

Result<std::vector<PublicKey>> SignedManifestVerifier::delegatedKeys(const std::string& url,
                                                                      const std::vector<PublicKey>& anchors,
                                                                      int64_t now) {
  // After this block, kept has an empty raw (no file), or keys that verified, or a problem saying
  // why they did not. Expiry is not judged yet, because ReadSigningKeys leaves it to the caller.
  Kept kept;
  if (auto raw = ReadFile(opts_.KeptPath)) {
    kept.raw = std::move(*raw);
    auto keys = ReadSigningKeys(kept.raw, anchors);
    if (keys) {
      kept.keys = std::move(*keys);
    } else {
      kept.problem = keys.error();
    }
  } else if (!Is(raw.error(), kNotFound)) {
    // Stops before fetching: with a file that exists but cannot be read, the version to compare
    // against is unknown.
    return Fail(Error::Wrap(raw.error(), "read kept signing keys"));
  }

  auto fetched = fetch(url);
  if (!fetched) {
    const Error& err = fetched.error();
    // Cancellation is returned unwrapped and without trying the kept keys, so the caller sees that
    // the work was stopped.
    if (Is(err, kCancelled)) return Fail(err);
    if (kept.keys && !Expired(*kept.keys, now)) return kept.keys->Keys;
    // The order matters: problem is set only when raw is not empty and keys is unset, so its
    // message is used last.
    std::string why = kept.raw.empty() ? "no kept signing keys document"
                      : kept.keys      ? "kept signing keys document expired at " + kept.keys->Expires
                                       : "kept signing keys document: " + kept.problem.message();
    return Fail(Error::WithCause(err.message() + "; " + why, err));
  }

  std::optional<int64_t> floor;
  if (kept.keys) floor = kept.keys->Version;
  auto keys = checkedSigningKeys(*fetched, anchors, now, floor);
  // A fetched document that fails a check ends the attempt; the kept keys stand in only for a
  // failed fetch.
  if (!keys) return Fail(Error::Wrap(keys.error(), "signing keys"));
  // The exact fetched bytes are stored so that the signature can be checked again on the next
  // load, and identical bytes cause no write. A failed write only warns: the new keys still serve
  // this call, but the next one compares against the older file.
  if (opts_.Keep && *fetched != kept.raw) {
    if (Error e = WriteFileAtomic(opts_.KeptPath, *fetched, ".signing-keys.json.*"); e && opts_.Warn)
      opts_.Warn(Error::Wrap(e, "keep signing keys").message());
  }
  return keys->Keys;
}

Error SignedManifestVerifier::Verify(std::string_view raw) {
  // Cleared first, so that every early return below leaves no key id from an earlier manifest.
  last_key_id_.clear();
  auto anchors = LoadTrustAnchors(opts_.AnchorsPath);
  if (!anchors) return anchors.error();
  auto doc = ReadSignedDocument(raw);
  if (!doc) return doc.error();
  auto signer = VerifySignedDocument(*doc, *anchors);
  if (!signer) {
    auto url = signingKeysURL(doc->Doc);
    if (!url) return url.error();
    // Delegated keys can help only an entry that names a key other than the anchors.
    if (url->empty() || !namesOtherKey(doc->Sig, *anchors)) return signer.error();
    const int64_t now = opts_.Now ? opts_.Now() : WallNanos();
    auto delegated = delegatedKeys(*url, *anchors, now);
    if (!delegated) return delegated.error();
    // The anchors stay in the list, so an entry by either kind of key can verify, and this result
    // replaces the first failure.
    signer = VerifySignedDocument(*doc, joined(*anchors, *delegated));
    if (!signer) return signer.error();
  }
  last_key_id_ = *signer;
  return {};
}

}  // namespace tavrel
