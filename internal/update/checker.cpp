#include "internal/update/checker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/supervise/layout.h"
#include "internal/supervise/slots.h"
#include "internal/update/decision.h"
#include "internal/update/stage.h"
#include "internal/update/updatestate.h"

namespace tavrel {

int64_t NextUpdateInterval(std::mt19937_64* gen) {
  std::optional<std::mt19937_64> own;
  if (gen == nullptr) gen = &own.emplace(static_cast<uint64_t>(WallNanos()));
  std::uniform_int_distribution<int64_t> jitter(0, kUpdateIntervalJitter - 1);
  return kUpdateIntervalBase + jitter(*gen);
}

int64_t RetryDelay(int failures, int64_t retry_base, int64_t interval) {
  if (failures <= 0) return interval;
  if (retry_base <= 0) retry_base = kCheckRetryBase;
  int64_t d = retry_base;
  for (int i = 1; i < failures && d < interval; ++i) d = d > INT64_MAX / 2 ? INT64_MAX : d * 2;
  return std::min(d, interval);
}

WakeSource::WakeSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeSource::~WakeSource() {
  if (fd_ >= 0) ::close(fd_);
}
bool WakeSource::Post() {
  // Read before the write wakes the checker, which then marks its check as running: read after,
  // the first request of a burst would count as part of it.
  const bool after_burst = MonoNanos() >= burstUntil_.load();
  const bool was_pending = pending_.exchange(true);
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
  return !was_pending && after_burst;
}
void WakeSource::drain() {
  pending_.store(false);
  uint64_t count;
  ssize_t n = ::read(fd_, &count, sizeof count);
  (void)n;
}

namespace {

// A one-shot timer on the monotonic clock.
class OneShot {
 public:
  OneShot() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~OneShot() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Re-arming also discards an expiry that was not consumed.
  void arm(int64_t nanos) {
    struct itimerspec spec {};
    spec.it_value.tv_sec = nanos / kSecond;
    spec.it_value.tv_nsec = nanos % kSecond;
    ::timerfd_settime(fd_, 0, &spec, nullptr);
  }
  void stop() { arm(0); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace {

// The clean-up of kept downloads: those for the build of `open` in the slot an update goes to stay
// for a resume; every other one goes (one kept in a slot that a revert made active is of no use).
void cleanPartials(const std::string& root, const std::optional<OpenRelease>& open) {
  auto slots = LoadState(StatePath(root));
  const std::string running = slots ? RunningSlot(root, *slots) : "";
  (void)RemoveStalePartials(root, [&](const std::string& slot, const PartialDownload& p) {
    return open && slot != running && p.ReleaseVersion == open->Version &&
           AsciiLower(p.ReleaseSHA256) == AsciiLower(open->SHA256);
  });
}

}  // namespace

void RunUpdateChecker(const Context& ctx, const UpdateTarget& target, WakeSource* wake, UpdateDeps deps) {
  // Nothing else writes beside these files, and no check runs yet: what a kill left is stale.
  RemoveAtomicTemporaries(deps.UpdateStatePath);
  if (!deps.SigningKeysPath.empty()) RemoveAtomicTemporaries(deps.SigningKeysPath);
  std::mt19937_64 gen(static_cast<uint64_t>(WallNanos()));
  OneShot timer;
  OneShot floor_timer;
  const int64_t floor = deps.RequestFloor > 0 ? deps.RequestFloor : kRequestFloor;
  std::optional<int64_t> last_end;  // monotonic end of the last check
  // A release left open by the previous run (a cut download, a kill) is tried again on the quicker
  // schedule of a failed check, not six hours later.
  auto stored = LoadUpdateState(deps.UpdateStatePath);
  if (stored) cleanPartials(target.Root, stored->Open);
  int failures = stored && stored->Open ? 1 : 0;
  // Arms the timer after `failures` failed checks in a row and tells the observer.
  auto arm = [&](std::optional<CheckRecord> check, std::optional<UpdateRecord> installed) {
    const int64_t wait = RetryDelay(failures, deps.RetryBase, NextUpdateInterval(&gen));
    timer.arm(wait);
    const int64_t next = WallNanos() + wait;
    if (!check) LogPrintf(target.Log.get(), "update: next check at {}", FormatTime(next));
    if (deps.Observe) deps.Observe({next, std::move(check), std::move(installed)});
  };
  arm(std::nullopt, std::nullopt);
  for (;;) {
    // Within the floor after a check, requests wait (their descriptor is not watched, so a burst
    // costs no wake-ups) and the floor's end is watched instead.
    const int64_t hold = last_end ? *last_end + floor - MonoNanos() : 0;
    if (hold > 0) {
      floor_timer.arm(hold);
    } else {
      floor_timer.stop();
    }
    const int watched = hold > 0 ? floor_timer.fd() : wake ? wake->fd() : -1;
    struct pollfd fds[3] = {{ctx.Fd(), POLLIN, 0}, {timer.fd(), POLLIN, 0}, {watched, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (ctx.Done()) {
      timer.stop();
      return;
    }
    const bool timed = fds[1].revents != 0;
    const bool requested = hold <= 0 && fds[2].revents != 0;
    if (!timed && !requested) continue;
    if (requested) {
      wake->holdBurst(INT64_MAX);
      wake->drain();
    }
    CheckResult out = CheckAndApply(ctx, target, deps);
    last_end = MonoNanos();
    if (requested) wake->holdBurst(*last_end + floor);
    // Error texts quote what peers sent (each quote clipped); the whole is bounded as well.
    const std::string why = out.Err ? Clip(out.Err.message(), kErrorTextMaxBytes) : "";
    if (out.Err) LogErrorf(target.Log.get(), "update: check failed: {}", why);
    failures = out.Err ? failures + 1 : 0;
    CheckRecord rec{WallNanos(), out.Action, out.Reason, why};
    std::optional<UpdateRecord> installed;
    if (!out.Installed.empty()) installed = UpdateRecord{rec.Time, out.Installed};
    // The next timed check comes one fresh interval (or a retry delay) after this one, whatever
    // started it; re-arming discards an expiry that came during the check.
    arm(std::move(rec), std::move(installed));
  }
}

std::string_view FailureReason(const Error& err) {
  if (Is(err, kArtifactRejected)) return reason::kDigest;
  if (Is(err, kDownloadFailed)) return reason::kDownload;
  return reason::kInstall;
}

std::optional<Event> RefusedEvent(const Decision& d, const Manifest& m, std::string_view channel) {
  if (d.Action != Action::Refuse || d.Alarm.empty()) return std::nullopt;
  const auto words = ReasonWords();
  if (std::find(words.begin(), words.end(), d.Reason) == words.end()) return std::nullopt;
  Event e;
  e.Kind = EventKind::Refused;
  e.Version = d.Version;
  // A replayed or stale manifest is refused before its channel is looked at; its offer still
  // says which release was refused, when it is one a decision would take as a version.
  if (e.Version.empty()) {
    const auto ch = m.Channels.find(channel);
    if (ch != m.Channels.end() && ValidVersion(ch->second.Version)) e.Version = ch->second.Version;
  }
  e.Seq = m.Seq;
  e.Reason = d.Reason;
  return e;
}

namespace {

// Into the device's history; a failure is logged and changes nothing else.
void record(const UpdateTarget& target, const UpdateDeps& deps, Event e) {
  if (!deps.Events) return;
  if (Error err = deps.Events->Record(std::move(e)))
    LogErrorf(target.Log.get(), "update: event log: {}", err.message());
}

// Whether SLOT holds the build of release R: its version file names R's version and its
// executable has R's digest.
bool slotHolds(const std::string& root, const std::string& slot, const OpenRelease& r) {
  auto version = ReadSlotVersion(root, slot);
  if (!version || *version != r.Version) return false;
  auto digest = InstalledDigest(SlotDir(root, slot));
  return digest && AsciiLower(*digest) == AsciiLower(r.SHA256);
}

// Closes the open release of `us` when a slot already holds its build: installed (the running
// slot), or installed and given up by a revert (the other slot, with the version named as staged
// or given up in the slot state). A kill between the switch and the close, or a revert before the
// next check, must never lead to installing it again.
void closeIfInstalled(const UpdateTarget& target, const State& slots, UpdateState& us) {
  const OpenRelease& r = *us.Open;
  const std::string running = RunningSlot(target.Root, slots);
  const std::string other = running == "a" ? "b" : "a";
  const auto& bad = slots.BadVersions;
  const bool given_up = slots.StagedVersion == r.Version ||
                        (bad && std::find(bad->begin(), bad->end(), r.Version) != bad->end());
  const char* how = nullptr;
  if (slotHolds(target.Root, running, r)) {
    how = "is installed";
  } else if (given_up && slotHolds(target.Root, other, r)) {
    how = "was installed and given up";
  } else {
    return;
  }
  LogPrintf(target.Log.get(), "update: release seq={} version={} {}; closed", r.Seq, r.Version, how);
  us.Open.reset();
}

// Saves `us` without its open release; true once that is on disk. A failure is logged (the next
// check finds the release installed, or tries it once more).
bool closeRelease(const UpdateTarget& target, const UpdateDeps& deps, UpdateState us) {
  if (!us.Open) return true;
  const int64_t seq = us.Open->Seq;
  us.Open.reset();
  if (Error e = SaveUpdateState(deps.UpdateStatePath, us, target.Ops ? *target.Ops : FileOps::Real())) {
    LogErrorf(target.Log.get(), "update: could not close release seq={}: {}", seq, e.message());
    return false;
  }
  return true;
}

// Installs the release that `opened` holds open, for a check that decided `d` (already in
// `result`). The update-state is saved a second time here, and must be: the first save (before
// the download) keeps the release open through a cut download or a kill, so that exactly it is
// tried again; this one closes it once state.json and `current` name the new slot, so that the
// restarted supervisor neither retries it on the quick schedule nor has to find it installed.
CheckResult installRelease(const Context& ctx, const UpdateTarget& target, const UpdateDeps& deps,
                           const UpdateState& opened, const Decision& d, const std::string& replaced,
                           CheckResult result) {
  bool closed = false;
  bool switched_over = false;
  // The stop that follows ends the process: the release is closed, the history written and the
  // observer told before it.
  auto switched = [&] {
    switched_over = true;
    closed = closeRelease(target, deps, opened);
    Event installed;
    installed.Kind = EventKind::Installed;
    installed.Version = d.Version;
    installed.Seq = opened.LastSeq;
    installed.Replaced = replaced;
    record(target, deps, std::move(installed));
    result.Installed = d.Version;
    const int64_t at = WallNanos();
    if (deps.Observe) deps.Observe({0, CheckRecord{at, result.Action, result.Reason, ""}, UpdateRecord{at, d.Version}});
  };
  ApplyFailure failure = ApplyFailure::Retry;
  result.Err = ApplyUpdate(ctx, target, deps.Client.get(), d.Artifact, d.Version, &failure, switched);
  // A stop during the download is no failure of the release.
  if (result.Err && !switched_over && !Is(result.Err, kCancelled)) {
    Event failed;
    failed.Kind = EventKind::Failed;
    failed.Version = d.Version;
    failed.Seq = opened.LastSeq;
    failed.Reason = std::string(FailureReason(result.Err));
    record(target, deps, std::move(failed));
  }
  if (result.Err && failure == ApplyFailure::Retry) {
    // The build never arrived whole (or could not be put in place): the release stays open, and
    // a check soon after tries exactly it again.
    LogPrintf(target.Log.get(), "update: release seq={} version={} not installed; the next check tries it again",
              opened.LastSeq, d.Version);
  } else if (result.Err && !closed) {
    // Refused for good, or switched already: either way it is not to be installed again.
    closeRelease(target, deps, opened);
  }
  return result;
}

// Where reports go, from an authenticated manifest that was not refused as a replay, a rollback
// or stale (its alarm): a replayed old manifest must not redirect or silence them. Such a manifest
// without report_url turns reports off.
void takeReportURL(const UpdateTarget& target, const UpdateDeps& deps, const Manifest& m, const Decision& d) {
  if (!deps.Events || !d.Alarm.empty()) return;
  if (Error e = deps.Events->SetReportURL(m.ReportURL))
    LogErrorf(target.Log.get(), "update: keep report_url: {}", e.message());
}

}  // namespace

CheckResult CheckAndApply(const Context& ctx, const UpdateTarget& target, const UpdateDeps& deps) {
  auto failed = [](Error e) {
    CheckResult r;
    r.Err = std::move(e);
    return r;
  };
  if (!deps.Verifier) return failed(Error::New("manifest verify: no verifier"));
  auto fetched = FetchManifest(ctx, deps.Client.get(), deps.APIBase, *deps.Verifier);
  if (!fetched) return failed(fetched.error());
  auto prev = LoadUpdateState(deps.UpdateStatePath);
  if (!prev) return failed(Error::Wrap(prev.error(), "load update-state"));
  // Read without the lock (each save replaces the file whole). Without a record nothing can be
  // installed anyway: ApplyUpdate says why.
  auto slots = LoadState(StatePath(target.Root));
  if (slots && prev->Open) closeIfInstalled(target, *slots, *prev);
  const bool proven = !slots || slots->Proven(RunningSlot(target.Root, *slots));
  const int64_t now = WallNanos();
  auto [next, d] = Evaluate(fetched->Manifest, *prev, now, deps.Channel, deps.DeviceID, deps.Platform, proven);
  CheckResult result;
  result.Action = ActionName(d.Action);
  result.Reason = d.Reason;
  if (!d.Alarm.empty()) LogErrorf(target.Log.get(), "TAVREL_ALARM {} reason={}", d.Alarm, d.Reason);
  // One save for the decision, the closing of a release found installed included; for an update
  // it opens the release before the download.
  if (Error e = SaveUpdateState(deps.UpdateStatePath, next, target.Ops ? *target.Ops : FileOps::Real())) {
    result.Err = Error::Wrap(e, "save update-state");
    return result;
  }
  // A download kept for a release that is no longer open is of no use.
  cleanPartials(target.Root, next.Open);
  takeReportURL(target, deps, fetched->Manifest, d);
  if (auto refused = RefusedEvent(d, fetched->Manifest, deps.Channel)) record(target, deps, std::move(*refused));
  if (d.Action == Action::Update) {
    // The build the install replaces, for the history.
    std::string replaced;
    if (slots)
      if (auto v = ReadSlotVersion(target.Root, RunningSlot(target.Root, *slots))) replaced = *v;
    return installRelease(ctx, target, deps, next, d, replaced, std::move(result));
  }
  LogPrintf(target.Log.get(), "update: no-op action={} reason={}", result.Action, result.Reason);
  return result;
}

}  // namespace tavrel
