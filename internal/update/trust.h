// Trust in update documents: signed JSON documents (the bytes a signature covers, the "sig"
// member's entries, signing, and checking against a set of trusted keys), the trust anchors pinned
// on the device, the signing-keys document through which the anchors delegate to keys that can be
// rotated without touching devices, and the manifest verifier built on them.
//
// The signed bytes of a document are its top-level object without the member named exactly "sig",
// in canonical form (json::Canonical). "sig" holds one or more comma-separated entries
// "ed25519:<key id>:<standard base64 of the 64-byte signature>"; a document verifies when one entry
// names a trusted key and its signature is valid. Other entries are ignored, so that old and new
// keys can sign side by side during a rotation.
//
// Signing-keys document: {"schema":1,"version":N,"expires":"<RFC 3339>","keys":["<PEM>",...],
// "sig":"..."}. It counts only when signed by an anchor (never by a delegated key), unexpired, and
// its version is not below that of the last accepted one, which the device keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/crypto/ed25519.h"
#include "internal/json/json.h"
#include "internal/update/manifest.h"

namespace tavrel {

struct SignedDocument {
  json::Document Doc;       // the top-level object as read
  std::string SignedBytes;  // canonical form without "sig"
  std::string Sig;          // the "sig" text; empty when absent
};

// Reads a document for signing or verification. Errors: "not JSON: <parser error>" (also for
// invalid UTF-8; the error does not quote the input), "not a JSON object", "\"sig\" is not a
// string", and json::Canonical's: "duplicate key \"K\"", "number N has a fraction or exponent",
// "integer N is outside the signed 64-bit range".
Result<SignedDocument> ReadSignedDocument(std::string_view raw);

// One entry of "sig".
struct SigEntry {
  std::string Text;       // the whole entry
  std::string Algorithm;  // "ed25519" for every entry we check
  std::string KeyID;
  std::string Signature;  // base64 text, as written
};
// The entries of a "sig" text, white space around each trimmed; empty entries are dropped.
std::vector<SigEntry> ParseSig(std::string_view sig);
std::string FormatSigEntry(const PublicKey& key, std::string_view signature);

// The id of the trusted key whose signature verifies. Errors, in this order of precedence:
//   "no signature"                                      no or an empty "sig"
//   "bad signature by key ID"                           an entry of a trusted key does not verify
//   "no trusted signature: key ID is not trusted"       (or "keys ID1, ID2 are not trusted")
//   "no trusted signature: no ed25519 entry"
Result<std::string> VerifySignedDocument(const SignedDocument& doc, const std::vector<PublicKey>& trusted);

// The document signed by `key`: its canonical form with "sig" set to the new entry, or with
// `append`, to the existing entries (an earlier entry of the same key replaced) plus the new one.
// ReadSignedDocument's errors.
Result<std::string> SignDocument(std::string_view raw, const PrivateKey& key, bool append);

// The pinned trust anchors: one or more PEM Ed25519 public keys.
inline constexpr const char* kUpdateKeysPath = "/etc/tavrel/update-keys.pem";
// The last accepted signing-keys document, as it was fetched.
inline constexpr const char* kSigningKeysPath = "/var/lib/tavrel/signing-keys.json";
// At most this many bytes of a signing-keys document are read; a longer body is cut to it.
inline constexpr size_t kSigningKeysMaxBytes = 1 << 20;

// Reads the anchors file. Errors name the file: "trust anchors: open PATH: No such file or
// directory" (any read error), "trust anchors PATH: no public key" (empty), "trust anchors PATH:
// key N: not an Ed25519 public key" (and ParsePublicKeys' other errors). Text outside the PEM
// blocks is ignored, a comment being no error; when `stray` is given it is told of such text, or
// set empty: "trust anchors PATH: line N is outside the PEM blocks and ignored: \"TEXT\"", plus
// " (and M more such lines)".
Result<std::vector<PublicKey>> LoadTrustAnchors(const std::string& path, std::string* stray = nullptr);

struct SigningKeys {
  int64_t Version = 0;
  std::string Expires;
  UnixTime ExpiresAt;
  std::vector<PublicKey> Keys;
};

// Reads a signing-keys document and checks that an anchor signed it; neither its expiry nor its
// version is checked here. Errors: ReadSignedDocument's and VerifySignedDocument's, a field of the
// wrong type ("field version: ..."), "unsupported schema N", "expires \"X\" is not an RFC 3339
// date-time", "keys[I]: <ParsePublicKeys error>".
Result<SigningKeys> ReadSigningKeys(std::string_view raw, const std::vector<PublicKey>& anchors);
// ReadSigningKeys without the signature check, for a publisher that does not hold the anchors.
Result<SigningKeys> DecodeSigningKeys(const SignedDocument& doc);

// Whether the document has expired at `now_nanos` (its expiry lies strictly before it).
bool Expired(const SigningKeys& keys, int64_t now_nanos);

// What a publisher may sign as a signing-keys document, checked strictly (see CheckManifest): only
// the keys schema, version, expires, keys and sig, spelt exactly; schema 1; version an integer of 1
// or more; expires an RFC 3339 date-time not before `now_nanos`; keys a non-empty array of PEM
// Ed25519 public keys; sig a string. Errors name the field: "missing field keys", "field keys[0]:
// no public key".
Error CheckSigningKeys(const json::Value& doc, int64_t now_nanos);

// Checks a document offline: by the anchors, or by a key of `signing_keys` (a signing-keys
// document, which must be signed by an anchor and unexpired; there is no kept version to compare
// with). Returns the verifying key's id. Errors as ReadSignedDocument and VerifySignedDocument; a
// failure of the signing-keys document reads "signing keys: <reason>" ("signing keys: expired at X").
Result<std::string> VerifyOffline(std::string_view raw, const std::vector<PublicKey>& anchors,
                                  const std::optional<std::string>& signing_keys, int64_t now_nanos);

struct SignedManifestVerifierOptions {
  std::string AnchorsPath = kUpdateKeysPath;
  std::string KeptPath = kSigningKeysPath;
  // False: the kept document is read but never written (an operator's dry run).
  bool Keep = true;
  // Fetches the signing-keys document, through BoundedClient(Client, 30 s).
  std::shared_ptr<const HttpClient> Client;
  // Wall-clock time in nanoseconds since the epoch; null: the real clock.
  std::function<int64_t()> Now;
  // Told of failures that do not fail a verification (keeping the accepted document); may be null.
  std::function<void(std::string_view)> Warn;
  // Told (name, reason) when the kept document cannot be read or no longer verifies; may be null.
  std::function<void(std::string_view alarm, std::string_view reason)> Alarm;
  // The API base the manifest came from: "signing_keys_url" is resolved against it (as a
  // directory) and must be https when it is. Empty: the URL must be absolute http(s).
  std::string BaseURL;
};

// The supervisor's verifier. For each manifest: the anchors are read from their file (so a change
// needs no restart), and text outside their PEM blocks goes to Warn once for each new such text;
// a manifest signed by an anchor verifies without further ado. Otherwise, when
// its "signing_keys_url" is not empty and an entry of its "sig" names a key other than the
// anchors, the signing-keys document is fetched from it (GET bound to the context, at most
// kSigningKeysMaxBytes), checked (signed by an anchor, unexpired, version not below the kept one)
// and kept (atomic, 0600) when its bytes are new; the manifest then verifies by an anchor or a key
// of that document. When the fetch fails (but not on cancellation) the kept
// document serves while it is unexpired. A document that fails a check is never kept. A kept
// document that cannot be read or no longer verifies by the anchors raises the Alarm and never
// serves, but the version it claims stays the floor (a document without a readable version refuses
// every fetched one); a fetched document that passes replaces it.
// "signing_keys_url" is resolved against BaseURL and checked (http or https, https under an https
// base) before anything is fetched.
//
// Errors (ParseManifest puts "manifest verify: " in front) are those of the trust anchors, of
// reading and verifying the manifest, of its "signing_keys_url", and of the signing-keys document:
// a fetched document that fails a check reads "signing keys: <reason>" (e.g. "signing keys: expired
// at X"); a failed fetch reads "get signing keys: <cause>" followed by why the kept document cannot
// serve instead ("; no kept signing keys document").
// Used from one thread at a time.
class SignedManifestVerifier : public Verifier {
 public:
  SignedManifestVerifier(Context ctx, SignedManifestVerifierOptions opts = {});
  Error Verify(std::string_view raw) override;
  // The id of the key that verified the last manifest; empty after a failure.
  const std::string& LastKeyID() const { return last_key_id_; }

 private:
  struct Kept;
  Result<std::vector<PublicKey>> delegatedKeys(const std::string& url, const std::vector<PublicKey>& anchors,
                                               int64_t now);
  Result<std::string> fetch(const std::string& url);
  void alarm(const Error& problem);

  Context ctx_;
  SignedManifestVerifierOptions opts_;
  std::string last_key_id_;
  std::string stray_told_;  // the anchors' stray text last told to Warn
};

}  // namespace tavrel
