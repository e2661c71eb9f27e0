#include "internal/update/apply.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/supervise/slots.h"
#include "internal/update/stage.h"

namespace tavrel {

namespace {

constexpr int64_t kDefaultHold = 30 * kSecond;

// Stop when set, else SIGTERM to the own process: the one place that ends the process after an
// installation.
Error stop(const UpdateTarget& target) {
  if (target.Stop) return target.Stop();
  if (::kill(::getpid(), SIGTERM) != 0) return Error::Errno(errno, "kill");
  return {};
}

// The slot an update goes to when RUNNING runs: "b" for "a", else "a".
std::string otherSlot(const std::string& running) { return running == "a" ? "b" : "a"; }

Error unproven(const std::string& version, const std::string& slot, const std::string& running) {
  return Errorf("stage {} into slot {}: the build running in slot {} has not committed yet", version, slot, running);
}

}  // namespace

Error ApplyUpdate(const Context& ctx, const UpdateTarget& target, const HttpClient* client, const Artifact& artifact,
                  const std::string& version, ApplyFailure* failure, const std::function<void()>& before_stop) {
  const FileOps& ops = target.Ops ? *target.Ops : FileOps::Real();
  auto fail = [failure](ApplyFailure f, Error e) {
    if (failure) *failure = f;
    return e;
  };

  // Without the lock: the slot that is inactive now. Its executable is not touched until the lock
  // is held and the choice is confirmed.
  std::string slot;
  StageOptions stage;
  stage.Log = target.Log.get();
  stage.ResumeBackoff = target.ResumeBackoff;
  if (target.ResumeTries >= 0) stage.ResumeTries = target.ResumeTries;
  {
    auto st = LoadState(StatePath(target.Root));
    if (!st) return fail(ApplyFailure::Retry, Error::Wrap(st.error(), "load state"));
    const std::string running = RunningSlot(target.Root, *st);
    slot = otherSlot(running);
    if (!st->Proven(running)) return fail(ApplyFailure::Retry, unproven(version, slot, running));
    // The running build is the base of a delta; it is only read.
    stage.BaseBuild = SlotAgentPath(SlotDir(target.Root, running));
  }
  auto staged = DownloadRelease(ctx, client, artifact, version, SlotDir(target.Root, slot), stage, ops);
  if (!staged) {
    const auto f = Is(staged.error(), kArtifactRejected) ? ApplyFailure::Spent : ApplyFailure::Retry;
    return fail(f, Wrapf(staged.error(), "stage {} into slot {}", version, slot));
  }

  auto lock = SlotStateLock::Acquire(target.Root);
  if (!lock) return fail(ApplyFailure::Retry, Error::Wrap(lock.error(), "load state"));
  auto st = LoadState(StatePath(target.Root));
  if (!st) return fail(ApplyFailure::Retry, Error::Wrap(st.error(), "load state"));
  const std::string running = RunningSlot(target.Root, *st);
  // A revert during the download may have made the target the active slot: its running build
  // must not be replaced. The staged file is dropped (by `staged` going out of scope).
  if (otherSlot(running) != slot)
    return fail(ApplyFailure::Retry,
                Errorf("stage {} into slot {}: slot {} became active during the download", version, slot, slot));
  // Nor the build that `current` still runs when the record and the link disagree (a switch cut
  // short); the run loop repairs the link from the record, and a later check tries again.
  std::error_code ec;
  if (std::filesystem::read_symlink(CurrentPath(target.Root), ec) == CurrentTarget(slot))
    return fail(ApplyFailure::Retry,
                Errorf("stage {} into slot {}: current still points at slot {}", version, slot, slot));
  // Nor the last proven build while the running one has not committed (a revert during the
  // download may have brought back an unproven build).
  if (!st->Proven(running)) return fail(ApplyFailure::Retry, unproven(version, slot, running));
  // The slot's build counts as unproven from before its executable changes, so that no cut leaves
  // a new build standing as proven.
  const bool was_proven = st->Proven(slot);
  if (was_proven) {
    st->SetProven(slot, false);
    if (Error e = SaveState(StatePath(target.Root), *st, ops))
      return fail(ApplyFailure::Retry, Error::Wrap(e, "save state"));
  }
  if (Error e = staged->Install(version)) {
    // The old build is still there: give it its standing back (a failure leaves it unproven,
    // which only makes updates wait for a commit should the device ever run it again).
    if (was_proven && !staged->replaced()) {
      st->SetProven(slot, true);
      (void)SaveState(StatePath(target.Root), *st, ops);
    }
    return fail(ApplyFailure::Retry, Wrapf(e, "stage {} into slot {}", version, slot));
  }

  st->ActiveSlot = slot;
  st->StagedVersion = version;
  st->BootCount = 0;
  if (Error e = SaveState(StatePath(target.Root), *st, ops)) {
    // A save that failed after its rename (the directory sync) has already switched the record.
    auto now = LoadState(StatePath(target.Root));
    const bool switched = now && *now == *st;
    return fail(switched ? ApplyFailure::Spent : ApplyFailure::Retry, Error::Wrap(e, "save state"));
  }
  // state.json names the new slot from here on: the release is spent whatever follows.
  if (Error e = SwapCurrent(target.Root, slot, ops)) return fail(ApplyFailure::Spent, Error::Wrap(e, "swap current"));
  LogPrintf(target.Log.get(), "TAVREL_UPDATE staged version={} slot={}", version, slot);
  if (before_stop) before_stop();
  if (Error e = stop(target)) return fail(ApplyFailure::Spent, Error::Wrap(e, "signal self"));
  // Until the stop has cancelled the context, a run of the agent that ends now must neither be
  // recorded against the new slot nor start the next one.
  const int64_t hold = target.HoldNanos > 0 ? target.HoldNanos : kDefaultHold;
  (void)ctx.WaitFor(std::chrono::nanoseconds(hold));
  return {};
}

}  // namespace tavrel
