// Publishing builds into a publish tree (tree.h): `release` puts a new version out on a channel
// with a new seq, `rollout` changes how many devices take the version already out, keeping seq.
//
// Why two commands: a device installs at most once per seq. Devices already on the new build
// recorded its seq and skip the manifest while the seq stays; devices outside the rollout recorded
// nothing and are judged afresh. So a rollout is raised (or lowered, or extended to another
// channel) by re-signing the same seq, and only a new version gets a new seq: a new seq for the
// same version would make every device that has it download and install it again, over its
// previous good build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/publish/fleet.h"
#include "internal/update/manifest.h"

namespace tavrel::publish {

// The largest agent build `release` publishes.
inline constexpr size_t kAgentBuildMaxBytes = size_t{1} << 30;

// Defaults: a manifest must be re-signed (tavrelctl rollout) within this time, or devices that have
// not taken it refuse it as stale a day later.
inline constexpr const char* kDefaultManifestLifetime = "14d";

struct ReleaseOptions {
  std::string Tree;
  std::string AgentPath;  // the build to publish
  std::string Version;
  std::string Channel;
  int64_t Percent = 0;                  // 0..100
  std::vector<std::string> KeyPaths;    // signing keys, at least one; each adds a sig entry
  std::vector<std::string> TrustPaths;  // public keys that also vouch for the tree's current manifest
  std::string BaseURL;                  // where the tree is served: the devices' api_base
  std::optional<int64_t> Seq;           // default: one above the tree's manifest, or 1
  int64_t LifetimeNanos = 0;            // expires = now + this; <= 0: the default
  std::optional<std::string> MinAgentVersion;  // default: the tree's manifest's
  std::optional<std::string> SigningKeysURL;   // default: the tree's manifest's, else the tree's document
  std::optional<std::string> ReportURL;        // default: the tree's manifest's; "": none (devices stop reporting)
  std::vector<std::string> DropChannels;       // other channels to leave out of the new manifest
  std::vector<std::string> DeltaFrom;          // earlier builds (devices run them) to make deltas from
  std::string Platform = kPlatform;
  bool AllowUndelegatedKey = false;  // publish even when devices would refuse every signing key
  int64_t NowNanos = 0;
  // Check and sign everything, write nothing: the signed manifest goes here instead of the tree,
  // and the summary starts with what would change.
  std::string* DryRun = nullptr;
};

// Copies the build to its versioned path in the tree (an existing file there must hold the same
// bytes), with its zstd form and a delta from each DeltaFrom build beside it (forms.h: a delta not
// smaller than the zstd form is left out), then replaces the manifest: the channel offers the version at the percentage, with the
// build's sha256 and size, seq one above the tree's manifest (which must verify by a signing or
// trusted key), issued now and expires after the lifetime; min_agent_version, signing_keys_url and
// report_url carry over unless given. A manifest holds one build per platform, so every channel in it offers the same
// version: another channel of the tree's manifest (which offers another version) cannot be kept
// and must be named in DropChannels; its devices then skip and keep what they run. Artifacts of
// other platforms (builds of the old version) are left out as well. Unless AllowUndelegatedKey,
// nothing is published when devices would refuse every signing key (CheckDelegation in keys.h).
// Returns a summary for the operator. Errors name the problem and the way out, e.g. "version 1.2
// is already published (channel canary, seq 7): ...", "channel stable offers 1.1: ...".
Result<std::string> Release(const ReleaseOptions& opts);

struct RolloutOptions {
  std::string Tree;
  std::vector<std::string> KeyPaths;
  std::vector<std::string> TrustPaths;
  std::optional<std::string> Channel;  // none: the manifest's only channel with Percent, else only re-sign
  std::optional<int64_t> Percent;      // required with Channel; 0..100
  std::optional<std::string> Version;  // when given, must be the channel's version
  std::optional<std::string> ReportURL;  // default: the manifest's; "": none (devices stop reporting)
  int64_t LifetimeNanos = 0;
  bool AllowUndelegatedKey = false;
  int64_t NowNanos = 0;
  // Judges a raise of the channel's percentage by what the devices reported (CheckHealth); a
  // lower or equal percentage is never held back, so halting always works.
  std::optional<HealthGate> Health;
  std::string* DryRun = nullptr;  // as ReleaseOptions::DryRun
};

// Re-signs the tree's manifest with the same seq, issued now (or one second after the tree's
// manifest's issued when that is not earlier than now: devices refuse a manifest of their seq
// issued before the newest one they saw, so a replayed earlier manifest cannot undo a halt) and a
// fresh expires, the channel at the new percentage, report_url as given or kept. A channel the manifest lacks is added at the version the manifest offers. A
// lower percentage stops further admissions; devices that took the version keep it. Errors: "no
// manifest at PATH: ...", "channel C offers V, not W: a new version goes through tavrelctl
// release", the tree's manifest failing verification or CheckManifest, keys that devices would
// refuse, as Release, and the health gate's refusal ("health gate: ...; channel C stays at P%").
Result<std::string> Rollout(const RolloutOptions& opts);

}  // namespace tavrel::publish
