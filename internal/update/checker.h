// The update checker: a check on a timer and on request, each one fetching the manifest, deciding
// on it and, for an update, applying it.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/update/apply.h"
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

// One check: fetch, load update-state, decide, save update-state, then apply the update or log
// why not ("update: no-op action=A reason=R", after "TAVREL_ALARM A reason=R" for an alarm).
// Errors: "manifest verify: no verifier", FetchManifest's, "load update-state: %w", "save
// update-state: %w", ApplyUpdate's.
Error checkAndApply(const Context& ctx, const UpdateTarget& target, const UpdateDeps& deps);

// Runs checks on a timer of 6 h plus up to 30 min of jitter, and on each post to `wake` (may be
// null), until `ctx` is cancelled; a failed check is logged as "update: check failed: <error>".
void RunUpdateChecker(const Context& ctx, const UpdateTarget& target, WakeSource* wake, UpdateDeps deps);

}  // namespace tavrel
