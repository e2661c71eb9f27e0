#include "internal/supervise/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/supervise/control.h"
#include "internal/supervise/history.h"

namespace tavrel {

std::string Supervisor::statePath() const { return StatePath(Root); }
std::string Supervisor::sockPath() const { return SockPath.empty() ? kDefaultSockPath : SockPath; }
std::string Supervisor::currentAgent() const { return CurrentAgentPath(Root); }

void Supervisor::recordReport() {
  const int64_t wall = Time.wall();
  lastReportMono_.store(std::max<int64_t>(Time.mono(), 1));  // 0 means never
  if (Status) Status->Change([wall](StatusSnapshot& s) { s.LastReport = wall; }, true);
}

void Supervisor::BindWatchdog(Watchdog& wd) const {
  wd.AgentAlive = [this] { return AgentAlive(); };
  wd.LastReport = [this] { return LastReport(); };
  wd.Now = [this] { return Time.mono(); };
}

std::string Supervisor::slotVersion(const std::string& slot) const {
  auto version = ReadSlotVersion(Root, slot);
  return version ? *version : "";
}

void Supervisor::record(Event e) {
  if (!Events) return;
  // History only: a log that cannot be written never holds up a run.
  if (Error err = Events->RecordWithInstalledSeq(std::move(e)))
    LogErrorf(Log.get(), "supervisor: event log: {}", err.message());
}

void Supervisor::recordFirstCommit(const std::string& slot) {
  Event e;
  e.Kind = EventKind::Committed;
  e.Version = slotVersion(slot);
  record(std::move(e));
}

void Supervisor::recordRevert(const Revert& r, RevertCause cause) {
  Event e = RevertedEvent(r, cause, slotVersion(GivenUpSlot(r)));
  if (Status) Status->Change([&](StatusSnapshot& s) { s.LastRevert = RevertShown{ops().wall(), e.Version, e.Reason}; });
  record(std::move(e));
}

void Supervisor::recordCommit() {
  if (Status) Status->Change([](StatusSnapshot& s) { s.Committed = true; });
}

void Supervisor::showSlotState(const State& s) {
  if (!Status) return;
  std::string version = SlotVersionShown(Root, s.ActiveSlot);
  Status->Change([&](StatusSnapshot& st) {
    st.ActiveSlot = s.ActiveSlot;
    st.RunningVersion = version;
    st.BootCount = s.BootCount;
    st.BadVersions = s.BadVersions;
    // Whether the build in the active slot has committed (or was laid out by an operator).
    st.Committed = s.Proven(s.ActiveSlot);
  });
}

const Error kStateNotLoaded = Error::Sentinel("state not loaded");

RestartBackoff::RestartBackoff(int64_t first, int64_t max, int64_t short_run)
    : first_(first > 0 ? first : kFirst), max_(max > 0 ? max : kMax), short_run_(short_run > 0 ? short_run : kShortRun) {}

int64_t RestartBackoff::Next(int64_t run_nanos) {
  if (run_nanos >= short_run_) {
    delay_ = 0;
  } else {
    delay_ = delay_ == 0 ? first_ : (delay_ > max_ / 2 ? max_ : delay_ * 2);
    delay_ = std::min(delay_, max_);
  }
  return delay_;
}

Error Supervisor::Run(const Context& ctx) {
  // No staging runs yet, and nothing else removes what a kill left: they would pile up.
  if (auto lock = SlotStateLock::Acquire(Root, ops())) (void)RemoveTemporaries(Root);
  // What an agent starts comes to this process when its parent dies, so that it ends with the run.
  if (Error e = BecomeSubreaper()) LogErrorf(Log.get(), "supervisor: {}", e.message());
  RestartBackoff backoff(BackoffFirstNanos, BackoffMaxNanos, BackoffShortRunNanos);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const int64_t start = ops().mono();
    RunOutcome r = RunOnce(ctx);
    if (r.err && !Is(r.err, kCancelled)) LogErrorf(Log.get(), "supervisor: run error: {}", r.err.message());
    // Nothing can start until state.json loads again; retry each second rather than spin.
    const int64_t load_retry = LoadRetryNanos > 0 ? LoadRetryNanos : kSecond;
    const int64_t wait = Is(r.err, kStateNotLoaded) ? load_retry : backoff.Next(ops().mono() - start);
    if (wait > 0) (void)ctx.WaitFor(std::chrono::nanoseconds(wait));
  }
}

