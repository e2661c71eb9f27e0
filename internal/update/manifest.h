// The update manifest: its format, the authentication hook every body passes before it is
// decoded, decoding, and its fetch from the update service.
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

// Verifies, then decodes. A verifier's refusal reads "manifest verify: <reason>" (nothing is
// decoded), a decoding failure "parse manifest: <what is wrong>"; a Schema other than 1 is refused.
Result<Manifest> ParseManifest(std::string_view raw, Verifier& verifier);

class HttpClient;

struct FetchedManifest {
  tavrel::Manifest Manifest;
  std::string Body;  // the bytes that were verified
};

// GET of the API base (trailing slashes removed) + kManifestPath with `client`, or, when null, a
// client with a 30 s limit per request; reads at most kManifestMaxBytes, then ParseManifest. An
// error names the step that failed ("get manifest: <cause>", "get manifest: status 404", "read
// manifest: <cause>"); ParseManifest's come back as they are.
Result<FetchedManifest> FetchManifest(const Context& ctx, const HttpClient* client, std::string_view api_base,
                                      Verifier& verifier);

}  // namespace tavrel
