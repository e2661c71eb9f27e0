// The update-state file: what the update decision remembers across restarts to resist replayed
// and rolled-back manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace tavrel {

inline constexpr const char* kUpdateStatePath = "/var/lib/tavrel/update-state.json";

// A release that an update decision chose and that is not installed yet: its build may still be
// downloaded and installed when the manifest offers it again under the same seq.
struct OpenRelease {
  int64_t Seq = 0;
  std::string Version;
  std::string SHA256;  // the artifact's digest as the manifest gave it

  bool operator==(const OpenRelease&) const = default;
};

// The newest manifest seen at the highest seq: a publisher re-signs the same seq with a later
// `issued` (a rollout change, a halt at 0 %), so an earlier manifest of that seq is a replay.
struct SeenManifest {
  int64_t Seq = 0;
  std::string Issued;  // RFC 3339, as the manifest gave it

  bool operator==(const SeenManifest&) const = default;
};

// The zero record is a device that has never acted on a manifest.
struct UpdateState {
  int64_t LastSeq = 0;              // last_seq: seq of the last manifest that led to an update
  std::string LastVersion;          // last_version: the version that update chose
  std::string MinAgentVersionSeen;  // min_agent_version_seen: the version floor
  // open_release: set from the update decision until its build is installed or finally refused
  // (or a newer seq is decided on).
  std::optional<OpenRelease> Open = std::nullopt;
  // seen_manifest: set by the update decision from every manifest with an `issued` time at the
  // highest seq seen so far.
  std::optional<SeenManifest> Seen = std::nullopt;

  bool operator==(const UpdateState&) const = default;
};

// Any JSON object (keys matched exactly, else ignoring case; unknown keys dropped; null or missing
// keys leave the zero value) or the literal null. "open_release" is an object {"seq", "version",
// "sha256"}, "seen_manifest" one of {"seq", "issued"}, both read by the same rules. Wrong types and non-integral or out-of-range integers are
// errors.
Result<UpdateState> DecodeUpdateState(std::string_view bytes);
// Compact, keys always present in the order last_seq, last_version, min_agent_version_seen, then
// open_release only when one is open, seen_manifest only when set; <, > and & escaped, no trailing
// line feed.
std::string EncodeUpdateState(const UpdateState& s);

// No file: the zero record. Another read failure: the read error unchanged (it names the path).
// Undecodable content: "parse PATH: <what is wrong>".
Result<UpdateState> LoadUpdateState(const std::string& path);

// Atomic replacement through a temporary ".update-state.json.<random>" in the same directory (mode
// 0600, never created over an existing name; the directory itself is not created); fails as
// WriteFileAtomic does. A failed save before the rename leaves the previous file untouched.
Error SaveUpdateState(const std::string& path, const UpdateState& s, const FileOps& ops = FileOps::Real());

}  // namespace tavrel
