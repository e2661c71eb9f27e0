/*
 * Splits a signed JSON document into canonical bytes and signature text, checks or creates Ed25519
 * signatures over those bytes, and decides which keys may vouch for a manifest. ReadSignedDocument
 * comes first in both signing and verifying, so both cover the same bytes. Verification tries the
 * pinned anchors first. If they fail and the manifest points to a signing-keys document, that
 * document is fetched, checked against the anchors and a version floor, and its keys join the
 * anchors for a second try. The kept copy on disk supplies the floor and stands in when a fetch
 * fails, so it is read before the network is used.
 */
#include "internal/update/trust.h"

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/crypto/base64.h"
#include "internal/json/canonical.h"
#include "internal/json/strict.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace tavrel {

namespace {

constexpr std::string_view kSig = "sig";
constexpr std::string_view kEd25519 = "ed25519";

// The parser's message without the input it quotes ("; last read: '...'"): the bytes are
// unauthenticated and end up in log lines.
std::string withoutQuote(std::string msg) {
  // The cut runs from the first opening marker to the last "'; expected ", so quoted input that
  // contains either marker itself does not end the cut early. For "bad; last read: 'x'; expected
  // y" the result is "bad; expected y": the +1 steps over the closing quote.
  const size_t at = msg.find("; last read: '");
  if (at == std::string::npos) return msg;
  const size_t expected = msg.rfind("'; expected ");
  return msg.substr(0, at) + (expected != std::string::npos && expected > at ? msg.substr(expected + 1) : "");
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Upper-case hex does not count, because ids are later compared as plain text.
// VerifySignedDocument skips entries that fail this test, so the key ids in its errors are 16 hex
// digits long.
bool isKeyID(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<SignedDocument> ReadSignedDocument(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(Error::New("not JSON: " + withoutQuote(parsed.error().message())));
  if (parsed->kind() != json::Value::Kind::Object) return Fail(Error::New("not a JSON object"));
  SignedDocument d;
  d.Doc = std::move(*parsed);
  // "sig" is left out of the canonical form, so its duplicates are caught here.
  std::optional<json::Value> sig;
  // The scan runs to the end even after a match, since a second "sig" would leave it unclear which
  // text holds the signatures.
  for (const auto& [key, value] : d.Doc.members()) {
    if (key != kSig) continue;
    if (sig) return Fail(Error::New("duplicate key \"sig\""));
    sig = value;
  }
  if (sig) {
    if (sig->kind() != json::Value::Kind::String) return Fail(Error::New("\"sig\" is not a string"));
    d.Sig = sig->string();
  }
  // With nullopt the member is dropped and nothing takes its place; SignDocument makes the same
  // call with a new text to put it back. Other duplicate keys and numbers that have no canonical
  // form fail here, before any signature is looked at.
  auto canonical = json::CanonicalObject(d.Doc, kSig, std::nullopt);
  if (!canonical) return Fail(canonical.error());
  d.SignedBytes = std::move(*canonical);
  return d;
}

// Splits only and judges nothing: malformed entries are returned too, so that SignDocument can
// carry them over unchanged. For "ed25519:ab:QQ==, x" the first entry gets all three parts, while
// the second has Algorithm "x" and an empty KeyID and Signature.
std::vector<SigEntry> ParseSig(std::string_view sig) {
  std::vector<SigEntry> entries;
  for (;;) {
    const size_t comma = sig.find(',');
    const std::string_view entry = trimBlanks(sig.substr(0, comma));
    if (!entry.empty()) {
      const size_t a = entry.find(':');
      // Both colons must be present before KeyID and Signature are filled. Further colons stay in
      // Signature.
      const size_t b = a == std::string_view::npos ? a : entry.find(':', a + 1);
      SigEntry e;
      e.Text = std::string(entry);
      e.Algorithm = std::string(entry.substr(0, a));
      if (b != std::string_view::npos) {
        e.KeyID = std::string(entry.substr(a + 1, b - a - 1));
        e.Signature = std::string(entry.substr(b + 1));
      }
      entries.push_back(std::move(e));
    }
    // The last piece has no comma after it, so the exit comes after that piece is stored. A text
    // ending in a comma takes one more round with an empty piece, which adds nothing.
    if (comma == std::string_view::npos) return entries;
    sig.remove_prefix(comma + 1);
  }
}

std::string FormatSigEntry(const PublicKey& key, std::string_view signature) {
  return std::string(kEd25519) + ":" + key.ID + ":" + Base64Encode(signature);
}

// One valid entry is enough, wherever it stands; failures are only collected on the way and
// reported after the loop. With entries by an unknown key, then a bad one and a good one by
// trusted keys, the id of the good one is returned.
Result<std::string> VerifySignedDocument(const SignedDocument& doc, const std::vector<PublicKey>& trusted) {
  if (trimBlanks(doc.Sig).empty()) return Fail(Error::New("no signature"));
  std::vector<std::string> untrusted;
  std::string bad;
  for (const SigEntry& e : ParseSig(doc.Sig)) {
    if (e.Algorithm != kEd25519 || !isKeyID(e.KeyID)) continue;
    // The first key with a matching id is used, so the order of `trusted` matters if two keys
    // share an id.
    auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return k.ID == e.KeyID; });
    if (key == trusted.end()) {
      if (std::find(untrusted.begin(), untrusted.end(), e.KeyID) == untrusted.end()) untrusted.push_back(e.KeyID);
      continue;
    }
    const auto signature = Base64Decode(e.Signature);
    if (signature && VerifyEd25519(key->Raw, doc.SignedBytes, *signature)) return key->ID;
    // A signature that is not valid base64 counts as bad just like one that does not match. Only
    // the first such key is named, and the loop goes on because a later entry may still verify.
    if (bad.empty()) bad = key->ID;
  }
  if (!bad.empty()) return Fail(Errorf("bad signature by key {}", bad));
  if (untrusted.size() == 1) return Fail(Errorf("no trusted signature: key {} is not trusted", untrusted[0]));
  if (!untrusted.empty()) {
    std::string ids;
    for (const auto& id : untrusted) ids += (ids.empty() ? "" : ", ") + id;
    return Fail(Errorf("no trusted signature: keys {} are not trusted", ids));
  }
  return Fail(Error::New("no trusted signature: no ed25519 entry"));
}

// Signs the canonical bytes without "sig", not `raw` itself, so spacing in the input does not
// matter and adding signatures later leaves earlier ones valid. Without `append` the existing
// entries are dropped.
Result<std::string> SignDocument(std::string_view raw, const PrivateKey& key, bool append) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return Fail(doc.error());
  auto signature = key.Sign(doc->SignedBytes);
  if (!signature) return Fail(signature.error());
  std::string sig;
  if (append) {
    for (const SigEntry& e : ParseSig(doc->Sig)) {
      // Skipping this key's earlier entry keeps repeated signing from piling up entries. The
      // others are copied from Text, including those of algorithms not handled here.
      if (e.Algorithm == kEd25519 && e.KeyID == key.Public().ID) continue;
      // The comma can be added each time because the new entry always follows.
      sig += e.Text + ",";
    }
  }
  sig += FormatSigEntry(key.Public(), *signature);
  return json::CanonicalObject(doc->Doc, kSig, sig);
}

