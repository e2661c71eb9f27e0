// The update manifest: its format, the authentication hook every body passes before it is
// decoded, decoding, its fetch from the update service, and for the publisher its encoding and the
// stricter check of what may be signed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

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

// A file a device may download instead of an artifact's plain build (its zstd form, or a delta
// from a base build); its digest and size describe the downloaded file itself.
struct ArtifactForm {
  std::string URL;
  std::string SHA256;  // hex, compared ignoring letter case
  int64_t Size = 0;
  bool operator==(const ArtifactForm&) const = default;
};

struct Artifact {
  std::string URL;
  std::string SHA256;  // hex, compared ignoring letter case: the executable that must result
  int64_t Size = 0;
  std::optional<ArtifactForm> Zstd;  // the build compressed with zstd
  // By the SHA-256 (lower-case hex) of a base build: a zstd frame made with
  // `zstd --patch-from=<base> <build>`.
  std::map<std::string, ArtifactForm, std::less<>> Deltas;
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
  std::string ReportURL;  // where devices report what they did; empty: they report nothing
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

// The "signing_keys_url" member as DecodeManifest reads it, for a look at a document that is not
// yet authenticated or decoded. Errors: the member's wrong type ("field signing_keys_url: ...").
Result<std::string> ManifestSigningKeysURL(const json::Value& doc);

// The manifest as a publisher writes it, without "sig" (signing adds it): members in the format's
// order, min_agent_version, signing_keys_url and report_url only when not empty, channels and
// artifacts by name, an artifact's zstd and deltas only when present. DecodeManifest reads back `m` with Sig empty.
std::string EncodeManifest(const Manifest& m);

// What a publisher may sign, checked more strictly than a device decodes it. A device ignores
// unknown keys, matches keys ignoring letter case and takes a missing key for zero, so a misspelt
// `rollout_percnt` or a forgotten `expires` signs fine and then silently skips or refuses on every
// device. Rules, first failure reported:
//   every key is one of the format's keys, spelt exactly (a key that differs only in letter case
//   is refused with the right spelling);
//   schema 1; seq an integer of 1 or more; expires an RFC 3339 date-time not before `now_nanos`;
//   issued, when present, an RFC 3339 date-time; min_agent_version and sig strings;
//   signing_keys_url, when not empty, an absolute http or https URL; report_url likewise, and
//   without a fragment;
//   channels a non-empty object of {version: non-empty string, rollout_percent: 0..100}, every
//   channel offering the same version (the manifest carries one build per platform), none of them
//   below min_agent_version;
//   artifacts a non-empty object of {url: absolute http(s) URL, sha256: 64 hex digits, size >= 1};
//   an artifact's zstd, when present, and each entry of its deltas an object of the same three, and
//   each deltas key 64 lower-case hex digits (the SHA-256 of a base build).
// Errors name the field: "missing field expires", "unknown field channels[\"stable\"].rollout_percnt",
// "field seq: want an integer, got string", "field expires: 2020-01-01T00:00:00Z is in the past".
Error CheckManifest(const json::Value& doc, int64_t now_nanos);

// A version a publisher may give a build, which names a path and a URL segment: a digit first,
// then digits, letters, '.', '-', '+' and '_', no empty dotted part, at most 64 characters.
// Errors: "version \"V\": ...".
Error CheckVersionText(std::string_view version);

// Verifies, then decodes. A verifier's refusal reads "manifest verify: <reason>" (nothing is
// decoded), a decoding failure "parse manifest: <what is wrong>"; a Schema other than 1 is refused.
Result<Manifest> ParseManifest(std::string_view raw, Verifier& verifier);

class HttpClient;

struct FetchedManifest {
  tavrel::Manifest Manifest;
  std::string Body;  // the bytes that were verified
};

// GET of the API base (trailing slashes removed) + kManifestPath with BoundedClient(client, 30 s); reads at most kManifestMaxBytes, then ParseManifest. A
// failed request reads "get manifest: <cause>" (a status other than 200 included), ParseManifest's
// errors come back as they are.
Result<FetchedManifest> FetchManifest(const Context& ctx, const HttpClient* client, std::string_view api_base,
                                      Verifier& verifier);

}  // namespace tavrel
