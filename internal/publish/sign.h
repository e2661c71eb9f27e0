// The publisher's key and signing commands: key generation, and signing and offline checking of
// update documents. Each command returns what it prints on standard output, or an error for
// standard error; none prints a private key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace tavrel::publish {

// Writes NAME.key (unencrypted PKCS#8 PEM, mode 0600) and NAME.pub (PEM public key, 0644 less the
// umask), never over an existing file, and returns the key id and a line feed. Errors: "create
// PATH: File exists" and other file errors; a NAME.key made before NAME.pub failed is removed
// again.
Result<std::string> Keygen(const std::string& name);

// The document in FILE ("-": standard input) signed with the private key in KEY_PATH, canonical,
// with a line feed (see SignDocument for `append`). Unless `raw`, the document must pass
// CheckDocument at `now_nanos` first. Errors: "read key: %w", "key PATH: %w", "read FILE: %w",
// "FILE: %w" (the document cannot be signed, or fails a check).
Result<std::string> Sign(const std::string& key_path, const std::string& file, bool append, bool raw,
                         int64_t now_nanos);

// The id of the key that verifies FILE ("-": standard input) and a line feed, by the anchors in
// KEYS_PATH or by a key of the signing-keys document in SIGNING_KEYS_PATH (see VerifyOffline);
// unless `raw`, the document must then pass CheckDocument. Errors: LoadTrustAnchors', "read FILE:
// %w", "FILE: %w" (it does not verify, or fails a check).
Result<std::string> Verify(const std::string& keys_path, const std::optional<std::string>& signing_keys_path,
                           const std::string& file, int64_t now_nanos, bool raw);

// A document with a top-level "keys" or "version" member is taken for a signing-keys document,
// anything else for a manifest.
bool IsSigningKeysDocument(const json::Value& doc);

// What a publisher may sign: parses `raw` and applies the check for its kind (CheckManifest or
// CheckSigningKeys). Errors: ReadSignedDocument's ("not JSON: ...", "duplicate key ...") and the
// checks' own.
Error CheckDocument(std::string_view raw, int64_t now_nanos);

}  // namespace tavrel::publish
