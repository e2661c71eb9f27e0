// The update manifest (format, authentication hook, decoding) and the update decision that is
// taken on it: anti-rollback by sequence number, expiry, a version floor that only rises, and a
// deterministic per-device staged rollout.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/update/updatestate.h"

namespace tavrel {

// Path of the manifest below the API base.
inline constexpr const char* kManifestPath = "/v1/update/manifest.json";
// At most this many bytes of a manifest body are read; a longer body is cut to it.
inline constexpr size_t kManifestMaxBytes = 1 << 20;
// The platform key the supervisor asks for.
inline constexpr const char* kPlatform = "linux/amd64";

struct Channel {
  std::string Version;         // empty: no channel
  int64_t RolloutPercent = 0;  // <= 0 none, >= 100 all
  bool operator==(const Channel&) const = default;
};

struct Artifact {
  std::string URL;
  std::string SHA256;  // hex, compared ignoring letter case
  int64_t Size = 0;
  bool operator==(const Artifact&) const = default;
};

struct Manifest {
  int64_t Schema = 0;
  int64_t Seq = 0;
  std::string Issued;
  std::string Expires;  // RFC 3339
  std::string MinAgentVersion;
  std::map<std::string, Channel, std::less<>> Channels;    // by exact channel name
  std::map<std::string, Artifact, std::less<>> Artifacts;  // by exact platform key, e.g. "linux/amd64"
  std::string Sig;
  std::string SigningKeysURL;
  bool operator==(const Manifest&) const = default;
};

// Authenticates a manifest body, exactly as read from the service, before anything decodes it.
class Verifier {
 public:
  virtual ~Verifier() = default;
  // Success when `raw` is authentic.
  virtual Error Verify(std::string_view raw) = 0;
};

// Decodes a manifest body without verifying it or checking its schema. Unknown keys are ignored at
// every level; keys match exactly, else ignoring letter case (channel names and platform keys
// exactly); null or missing leaves the zero value; integers must be plain 64-bit JSON integers;
// wrong JSON types and trailing data are errors. A null entry in `channels` or `artifacts` is
// present with zero fields.
Result<Manifest> DecodeManifest(std::string_view raw);

// Verifies, then decodes. Errors: "manifest verify: %w" (nothing decoded), "parse manifest: %w",
// "unsupported manifest schema N" (no cause) when Schema is not 1.
Result<Manifest> ParseManifest(std::string_view raw, Verifier& verifier);

class HttpClient;

struct FetchedManifest {
  tavrel::Manifest Manifest;
  std::string Body;  // the bytes that were verified
};

// GET of the API base (trailing slashes removed) + kManifestPath with `client`, or, when null, a
// client with a 30 s limit per request; reads at most kManifestMaxBytes, then ParseManifest.
// Errors: "build manifest request: %w", "get manifest: %w", "get manifest: status %d",
// "read manifest: %w", and ParseManifest's own.
Result<FetchedManifest> FetchManifest(const Context& ctx, const HttpClient* client, std::string_view api_base,
                                      Verifier& verifier);

enum class Action { Update, Skip, Refuse };
// "update", "skip" or "refuse".
std::string_view ActionName(Action a);

struct Decision {
  tavrel::Action Action = tavrel::Action::Skip;
  std::string Version;         // the channel's version once a channel was found
  tavrel::Artifact Artifact;   // the platform's entry on Action::Update only
  std::string Reason;          // "ok", "seq_not_new", "no_channel", "not_in_rollout", "no_artifact",
                               // "rollback_manifest", "stale_manifest", "below_floor"
  std::string Alarm;           // "rollback_manifest", "stale_manifest" or empty
  bool operator==(const Decision&) const = default;
};

// Decides whether this device installs the manifest's offer for `channel` now, and returns the
// update state to save whatever the outcome. Pure: `now_nanos` is the wall-clock time of the check
// in nanoseconds since the epoch. The returned floor is raised by the manifest's minimum before any
// test; LastSeq and LastVersion change only on Action::Update.
std::pair<UpdateState, Decision> Evaluate(const Manifest& m, UpdateState stored, int64_t now_nanos,
                                          std::string_view channel, std::string_view device_id,
                                          std::string_view platform);

// Dotted versions, part by part as decimal integers (optional sign; anything else counts as 0,
// out-of-range values saturate); white space around the whole is ignored. Returns -1, 0 or 1.
int compareVersion(std::string_view a, std::string_view b);
// The higher of the two; an empty one loses; on a tie the first wins.
std::string maxVersion(std::string_view a, std::string_view b);

// Whether this device takes `version` at `percent` (<= 0 never, >= 100 always, else by bucket).
bool InRollout(std::string_view device_id, std::string_view version, int64_t percent);
// 0..99: the first 8 bytes of HMAC-SHA-256(key = device_id, message = version), big-endian, mod 100.
// 99 when the MAC cannot be computed (allocation failure).
int RingBucket(std::string_view device_id, std::string_view version);
// nullopt only when OpenSSL fails (allocation failure).
std::optional<std::array<uint8_t, 32>> HmacSha256(std::string_view key, std::string_view message);

// An instant as seconds since the epoch plus nanoseconds (0..999999999); covers years 0000-9999.
struct UnixTime {
  int64_t Sec = 0;
  int32_t Nsec = 0;
  auto operator<=>(const UnixTime&) const = default;
};
// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or +hh:mm / -hh:mm (T and
// Z in either case). Fields are range-checked (day against the month, leap years included);
// nullopt when the text is not such a date-time.
std::optional<UnixTime> ParseRFC3339(std::string_view s);

}  // namespace tavrel
