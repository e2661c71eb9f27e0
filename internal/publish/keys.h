// Key commands of tavrelctl: the signing-keys document through which the anchors pinned on devices
// delegate to day-to-day signing keys, verification that follows that delegation inside a publish
// tree, and the key id of a key file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/ed25519.h"

namespace tavrel::publish {

// A signing-keys document must be replaced (tavrelctl keys) within this time: after it, devices no
// longer accept manifests signed by its keys.
inline constexpr const char* kDefaultSigningKeysLifetime = "365d";

struct KeysOptions {
  std::string Tree;
  std::vector<std::string> AnchorPaths;     // private anchor keys that sign the document, at least one
  std::vector<std::string> PublicKeyPaths;  // PEM public keys to delegate to (several per file allowed)
  std::vector<std::string> TrustPaths;      // public anchors that also vouch for the tree's current document
  std::optional<int64_t> Version;           // default: one above the tree's document, or 1
  int64_t LifetimeNanos = 0;                // <= 0: the default
  int64_t NowNanos = 0;
};

// Writes the tree's signing-keys document: the keys (each once), version one above the tree's
// current document (which must verify by an anchor), expires after the lifetime, signed by every
// anchor. Returns a summary for the operator. Devices never accept a lower version than the one
// they keep, so a key left out is revoked for every device that fetched the new document.
Result<std::string> Keys(const KeysOptions& opts);

// Whether devices take a manifest that `signers` sign and whose signing_keys_url is `url`, as far
// as the tree shows. A device takes a manifest key that is one of its anchors, or one that the
// signing-keys document at signing_keys_url delegates while that document is unexpired. The
// publisher holds no anchors, so a key counts as one when it signed that document (without a
// signing_keys_url: the tree's own document); a tree without a signing-keys document delegates
// nothing, and its manifests are taken to be signed by anchors. One key that devices take is
// enough. Returns lines for the operator's summary (a key that devices ignore beside one they take,
// a signing_keys_url outside the tree, a refusal overridden by `allow_undelegated`). Errors, unless
// `allow_undelegated`: "key ID is not delegated by signing-keys document version N (PATH): devices
// would refuse this manifest; ...", and likewise for a document that expired, one that the
// manifest does not name, or one that cannot be read.
Result<std::string> CheckDelegation(const std::string& tree, const std::string& url,
                                    const std::vector<PublicKey>& signers, int64_t now_nanos, bool allow_undelegated);

// The key id of each key in FILE, one per line: a private key file gives its key's id, a PEM file
// of public keys the id of each. Errors: "read FILE: <cause>", "FILE: <reason>" (no key in it);
// nothing of a private key appears in an error.
Result<std::string> KeyIDs(const std::string& file);

// Verifies FILE (empty: the tree's manifest) as a device would with the anchors in KEYS_PATH,
// taking a delegation from the signing-keys document that FILE's "signing_keys_url" names inside
// the tree (the URL's path, or its tail, below TREE). Unless `raw`, the document must then pass
// CheckDocument (sign.h), and every file that a manifest's artifacts name must be in the tree and
// match, each compressed form decompressing to its build (CheckTreeFiles in forms.h; a delta's base
// from the tree's builds or `base_paths`). Returns the verifying key id and a line feed. Errors:
// LoadTrustAnchors', "read FILE: <cause>", "FILE: <reason>", "FILE: signing_keys_url U: no such
// file in TREE", "FILE: artifacts[\"P\"]...: <what does not match>".
Result<std::string> VerifyInTree(const std::string& keys_path, const std::string& tree, const std::string& file,
                                 int64_t now_nanos, bool raw, const std::vector<std::string>& base_paths = {});

}  // namespace tavrel::publish
