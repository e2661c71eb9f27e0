// The publish tree: the directory that a static web server serves as a device's API base. It holds
//   v1/update/manifest.json                            the signed manifest
//   v1/update/signing-keys.json                        the signing-keys document, when keys are delegated
//   v1/update/artifacts/VERSION/OS-ARCH/tavrel-agent   each released build, never replaced
// Every write is a whole-file atomic replace with mode 0644, so the server never serves a
// half-written file; and anything read back from the tree to build on is verified first, so a tree
// that someone else could write cannot get its content re-signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/ed25519.h"
#include "internal/update/trust.h"

namespace tavrel::publish {

inline constexpr const char* kTreeManifest = "v1/update/manifest.json";
inline constexpr const char* kTreeSigningKeys = "v1/update/signing-keys.json";

// "v1/update/artifacts/VERSION/OS-ARCH/tavrel-agent" for the platform key "OS/ARCH".
std::string ArtifactTreePath(std::string_view version, std::string_view platform);

// An instant as an RFC 3339 date-time in UTC, whole seconds: "2025-06-01T12:00:00Z".
std::string FormatRFC3339(int64_t unix_nanos);

// A lifetime such as "14d", "36h", "90m" or "600s" (a positive integer and one unit) in
// nanoseconds. Errors: "lifetime \"X\": want a number and one of d, h, m, s".
Result<int64_t> ParseLifetime(std::string_view text);

// An absolute http or https URL without query or fragment, trailing slashes removed. Errors:
// "base URL \"X\": ...".
Result<std::string> CheckBaseURL(std::string_view url);

// The file in the tree that serves `url`: its path below the tree, or the shortest tail of it that
// names a file there, for a tree served below a path prefix. Never a path outside the tree. Errors:
// the URL's, "a \"..\" segment", "no such file in TREE".
Result<std::string> TreeFileOf(const std::string& tree, const std::string& url);

// Replaces `path` with `data` atomically, mode 0644, creating missing parent directories (0755).
Error PublishFile(const std::string& path, std::string_view data);

// The private keys in the files, in order. Errors: "read key: <cause>", "key PATH: <reason>".
Result<std::vector<PrivateKey>> LoadPrivateKeys(const std::vector<std::string>& paths);
// The public keys in PEM files (several per file allowed). Errors: "read PATH: <cause>", "PATH:
// <reason>".
Result<std::vector<PublicKey>> LoadPublicKeys(const std::vector<std::string>& paths);

// `unsigned_doc` signed by every key, entries side by side in key order; canonical.
Result<std::string> SignWithAll(std::string_view unsigned_doc, const std::vector<PrivateKey>& keys);

// A document of the tree that a command builds on.
struct TreeDocument {
  std::string Raw;
  SignedDocument Doc;
  std::string SignedBy;  // the key id that verified it
};

// The keys whose signature on the tree's current documents is taken as the publisher's own: the
// signing keys' public halves, the keys in `trust_paths`, and the keys of the tree's signing-keys
// document when one of those signed it. Errors: LoadPublicKeys'.
Result<std::vector<PublicKey>> TreeTrust(const std::string& tree, const std::vector<PrivateKey>& signers,
                                         const std::vector<std::string>& trust_paths);

// The document at `path`, verified by `trusted`; nullopt when there is none. Errors: "read PATH:
// <cause>", "PATH: <reason>" (not a signed document, or "no trusted signature: ... (give the
// public key that signed it with --trust)").
Result<std::optional<TreeDocument>> ReadTreeDocument(const std::string& path, const std::vector<PublicKey>& trusted);

}  // namespace tavrel::publish
