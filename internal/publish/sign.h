// The commands of tavrelctl, the operator's and publisher's tool: key generation, signing and
// checking of update documents, and a dry run of a device's update check. Each command returns
// what it prints on standard output, or an error for standard error; none prints a private key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/update/decision.h"

namespace tavrel::ctl {

// Writes NAME.key (unencrypted PKCS#8 PEM, mode 0600) and NAME.pub (PEM public key, 0644 less the
// umask), never
// over an existing file, and returns the key id and a line feed. Errors: "create PATH: File
// exists" and other file errors; a NAME.key made before NAME.pub failed is removed again.
Result<std::string> Keygen(const std::string& name);

// The document in FILE ("-": standard input) signed with the private key in KEY_PATH, canonical,
// with a line feed (see SignDocument for `append`). Unless `raw`, the document must pass the
// checks of schema.h at `now_nanos` first. Errors: "read key: %w", "key PATH: %w", "read FILE:
// %w", "FILE: %w" (the document cannot be signed, or fails a check).
Result<std::string> Sign(const std::string& key_path, const std::string& file, bool append, bool raw,
                         int64_t now_nanos);

// The id of the key that verifies FILE ("-": standard input) and a line feed, by the anchors in
// KEYS_PATH or by a key of the signing-keys document in SIGNING_KEYS_PATH (see VerifyOffline);
// unless `raw`, the document must then pass the checks of schema.h. Errors: LoadTrustAnchors',
// "read FILE: %w", "FILE: %w" (it does not verify, or fails a check).
Result<std::string> Verify(const std::string& keys_path, const std::optional<std::string>& signing_keys_path,
                           const std::string& file, int64_t now_nanos, bool raw);

struct UpdateCheckOptions {
  std::string ConfigPath;       // empty: as the supervisor ($TAVREL_CONFIG or /etc/tavrel/agent.yaml)
  std::string DeviceIDPath;     // empty: /var/lib/tavrel/device_id
  std::string UpdateStatePath;  // empty: /var/lib/tavrel/update-state.json
  std::string KeysPath;         // empty: /etc/tavrel/update-keys.pem
  std::string SigningKeysPath;  // empty: /var/lib/tavrel/signing-keys.json (read, never written)
  std::string Root;             // empty: /opt/tavrel (its state.json says whether the running build is proven)
  // Told when the update-state cannot be read for lack of access (the check then goes on as a
  // device with no update-state); unset: not told.
  std::function<void(std::string_view)> Warn;
};

// What the supervisor's update check would decide now, as one JSON object and a line feed; writes
// nothing. An update-state that cannot be read for lack of access counts as none (see Warn).
// Errors: "config: %w", "device_id: %w", "device_id PATH: empty", "load update-state: %w", then FetchManifest's (e.g. "manifest verify: bad signature by key ID").
Result<std::string> UpdateCheck(const Context& ctx, const UpdateCheckOptions& opts, int64_t now_nanos);

// The decision object: action, reason, alarm, version, artifact (null unless "update"),
// manifest_seq, signed_by, and rollout_percent and rollout_bucket when the manifest has a version
// for the channel.
std::string DecisionJSON(const Manifest& m, const Decision& d, std::string_view channel, std::string_view device_id,
                         std::string_view signed_by);

}  // namespace tavrel::ctl
