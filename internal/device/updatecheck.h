// `tavrelctl update check`: the device's update check as a dry run, deciding as the supervisor
// would and writing nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"

namespace tavrel::device {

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

}  // namespace tavrel::device
