// The update checker loop, artifact staging and the switch to the staged slot.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"
#include "internal/supervise/supervisor.h"
#include "internal/update/manifest.h"

namespace tavrel {

// The device identity file.
inline constexpr const char* kDeviceIDPath = "/var/lib/tavrel/device_id";

// The checker's inputs, built once at start-up.
struct UpdateDeps {
  std::string APIBase;
  std::string Channel;
  std::string DeviceID;
  std::string Platform;
  std::string UpdateStatePath;
  std::shared_ptr<const HttpClient> Client;  // null: each request makes its own client
  std::shared_ptr<tavrel::Verifier> Verifier;
};

inline constexpr int64_t kUpdateIntervalBase = 6 * 3600 * kSecond;
inline constexpr int64_t kUpdateIntervalJitter = 30 * 60 * kSecond;

// The wait before the next timed check: 6 h plus a uniform draw from [0, 30 min), in nanoseconds.
// Without a generator, one seeded with the current time is made for this call.
int64_t NextUpdateInterval(std::mt19937_64* gen = nullptr);

// Check-now requests for the checker. Posts made while a check runs start one more check after it;
// several posts before the checker looks collapse into one.
class WakeSource {
 public:
  WakeSource();
  ~WakeSource();
  WakeSource(const WakeSource&) = delete;
  WakeSource& operator=(const WakeSource&) = delete;
  void Post();
  // Readable while a request is pending.
  int fd() const { return fd_; }
  // Consumes pending requests.
  void drain();

 private:
  int fd_ = -1;
};

// Downloads `url` with `client` (or, when null, a client with a 300 s limit) into
// SLOT_DIR/tavrel-agent.tmp, writing and hashing in one pass, checks size and SHA-256, then
// installs it as SLOT_DIR/tavrel-agent (fsync, rename, directory fsync, chmod 0755). Reading stops
// once more than `size` bytes have arrived, so an endless body cannot fill the disk. Errors:
// "build download request: %w", "download artifact: %w", "download artifact: status %d",
// "create staged tmp: %w", "stream artifact: %w", "staged size %d != manifest size %d",
// "staged sha256 mismatch: got %s want %s", "fsync staged: %w", "close staged: %w",
// "rename staged: %w", "sync slot dir: %w", "chmod staged: %w". The temporary file is removed on
// every failure before the rename.
Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir);

}  // namespace tavrel