// A read-only root, say: the run goes on unlocked rather than leave the device without its agent.
std::optional<SlotStateLock> Supervisor::lockSlots() {
  auto lock = SlotStateLock::Acquire(Root, ops());
  if (!lock) {
    LogErrorf(Log.get(), "supervisor: run error: {}", lock.error().message());
    return std::nullopt;
  }
  return std::optional<SlotStateLock>(std::move(*lock));
}

Error Supervisor::save(const State& disk, const State& want) {
  Error e = SaveState(statePath(), want, ops());
  unsaved_ = AfterSave(disk, want, !e);
  return e;
}

void Supervisor::repairCurrent(const std::string& slot) {
  if (slot.empty()) return;  // no slot to point at
  const std::string want = CurrentTarget(slot);
  auto cur = ReadCurrent(Root, ops());
  if (cur && *cur == want) return;
  if (Error e = SwapCurrent(Root, slot, ops())) {
    LogErrorf(Log.get(), "supervisor: repair current: {}", e.message());
    return;
  }
  const std::string was = cur ? *cur : cur.error().message();
  LogPrintf(Log.get(), "supervisor: current repaired: was {}, now {} (active slot {})", was, want,
            slot);
}

void Supervisor::applyRevert(const Revert& r) {
  if (Error e = SwapCurrent(Root, r.to, ops()))
    LogErrorf(Log.get(), "supervisor: revert symlink swap: {}", e.message());
  LogPrintf(Log.get(), "TAVREL_REVERT version={}", r.version);
}

RunOutcome Supervisor::RunOnce(const Context& ctx) {
  SharedWithControl shared;
  {
    auto lock = lockSlots();
    auto disk = LoadState(statePath(), ops());
    if (!disk) return {false, Error::Mark(Error::Wrap(disk.error(), "load state"), kStateNotLoaded)};
    const RunStart start = DecideStart(*disk, unsaved_, ctx.Done());
    unsaved_ = start.memory;
    repairCurrent(start.link_slot);
    if (start.revert) applyRevert(*start.revert);
    if (!start.start) {
      if (start.must_save) {
        if (Error e = save(*disk, start.save)) return {false, Error::Wrap(e, "save state")};
      }
      lock.reset();
      if (start.revert) recordRevert(*start.revert, RevertCause::kCountedAtStart);
      return {false, ctx.Err()};
    }
    Error e = save(*disk, start.save);
    if (e) LogErrorf(Log.get(), "supervisor: run error: save state: {}", e.message());
    shared.book = BeginRun(start, *disk, !e);
    if (CommitDeadlineNanos > 0 && !start.save.Proven(shared.book.slot)) shared.deadline = CommitDeadlineNanos;
    // Told once the revert is on disk, and without the lock: the event log is history, not state.
    lock.reset();
    if (start.revert && !e) recordRevert(*start.revert, RevertCause::kCountedAtStart);
  }
  showSlotState(shared.book.want);

  const RunEnd end = runAgent(ctx, &shared);
  const bool committed = end == RunEnd::kCommitted;

  auto lock = lockSlots();
  auto now = LoadState(statePath(), ops());
  std::lock_guard guard(shared.mu);  // the control thread has ended; for form
  const RunFinish finish = DecideFinish(shared.book, now ? &*now : nullptr, end, unsaved_);
  unsaved_ = finish.memory;
  if (finish.dropped) {
    LogPrintf(Log.get(),
              "supervisor: an update switched to slot {} during the run; the run of the previous build is not counted",
              finish.record.ActiveSlot);
    return {committed, {}};
  }
  if (finish.revert) applyRevert(*finish.revert);
  if (!finish.must_save) return {committed, {}};
  if (Error e = save(finish.save_over, finish.record)) return {committed, Error::Wrap(e, "save state")};
  showSlotState(finish.record);
  lock.reset();
  // A commit whose own save failed is first on disk now.
  if (IsFirstCommit(finish.save_over, finish.record, shared.book.slot)) recordFirstCommit(shared.book.slot);
  if (finish.revert) recordRevert(*finish.revert, CauseAfterRun(shared.book.expired, shared.signalled));
  return {committed, {}};
}