namespace {

constexpr int64_t kSigningKeysTimeout = 30 * kSecond;

// The URL the signing keys are fetched from: `ref` resolved against the API base (taken as a
// directory, so "keys.json" lands beneath its path), http or https only, and https whenever the base
// is https (no downgrade of the transport the operator chose). Checked before anything is fetched:
// the manifest is not yet authenticated.
Result<std::string> resolveSigningKeysURL(const std::string& base, const std::string& ref) {
  auto r = ParseUrl(ref);
  // When the parse error has a cause, only the cause is passed on, under the field's name.
  if (!r) return Fail(Error::Wrap(r.error().cause() ? r.error().cause() : r.error(), "signing_keys_url"));
  Url u = *r;
  std::string base_scheme;
  if (!base.empty()) {
    auto b = ParseUrl(base.ends_with('/') ? base : base + "/");
    if (!b) return Fail(Error::Wrap(b.error(), "api_base"));
    base_scheme = b->scheme;
    if (b->scheme.empty() || !b->has_authority) return Fail(Error::New("api_base: not an absolute URL"));
    u = ResolveReference(*b, u);
  }
  // These checks look at the resolved URL, because a reference can be relative and take its scheme
  // and host from the base, or be absolute and override both.
  if (u.scheme != "http" && u.scheme != "https")
    return Fail(Errorf("signing_keys_url {}: scheme must be http or https", Clip(u.Redacted())));
  if (u.host.empty()) return Fail(Errorf("signing_keys_url {}: no host", Clip(u.Redacted())));
  // base_scheme stays empty without a base, so an absolute http URL passes in that case.
  if (base_scheme == "https" && u.scheme != "https")
    return Fail(Errorf("signing_keys_url {}: must be https, as api_base is", Clip(u.Redacted())));
  return u.String();
}

// Entries of other algorithms are passed over, since VerifySignedDocument would skip them whatever
// keys a signing-keys document brought.
bool namesOtherKey(std::string_view sig, const std::vector<PublicKey>& anchors) {
  for (const SigEntry& e : ParseSig(sig)) {
    if (e.Algorithm != "ed25519") continue;
    if (std::none_of(anchors.begin(), anchors.end(), [&](const PublicKey& k) { return k.ID == e.KeyID; })) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<PublicKey>> LoadTrustAnchors(const std::string& path, std::string* stray) {
  auto pem = ReadFile(path, kSmallFileMaxBytes);
  if (!pem) return Fail(Error::Wrap(pem.error(), "trust anchors"));
  auto keys = ParsePublicKeys(*pem);
  if (!keys) return Fail(Wrapf(keys.error(), "trust anchors {}", path));
  if (stray != nullptr) {
    // Cleared so that text from an earlier load cannot be taken for this file's. On the error
    // returns above, `stray` is left as it was.
    stray->clear();
    const std::vector<PEMLine> lines = TextOutsidePEMBlocks(*pem);
    if (!lines.empty()) {
      *stray = fmt::format("trust anchors {}: line {} is outside the PEM blocks and ignored: \"{}\"", path,
                           lines[0].Number, Clip(TrimSpace(lines[0].Text), 80));
      if (lines.size() > 1) *stray += fmt::format(" (and {} more such lines)", lines.size() - 1);
    }
  }
  return keys;
}

// The signature is checked before the fields are decoded, so their contents are not acted on until
// an anchor has vouched for them. Because only anchors are passed in, a delegated key cannot
// delegate further.
Result<SigningKeys> ReadSigningKeys(std::string_view raw, const std::vector<PublicKey>& anchors) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return Fail(doc.error());
  if (auto signer = VerifySignedDocument(*doc, anchors); !signer) return Fail(signer.error());
  return DecodeSigningKeys(*doc);
}

Result<SigningKeys> DecodeSigningKeys(const SignedDocument& doc) {
  json::Fields f(doc.Doc, {"schema", "version", "expires", "keys"});
  int64_t schema = 0;
  SigningKeys k;
  std::optional<std::vector<std::string>> pems;
  if (Error e = f.readInt("schema", schema)) return Fail(e);
  if (Error e = f.readInt("version", k.Version)) return Fail(e);
  if (Error e = f.readString("expires", k.Expires)) return Fail(e);
  if (Error e = f.readStringList("keys", pems)) return Fail(e);
  if (schema != 1) return Fail(Errorf("unsupported schema {}", schema));
  auto at = ParseRFC3339(k.Expires);
  if (!at) return Fail(Errorf("expires \"{}\" is not an RFC 3339 date-time", Clip(k.Expires)));
  k.ExpiresAt = *at;
  // One string may hold several PEM blocks, and all of their keys are added. An absent "keys"
  // gives an empty list here, which CheckSigningKeys refuses before publishing.
  for (size_t i = 0; pems && i < pems->size(); ++i) {
    auto keys = ParsePublicKeys((*pems)[i]);
    if (!keys) return Fail(Wrapf(keys.error(), "keys[{}]", i));
    k.Keys.insert(k.Keys.end(), keys->begin(), keys->end());
  }
  return k;
}

bool Expired(const SigningKeys& keys, int64_t now_nanos) { return keys.ExpiresAt < UnixTimeFromNanos(now_nanos); }

Error CheckSigningKeys(const json::Value& doc, int64_t now_nanos) {
  json::StrictObject top(doc, "");
  // The flag says whether a field is required. "sig" is optional because a publisher runs this on
  // a document that may not be signed yet.
  if (Error e = top.known({{"schema", true}, {"version", true}, {"expires", true}, {"keys", true}, {"sig", false}}))
    return e;
  if (Error e = top.intInRange("schema", 1, 1)) return e;
  if (Error e = top.intInRange("version", 1, INT64_MAX)) return e;
  if (Error e = top.time("expires", now_nanos)) return e;
  if (Error e = top.string("sig")) return e;
  auto keys = top.typed("keys", json::Value::Kind::Array);
  if (!keys) return keys.error();
  if ((*keys)->items().empty()) return Error::New("field keys: empty");
  size_t i = 0;
  for (const json::Value k : (*keys)->items()) {
    if (k.kind() != json::Value::Kind::String) return Errorf("field keys[{}]: want a string, got {}", i, k.kindName());
    if (auto parsed = ParsePublicKeys(k.string()); !parsed) return Wrapf(parsed.error(), "field keys[{}]", i);
    ++i;
  }
  return {};
}

namespace {

// `anchors` is taken by value, so the caller's list is not changed. Anchors stay in front, which
// makes an anchor win the id lookup in VerifySignedDocument over a delegated key with the same id.
std::vector<PublicKey> joined(std::vector<PublicKey> anchors, const std::vector<PublicKey>& delegated) {
  anchors.insert(anchors.end(), delegated.begin(), delegated.end());
  return anchors;
}

// Signature first, then expiry, then floor. A version equal to the floor passes, so the current
// document can be fetched again: with a floor of 7, version 7 is accepted and 6 refused. Without a
// floor the version is not compared.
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
  // Once given, the signing-keys document must pass even if an anchor signed `raw` itself.
  // SignedManifestVerifier::Verify differs, as it turns to that document only after the anchors
  // have failed.
  auto keys = checkedSigningKeys(*signing_keys, anchors, now_nanos, std::nullopt);
  if (!keys) return Fail(Error::Wrap(keys.error(), "signing keys"));
  return VerifySignedDocument(*doc, joined(anchors, keys->Keys));
}

// The kept document, as far as it can be used.
struct SignedManifestVerifier::Kept {
  std::string raw;                  // empty: none
  std::optional<SigningKeys> keys;  // set when it still verifies by the anchors
  Error problem;                    // why it does not
  // The version floor: the verified version, else the version the document claims. A document
  // that cannot be trusted still keeps its floor, so that damage to it cannot open the way to a
  // rolled-back document; none when there is no document, or when not even a version can be read
  // from it (then nothing fetched can be shown not to be a rollback).
  std::optional<int64_t> floor;
};

namespace {

// The "version" a signing-keys document claims, signature unchecked.
std::optional<int64_t> claimedVersion(std::string_view raw) {
  // Parsed directly rather than through ReadSignedDocument, so a document with a damaged "sig" or
  // no canonical form can still give up its version.
  auto doc = json::Parse(raw);
  if (!doc || doc->kind() != json::Value::Kind::Object) return std::nullopt;
  int64_t v = 0;
  json::Fields f(*doc, {"version"});
  // A missing key must be told apart from 0: readInt would leave v at 0, and a floor of 0 would
  // hold back no positive version.
  if (f.get("version") == nullptr || f.readInt("version", v)) return std::nullopt;
  return v;
}

}  // namespace

void SignedManifestVerifier::alarm(const Error& problem) {
  if (opts_.Alarm) opts_.Alarm("kept_signing_keys", problem.message());
}

SignedManifestVerifier::SignedManifestVerifier(Context ctx, SignedManifestVerifierOptions opts)
    : ctx_(std::move(ctx)), opts_(std::move(opts)) {}

// Causes are wrapped rather than flattened into text, so that delegatedKeys can still recognise a
// cancellation with Is.
Result<std::string> SignedManifestVerifier::fetch(const std::string& url) {
  auto resp = BoundedClient(opts_.Client.get(), kSigningKeysTimeout).Get(ctx_, url);
  if (!resp) return Fail(Error::Wrap(resp.error(), "get signing keys"));
  if ((*resp)->status() != 200) return Fail(Errorf("get signing keys: status {}", (*resp)->status()));
  auto body = ReadAtMost(**resp, kSigningKeysMaxBytes);
  if (!body) return Fail(Error::Wrap(body.error(), "read signing keys"));
  return body;
}

Result<std::vector<PublicKey>> SignedManifestVerifier::delegatedKeys(const std::string& url,
                                                                      const std::vector<PublicKey>& anchors,
                                                                      int64_t now) {
  Kept kept;
  if (auto raw = ReadFile(opts_.KeptPath, kSigningKeysMaxBytes)) {
    kept.raw = std::move(*raw);
    // Expiry is left out on purpose here: an expired kept document can no longer serve, yet its
    // version still sets the floor. Checking again each time means that a change of anchors also
    // applies to the kept document.
    auto keys = ReadSigningKeys(kept.raw, anchors);
    if (keys) {
      kept.floor = keys->Version;
      kept.keys = std::move(*keys);
    } else {
      kept.problem = keys.error();
      kept.floor = claimedVersion(kept.raw);
      alarm(Error::Wrap(kept.problem, "kept signing keys document " + opts_.KeptPath));
    }
  } else if (!Is(raw.error(), kNotFound)) {
    Error e = Error::Wrap(raw.error(), "read kept signing keys");
    alarm(e);
    return Fail(e);
  }

  auto fetched = fetch(url);
  if (!fetched) {
    const Error& err = fetched.error();
    // Must come before the fallback, or a cancelled check could still succeed with the kept keys.
    if (Is(err, kCancelled)) return Fail(err);
    // The kept keys serve only when the fetch itself failed. A document that arrives but fails its
    // checks is an error further down, with no fallback.
    if (kept.keys && !Expired(*kept.keys, now)) return kept.keys->Keys;
    std::string why = kept.raw.empty() ? "no kept signing keys document"
                      : kept.keys      ? "kept signing keys document expired at " + kept.keys->Expires
                                       : "kept signing keys document: " + kept.problem.message();
    return Fail(Error::WithCause(err.message() + "; " + why, err));
  }

  // Without this stop the empty floor would make checkedSigningKeys skip the version comparison.
  if (!kept.raw.empty() && !kept.floor)
    return Fail(Error::New("signing keys: the kept document has no readable version, so a rollback cannot be "
                           "ruled out: " + kept.problem.message()));
  auto keys = checkedSigningKeys(*fetched, anchors, now, kept.floor);
  if (!keys) return Fail(Error::Wrap(keys.error(), "signing keys"));
  // The bytes are stored exactly as fetched so that the signature can be checked again next time.
  // A failed write only warns: the keys are already verified, but the floor on disk stays at the
  // older version.
  if (opts_.Keep && *fetched != kept.raw) {
    if (Error e = WriteFileAtomic(opts_.KeptPath, *fetched, ".signing-keys.json.*"); e && opts_.Warn)
      opts_.Warn(Error::Wrap(e, "keep signing keys").message());
  }
  return keys->Keys;
}

Error SignedManifestVerifier::Verify(std::string_view raw) {
  // Cleared first so that every early return leaves no key id from an earlier manifest.
  last_key_id_.clear();
  std::string stray;
  auto anchors = LoadTrustAnchors(opts_.AnchorsPath, &stray);
  if (!anchors) return anchors.error();
  // Once per new stray text, not at every check: a commented file is a valid one.
  if (stray != stray_told_) {
    // Empty text is remembered too, so a line that is removed and later comes back is reported
    // again.
    stray_told_ = stray;
    if (!stray.empty() && opts_.Warn) opts_.Warn(stray);
  }
  auto doc = ReadSignedDocument(raw);
  if (!doc) return doc.error();
  auto signer = VerifySignedDocument(*doc, *anchors);
  if (!signer) {
    // This URL comes from a manifest that has not been verified. It can only choose where to fetch
    // from, since the fetched document must itself be signed by an anchor.
    auto url = ManifestSigningKeysURL(doc->Doc);
    if (!url) return url.error();
    // Delegated keys can help only an entry that names a key other than the anchors.
    if (url->empty() || !namesOtherKey(doc->Sig, *anchors)) return signer.error();
    auto resolved = resolveSigningKeysURL(opts_.BaseURL, *url);
    if (!resolved) return resolved.error();
    // Read once, so the fetched and the kept document are judged against the same instant.
    const int64_t now = opts_.Now ? opts_.Now() : WallNanos();
    auto delegated = delegatedKeys(*resolved, *anchors, now);
    if (!delegated) return delegated.error();
    // The whole manifest is checked again with both sets, and an error from this round replaces
    // the anchors-only one.
    signer = VerifySignedDocument(*doc, joined(*anchors, *delegated));
    if (!signer) return signer.error();
  }
  last_key_id_ = *signer;
  return {};
}

}  // namespace tavrel
