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

namespace tavrel {

std::string Supervisor::statePath() const { return StatePath(Root); }
std::string Supervisor::sockPath() const { return SockPath.empty() ? kDefaultSockPath : SockPath; }
std::string Supervisor::currentAgent() const { return JoinPath(Root, "current", "tavrel-agent"); }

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

void Supervisor::recordCommit() {
  if (Status) Status->Change([](StatusSnapshot& s) { s.Committed = true; });
}

void Supervisor::showSlotState(const State& s) {
  if (!Status) return;
  std::string version = SlotVersion(Root, s.ActiveSlot);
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

RunBackoff::RunBackoff(int64_t first, int64_t max, int64_t short_run)
    : first_(first > 0 ? first : kFirst), max_(max > 0 ? max : kMax), short_run_(short_run > 0 ? short_run : kShortRun) {}

int64_t RunBackoff::Next(int64_t run_nanos) {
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
  if (auto lock = SlotStateLock::Acquire(Root)) (void)RemoveTemporaries(Root);
  // What an agent starts comes to this process when its parent dies, so that it ends with the run.
  if (Error e = BecomeSubreaper()) LogErrorf(Log.get(), "supervisor: {}", e.message());
  RunBackoff backoff(BackoffFirstNanos, BackoffMaxNanos, BackoffShortRunNanos);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const int64_t start = MonoNanos();
    RunResult r = RunOnce(ctx);
    if (r.err && !Is(r.err, kCancelled)) LogErrorf(Log.get(), "supervisor: run error: {}", r.err.message());
    // Nothing can start until state.json loads again; retry each second rather than spin.
    const int64_t wait = Is(r.err, kStateNotLoaded) ? kSecond : backoff.Next(MonoNanos() - start);
    if (wait > 0) (void)ctx.WaitFor(std::chrono::nanoseconds(wait));
  }
}

namespace {

// The slot-state lock, or none when it cannot be had (say, a read-only root): the run goes on
// unlocked rather than leave the device without its agent.
std::optional<SlotStateLock> lockSlots(const std::string& root, Logger* log) {
  auto lock = SlotStateLock::Acquire(root);
  if (!lock) {
    LogErrorf(log, "supervisor: run error: {}", lock.error().message());
    return std::nullopt;
  }
  return std::optional<SlotStateLock>(std::move(*lock));
}

int64_t addRun(int64_t count) { return count == INT64_MAX ? count : count + 1; }

// What a commit of SLOT's build records.
void markCommitted(State& s, const std::string& slot) {
  s.BootCount = 0;
  s.StagedVersion.clear();
  s.SetProven(slot, true);
}

}  // namespace

Error Supervisor::save(const State& disk, const State& s) {
  Error e = SaveState(statePath(), s);
  if (e) {
    unsaved_ = Unsaved{disk, s};
  } else {
    unsaved_.reset();
  }
  return e;
}

void Supervisor::repairCurrent(const State& s) {
  if (s.ActiveSlot != "a" && s.ActiveSlot != "b") return;  // no slot to point at
  const std::string want = JoinPath("slots", s.ActiveSlot);
  auto cur = ReadCurrent(Root);
  if (cur && *cur == want) return;
  if (Error e = SwapCurrent(Root, s.ActiveSlot)) {
    LogErrorf(Log.get(), "supervisor: repair current: {}", e.message());
    return;
  }
  const std::string was = cur ? *cur : cur.error().message();
  LogPrintf(Log.get(), "supervisor: current repaired: was {}, now {} (active slot {})", was, want, s.ActiveSlot);
}

RunResult Supervisor::RunOnce(const Context& ctx) {
  RunShare share;
  State before;  // the record before this run was counted
  {
    auto lock = lockSlots(Root, Log.get());
    auto loaded = LoadState(statePath());
    if (!loaded) return {false, Error::Mark(Error::Wrap(loaded.error(), "load state"), kStateNotLoaded)};
    const State disk = *loaded;
    if (unsaved_ && unsaved_->disk != disk) unsaved_.reset();  // someone wrote the file since
    State s = unsaved_ ? unsaved_->want : disk;
    repairCurrent(s);
    if (s.BootCount < 0) s.BootCount = 0;
    // A supervisor that died during the third failed run left the count at 3.
    if (s.BootCount >= 3) revert(s);
    before = s;
    if (ctx.Done()) {
      // Stopping: no agent starts, so no run is counted.
      if (s != disk || unsaved_) {
        if (Error e = save(disk, s)) return {false, Error::Wrap(e, "save state")};
      }
      return {false, ctx.Err()};
    }
    s.BootCount = addRun(s.BootCount);
    Error e = save(disk, s);
    if (e) LogErrorf(Log.get(), "supervisor: run error: save state: {}", e.message());
    share.slot = s.ActiveSlot;
    share.disk = e ? disk : s;
    share.want = s;
    if (CommitDeadlineNanos > 0 && !s.Proven(s.ActiveSlot)) share.deadline = CommitDeadlineNanos;
  }
  showSlotState(share.want);

  const AgentRun run = runAgent(ctx, &share);

  auto lock = lockSlots(Root, Log.get());
  auto now = LoadState(statePath());
  std::lock_guard guard(share.mu);  // the control thread has ended; for form
  State base = share.want;
  if (now && *now != share.disk) {
    // The update applier switched slots while the agent ran; its record wins, and the new slot
    // starts from its own boot count.
    if (now->ActiveSlot != share.slot) {
      LogPrintf(Log.get(),
                "supervisor: an update switched to slot {} during the run; the run of the previous build is not "
                "counted",
                now->ActiveSlot);
      unsaved_.reset();
      return {run.committed, {}};
    }
    base = *now;  // another change (another slot's standing): the outcome goes on top of it
  }
  if (share.saved) unsaved_.reset();
  State s = base;
  if (!run.started) {
    s.BootCount = before.BootCount;
  } else if (run.committed) {
    markCommitted(s, share.slot);
  } else if (s.BootCount >= 3) {
    revert(s);
  }
  if (s == base) return {run.committed, {}};  // already saved, or kept in memory
  if (Error e = save(now ? *now : share.disk, s)) return {run.committed, Error::Wrap(e, "save state")};
  showSlotState(s);
  return {run.committed, {}};
}

bool Supervisor::takeCommit(RunShare& run) {
  std::lock_guard guard(run.mu);
  if (run.expired) return false;  // too late: the deadline is ending this run
  if (run.saved) return true;     // repeated
  auto lock = lockSlots(Root, Log.get());
  auto now = LoadState(statePath());
  State base = run.want;
  if (now && *now != run.disk) {
    if (now->ActiveSlot != run.slot) {
      if (!run.refused)
        LogPrintf(Log.get(), "supervisor: commit not taken: an update switched to slot {} during the run of slot {}",
                  now->ActiveSlot, run.slot);
      run.refused = true;
      return false;
    }
    base = *now;
  }
  Error err = now ? Error() : Error::Wrap(now.error(), "load state");
  State s = base;
  markCommitted(s, run.slot);
  if (!err && s != *now) err = Error::Wrap(SaveState(statePath(), s), "save state");
  if (err && !run.save_failed) {
    // The end of the run tries again.
    LogErrorf(Log.get(), "supervisor: commit: {}", err.message());
    run.save_failed = true;
  }
  if (!err) {
    run.disk = run.want = s;
    run.saved = true;
    showSlotState(s);
  }
  if (!run.committed) {
    auto version = ReadSlotVersion(Root, run.slot);
    const std::string build = version && !version->empty() ? *version : "of unknown version";
    LogPrintf(Log.get(), "supervisor: agent committed build {}", build);
    recordCommit();
  }
  run.committed = true;
  return true;
}

bool Supervisor::expire(RunShare& run) {
  std::lock_guard guard(run.mu);
  if (run.committed) return false;
  run.expired = true;
  LogPrintf(Log.get(), "supervisor: agent did not commit within {}", CommitDeadlineText);
  return true;
}

void Supervisor::revert(State& s) {
  const std::string staged = s.StagedVersion;
  const std::string other = s.OtherSlot();
  if (Error e = SwapCurrent(Root, other)) LogErrorf(Log.get(), "supervisor: revert symlink swap: {}", e.message());
  s.ActiveSlot = other;
  if (!s.BadVersions) s.BadVersions.emplace();
  s.BadVersions->push_back(staged);
  if (s.BadVersions->size() > kBadVersionsKept)
    s.BadVersions->erase(s.BadVersions->begin(),
                         s.BadVersions->end() - static_cast<std::ptrdiff_t>(kBadVersionsKept));
  s.BootCount = 0;
  LogPrintf(Log.get(), "TAVREL_REVERT version={}", staged);
}

bool Supervisor::RunAgent(const Context& ctx) { return runAgent(ctx, nullptr).committed; }

Supervisor::AgentRun Supervisor::runAgent(const Context& ctx, RunShare* share) {
  const std::string path = sockPath();
  ::unlink(path.c_str());
  if (Error e = MkdirAll(DirName(path), 0755)) LogErrorf(Log.get(), "supervisor: mkdir sock dir: {}", e.message());

  std::unique_ptr<ControlServer> control;
  auto on_commit = [this, share] {
    if (share) return takeCommit(*share);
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
  Error exit_err = RunProcess(
      run_ctx, currentAgent(), EnvironWith("TAVREL_SUPERVISOR_SOCK", path),
      [&](pid_t pid) {
        if (Status) Status->Change([pid, now = WallNanos()](StatusSnapshot& s) {
          s.AgentPid = pid;
          s.AgentStarted = now;
        });
        if (share && share->deadline > 0) {
          timer = std::thread([this, share, run_ctx, timer_done] {
            if (!timer_done.WaitFor(std::chrono::nanoseconds(share->deadline)) && expire(*share)) run_ctx.Cancel();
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

  const bool committed = control && control->Stop();
  control.reset();
  ::unlink(path.c_str());
  return {committed, !Is(exit_err, kCancelled)};
}

}  // namespace tavrel
