// Signed JSON documents (manifests and signing-keys documents): the bytes a signature covers, the
// "sig" member's entries, signing and checking against a set of trusted keys.
//
// The signed bytes of a document are its top-level object without the member named exactly "sig",
// in canonical form (json::Canonical). "sig" holds one or more comma-separated entries
// "ed25519:<key id>:<standard base64 of the 64-byte signature>"; a document verifies when one entry
// names a trusted key and its signature is valid. Other entries are ignored, so that old and new
// keys can sign side by side during a rotation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/ed25519.h"
#include "internal/json/json.h"

namespace tavrel {

struct SignedDocument {
  json::Value Doc;          // the top-level object as read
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

}  // namespace tavrel
