// The update decision taken on an authenticated manifest: anti-rollback by sequence number, expiry,
// a version floor that only rises, and a deterministic per-device staged rollout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/update/manifest.h"
#include "internal/update/updatestate.h"

namespace tavrel {

enum class Action { Update, Skip, Refuse };
// "update", "skip" or "refuse".
std::string_view ActionName(Action a);

struct Decision {
  tavrel::Action Action = tavrel::Action::Skip;
  std::string Version;         // the channel's version once a channel was found
  tavrel::Artifact Artifact;   // the platform's entry on Action::Update only
  std::string Reason;          // "ok", "seq_not_new", "no_channel", "not_in_rollout", "no_artifact",
                               // "rollback_manifest", "stale_manifest", "below_floor", "bad_version",
                               // "running_unproven"
  std::string Alarm;           // "rollback_manifest", "stale_manifest" or empty
  bool operator==(const Decision&) const = default;
};

// Longest channel version or min_agent_version that a decision takes; longer ones, and ones
// holding a control character, are refused ("bad_version"): they end up in state files and logs.
inline constexpr size_t kMaxVersionBytes = 128;
// Longest `issued` text that is compared (an RFC 3339 date-time with a nanosecond fraction and an
// offset is 35 bytes); a longer one counts as unreadable and is never stored.
inline constexpr size_t kMaxIssuedBytes = 64;

// Decides whether this device installs the manifest's offer for `channel` now, and returns the
// update state to save whatever the outcome. Pure: `now_nanos` is the wall-clock time of the check
// in nanoseconds since the epoch; `running_proven` whether the build running now has committed
// (or was laid out by an operator). The returned floor is raised by a valid manifest minimum
// before any test, and LastSeq never falls.
//  - An older seq is refused (rollback_manifest), and so is a manifest of the highest seq seen
//    that is older than the newest one seen at it (by `issued`; one without a readable issued
//    counts as older): the publisher re-signs a seq later to change or halt its rollout, so the
//    earlier one is a replay. The newest manifest seen at the highest seq is remembered.
//  - The stored seq is skipped (seq_not_new) unless the release of that seq is still open: the
//    tests below then run again, and only the open release's version and digest can be updated to.
//  - A newer seq closes any open release, whatever the outcome.
//  - An update sets LastSeq, LastVersion and the open release. When the running build has not
//    proven itself, the outcome is the skip "running_unproven" instead, with the same new state,
//    so that the release is tried again later and older seqs stay refused.
std::pair<UpdateState, Decision> Evaluate(const Manifest& m, UpdateState stored, int64_t now_nanos,
                                          std::string_view channel, std::string_view device_id,
                                          std::string_view platform, bool running_proven = true);

// Whether a decision takes `v` as a version: at most kMaxVersionBytes, no byte below 0x20 or 0x7f.
bool ValidVersion(std::string_view v);

// Dotted versions, part by part as decimal integers (optional sign; anything else counts as 0,
// out-of-range values saturate); white space around the whole is ignored. Returns -1, 0 or 1.
int compareVersion(std::string_view a, std::string_view b);
// The higher of the two; an empty one loses; on a tie the first wins.
std::string maxVersion(std::string_view a, std::string_view b);

// Whether this device takes `version` at `percent` (<= 0 never, >= 100 always, else by bucket).
bool InRollout(std::string_view device_id, std::string_view version, int64_t percent);
// 0..99: the first 8 bytes of HMAC-SHA-256(key = device_id, message = version), big-endian, mod 100.
// 99 when the MAC cannot be computed (allocation failure).
int RolloutBucket(std::string_view device_id, std::string_view version);

}  // namespace tavrel
