// The update checker: a check on a timer and on request, each one fetching the manifest, deciding
// on it and, for an update, applying it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <random>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/status/events.h"
#include "internal/status/status.h"
#include "internal/update/apply.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"

namespace tavrel {

// The device identity file.
inline constexpr const char* kDeviceIDPath = "/var/lib/tavrel/device_id";

// What the checker tells its observer: the next timed check and, after a check, its outcome and
// any update it installed.
struct CheckerEvent {
  int64_t NextCheck = 0;  // unix nanos of the next timed check; 0: unchanged (told just before the
                          // stop that follows an installation)
  std::optional<CheckRecord> Check;
  std::optional<UpdateRecord> Installed;
};

// The checker's inputs, built once at start-up.
struct UpdateDeps {
  std::string APIBase;
  std::string Channel;
  std::string DeviceID;
  std::string Platform;
  std::string UpdateStatePath;
  // The verifier's kept signing-keys document; empty: none. The checker removes the temporaries
  // that an interrupted save left beside it and beside UpdateStatePath when it starts.
  std::string SigningKeysPath;
  // Every request of the checker goes through it (net/http.h BoundedClient: each kind of request
  // keeps its own time-out unless this client sets one); it carries the device's trust (ca_file).
  // Null: the defaults.
  std::shared_ptr<const HttpClient> Client;
  std::shared_ptr<tavrel::Verifier> Verifier;
  int64_t RetryBase = 0;  // first wait after a failed check; <= 0: kCheckRetryBase
  // The least time from the end of one check to the start of a requested one; <= 0: kRequestFloor.
  int64_t RequestFloor = 0;
  // Told about each finished check and each arming of the timer; unset: nobody is told. Called
  // on the checker's thread.
  std::function<void(const CheckerEvent&)> Observe;
  // The device's history (installs, failures, refusals, the report URL); null: none is kept.
  std::shared_ptr<EventRecorder> Events;
};

inline constexpr int64_t kUpdateIntervalBase = 6 * 3600 * kSecond;
inline constexpr int64_t kUpdateIntervalJitter = 30 * 60 * kSecond;
inline constexpr int64_t kCheckRetryBase = 5 * 60 * kSecond;
// A burst of check-now requests (a loop of `systemctl reload`) costs the update service one fetch
// per this much time, not one per request.
inline constexpr int64_t kRequestFloor = 5 * kSecond;

// The wait before the next timed check: 6 h plus a uniform draw from [0, 30 min), in nanoseconds.
// Without a generator, one seeded with the current time is made for this call.
int64_t NextUpdateInterval(std::mt19937_64* gen = nullptr);

// The wait after a check: after `failures` failed checks in a row (1 for the first), `retry_base`
// doubled per failure beyond the first, never longer than `interval` (the normal wait, which is
// what 0 failures give).
int64_t RetryDelay(int failures, int64_t retry_base, int64_t interval);

// Check-now requests for the checker. Posts made while a check runs start one more check after it;
// several posts before the checker looks collapse into one. Safe from any thread.
class WakeSource {
 public:
  WakeSource();
  ~WakeSource();
  WakeSource(const WakeSource&) = delete;
  WakeSource& operator=(const WakeSource&) = delete;
  // Posts a request. True when it begins a new burst: no request was pending, and no requested
  // check is running or ended less than the checker's floor ago. A caller that logs requests logs
  // those only, one line per burst however many requests it holds.
  bool Post();
  // Readable while a request is pending.
  int fd() const { return fd_; }
  // Consumes pending requests.
  void drain();
  // The checker: requests posted before the monotonic instant `until` join the burst of the
  // requested check it runs (INT64_MAX while that check runs).
  void holdBurst(int64_t until) { burstUntil_.store(until); }

 private:
  int fd_ = -1;
  std::atomic<bool> pending_{false};
  std::atomic<int64_t> burstUntil_{0};
};

// What one check decided and did.
struct CheckResult {
  std::string Action;     // the decision's action name; empty when the check failed before deciding
  std::string Reason;     // the decision's reason word; empty likewise
  std::string Installed;  // the version installed and switched to; empty when none was
  Error Err;              // why the check failed; success when it did not
};

// The reason word of the failed event of an install that failed with `err`: digest (the build
// arrived whole but is not the one announced), download (it did not arrive whole), else install.
std::string_view FailureReason(const Error& err);
// The refused event of a decision that raised an alarm on `m` (a replay, a stale manifest, a
// version below the floor), told under the manifest's seq and the offered version when known;
// nullopt for any other decision.
std::optional<Event> RefusedEvent(const Decision& d, const Manifest& m, std::string_view channel);

// One check: fetch, load update-state, decide, save update-state, then apply the update or log
// why not ("update: no-op action=A reason=R", after "TAVREL_ALARM A reason=R" for an alarm).
// FetchManifest's and ApplyUpdate's errors come back as they are; the update-state's own failures
// read "load update-state: <cause>" and "save update-state: <cause>". An installation tells
// deps.Observe of it before the stop that ends the process. Into deps.Events go: installed (once the
// switch is on disk, before the stop), failed (an install that failed, not a stop), refused (an
// alarm, once the update-state is saved).
CheckResult CheckAndApply(const Context& ctx, const UpdateTarget& target, const UpdateDeps& deps);

// Runs checks on a timer of 6 h plus up to 30 min of jitter, and on each post to `wake` (may be
// null), until `ctx` is cancelled; a failed check is logged as "update: check failed: <error>"
// (at most kErrorTextMaxBytes of it, in the log and for the observer alike), and the next timed
// check then comes after RetryDelay. A requested check starts no sooner than RequestFloor after
// the end of the previous check; requests posted meanwhile are not lost but coalesce into one
// check when the floor ends. Logs "update: next check at TIME" once at start.
void RunUpdateChecker(const Context& ctx, const UpdateTarget& target, WakeSource* wake, UpdateDeps deps);

}  // namespace tavrel
