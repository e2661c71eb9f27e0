#include "internal/supervise/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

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
    // A build that committed once has its staged version cleared.
    st.Committed = s.StagedVersion.empty();
  });
}

const Error kStateNotLoaded = Error::Sentinel("state not loaded");

RunBackoff::RunBackoff(int64_t first, int64_t max, int64_t short_run)
    : first_(first > 0 ? first : kFirst), max_(max > 0 ? max : kMax), short_run_(short_run > 0 ? short_run : kShortRun) {}

int64_t RunBackoff::Next(bool committed, int64_t run_nanos) {
  if (committed || run_nanos >= short_run_) {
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
  RunBackoff backoff(BackoffFirstNanos, BackoffMaxNanos);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const int64_t start = MonoNanos();
    RunResult r = RunOnce(ctx);
    if (r.err && !Is(r.err, kCancelled)) LogErrorf(Log.get(), "supervisor: run error: %s", r.err.message().c_str());
    // Nothing can start until state.json loads again; retry each second rather than spin.
    const int64_t wait = Is(r.err, kStateNotLoaded) ? kSecond : backoff.Next(r.committed, MonoNanos() - start);
    if (wait > 0) (void)ctx.WaitFor(std::chrono::nanoseconds(wait));
  }
}

namespace {

// The slot-state lock, or none when it cannot be had (say, a read-only root): the run goes on
// unlocked rather than leave the device without its agent.
std::optional<SlotStateLock> lockSlots(const std::string& root, Logger* log) {
  auto lock = SlotStateLock::Acquire(root);
  if (!lock) {
    LogErrorf(log, "supervisor: run error: %s", lock.error().message().c_str());
    return std::nullopt;
  }
  return std::optional<SlotStateLock>(std::move(*lock));
}

int64_t addRun(int64_t count) { return count == INT64_MAX ? count : count + 1; }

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
    LogErrorf(Log.get(), "supervisor: repair current: %s", e.message().c_str());
    return;
  }
  const std::string was = cur ? *cur : cur.error().message();
  LogPrintf(Log.get(), "supervisor: current repaired: was %s, now %s (active slot %s)", was.c_str(), want.c_str(),
            s.ActiveSlot.c_str());
}

RunResult Supervisor::RunOnce(const Context& ctx) {
  State expect;   // state.json as this run left it before the agent started
  State counted;  // the record with this run counted
  State before;   // the same before counting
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
    counted = s;
    Error e = save(disk, s);
    if (e) LogErrorf(Log.get(), "supervisor: run error: save state: %s", e.message().c_str());
    expect = e ? disk : s;
  }
  showSlotState(counted);

  const AgentRun run = runAgent(ctx);

  auto lock = lockSlots(Root, Log.get());
  auto now = LoadState(statePath());
  // The update applier may have switched slots while the agent ran; its record wins, and the new
  // slot starts from its own boot count.
  if (now && *now != expect) {
    LogErrorf(Log.get(), "supervisor: state.json changed during the run (active slot %s), run outcome not recorded",
              now->ActiveSlot.c_str());
    unsaved_.reset();
    return {run.committed, {}};
  }
  State s = counted;
  if (!run.started) {
    s = before;
  } else if (run.committed) {
    s.BootCount = 0;
    s.StagedVersion.clear();
  } else if (s.BootCount >= 3) {
    revert(s);
  }
  if (s == counted) return {run.committed, {}};  // already saved, or kept in memory
  if (Error e = save(now ? *now : expect, s)) return {run.committed, Error::Wrap(e, "save state")};
  showSlotState(s);
  return {run.committed, {}};
}

void Supervisor::revert(State& s) {
  const std::string staged = s.StagedVersion;
  const std::string other = s.OtherSlot();
  if (Error e = SwapCurrent(Root, other)) LogErrorf(Log.get(), "supervisor: revert symlink swap: %s", e.message().c_str());
  s.ActiveSlot = other;
  if (!s.BadVersions) s.BadVersions.emplace();
  s.BadVersions->push_back(staged);
  if (s.BadVersions->size() > kBadVersionsKept)
    s.BadVersions->erase(s.BadVersions->begin(),
                         s.BadVersions->end() - static_cast<std::ptrdiff_t>(kBadVersionsKept));
  s.BootCount = 0;
  LogPrintf(Log.get(), "TAVREL_REVERT version=%s", staged.c_str());
}

bool Supervisor::RunAgent(const Context& ctx) { return runAgent(ctx).committed; }

Supervisor::AgentRun Supervisor::runAgent(const Context& ctx) {
  const std::string path = sockPath();
  ::unlink(path.c_str());
  if (Error e = MkdirAll(DirName(path), 0755)) LogErrorf(Log.get(), "supervisor: mkdir sock dir: %s", e.message().c_str());

  std::unique_ptr<ControlServer> control;
  if (auto c = ControlServer::Start(path, {[this] { recordReport(); }, Log, [this] { recordCommit(); }}); !c) {
    LogErrorf(Log.get(), "supervisor: listen %s: %s", path.c_str(), c.error().message().c_str());
  } else {
    control = std::move(*c);
  }

  childAlive_.store(true);
  Error exit_err = RunProcess(ctx, currentAgent(), EnvironWith("TAVREL_SUPERVISOR_SOCK", path), [this](pid_t pid) {
    if (Status) Status->Change([pid, now = WallNanos()](StatusSnapshot& s) {
      s.AgentPid = pid;
      s.AgentStarted = now;
    });
  });
  childAlive_.store(false);
  if (Status) Status->Change([](StatusSnapshot& s) {
    s.AgentPid = 0;
    s.AgentStarted = 0;
  });
  if (exit_err) LogErrorf(Log.get(), "supervisor: agent exited: %s", exit_err.message().c_str());

  const bool committed = control && control->Stop();
  control.reset();
  ::unlink(path.c_str());
  return {committed, !Is(exit_err, kCancelled)};
}

}  // namespace tavrel