bool Supervisor::takeCommit(SharedWithControl& run) {
  std::lock_guard guard(run.mu);
  // A late or repeated commit is answered without the slot-state lock.
  const CommitStep early = DecideCommit(run.book, nullptr);
  if (early.verdict == CommitVerdict::kTooLate) return false;
  if (early.verdict == CommitVerdict::kRepeated) return true;
  auto lock = lockSlots();
  auto now = LoadState(statePath(), ops());
  const CommitStep step = DecideCommit(run.book, now ? &*now : nullptr);
  if (step.verdict == CommitVerdict::kSlotSwitched) {
    if (!run.refused)
      LogPrintf(Log.get(), "supervisor: commit not taken: an update switched to slot {} during the run of slot {}",
                now->ActiveSlot, run.book.slot);
    run.refused = true;
    return false;
  }
  Error err = now ? Error() : Error::Wrap(now.error(), "load state");
  if (!err && step.must_save) err = Error::Wrap(SaveState(statePath(), step.record, ops()), "save state");
  const bool first_commit = !err && step.must_save && IsFirstCommit(*now, step.record, run.book.slot);
  if (err && !run.save_failed) {
    // The end of the run tries again.
    LogErrorf(Log.get(), "supervisor: commit: {}", err.message());
    run.save_failed = true;
  }
  const bool first = !run.book.committed;
  TakeCommit(run.book, step, !err);
  if (!err) showSlotState(step.record);
  lock.reset();
  if (first) {
    const std::string version = slotVersion(run.book.slot);
    LogPrintf(Log.get(), "supervisor: agent committed build {}", version.empty() ? "of unknown version" : version);
    recordCommit();
  }
  if (first_commit) recordFirstCommit(run.book.slot);
  return true;
}

bool Supervisor::expire(SharedWithControl& run) {
  std::lock_guard guard(run.mu);
  if (!ExpireRun(run.book)) return false;
  LogPrintf(Log.get(), "supervisor: agent did not commit within {}", CommitDeadlineText);
  return true;
}

bool Supervisor::RunAgent(const Context& ctx) { return runAgent(ctx, nullptr) == RunEnd::kCommitted; }

RunEnd Supervisor::runAgent(const Context& ctx, SharedWithControl* shared) {
  const std::string path = sockPath();
  ::unlink(path.c_str());
  if (Error e = MkdirAll(DirName(path), 0755)) LogErrorf(Log.get(), "supervisor: mkdir sock dir: {}", e.message());

  std::unique_ptr<ControlServer> control;
  auto on_commit = [this, shared] {
    if (shared) return takeCommit(*shared);
    recordCommit();
    return true;
  };
  if (auto c = ControlServer::Start(path, {[this] { recordReport(); }, Log, on_commit}); !c) {
    LogErrorf(Log.get(), "supervisor: listen {}: {}", path, c.error().message());
  } else {
    control = std::move(*c);
  }

  // The run's own context: the commit deadline ends the agent like a stop does.
  const Context run_ctx = ctx.Child();
  const Context timer_done;
  std::thread timer;
  childAlive_.store(true);
  Error exit_err = SpawnAndWait(
      run_ctx, currentAgent(), EnvironWith("TAVREL_SUPERVISOR_SOCK", path),
      [&](pid_t pid) {
        if (Status) Status->Change([pid, now = ops().wall()](StatusSnapshot& s) {
          s.AgentPid = pid;
          s.AgentStarted = now;
        });
        if (shared && shared->deadline > 0) {
          timer = std::thread([this, shared, run_ctx, timer_done] {
            if (!timer_done.WaitFor(std::chrono::nanoseconds(shared->deadline)) && expire(*shared)) run_ctx.Cancel();
          });
        }
      },
      true);
  timer_done.Cancel();
  if (timer.joinable()) timer.join();
  // What the agent started goes with it, however it ended.
  (void)KillDescendants();
  childAlive_.store(false);
  if (Status) Status->Change([](StatusSnapshot& s) {
    s.AgentPid = 0;
    s.AgentStarted = 0;
  });
  if (exit_err) LogErrorf(Log.get(), "supervisor: agent exited: {}", exit_err.message());
  if (shared) shared->signalled = Is(exit_err, kKilledBySignal);

  const bool committed = control && control->Stop();
  control.reset();
  ::unlink(path.c_str());
  if (Is(exit_err, kCancelled)) return RunEnd::kNotStarted;
  return committed ? RunEnd::kCommitted : RunEnd::kNoCommit;
}

}  // namespace tavrel
