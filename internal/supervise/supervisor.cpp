#include "internal/supervise/supervisor.h"

#include <unistd.h>

#include <memory>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/supervise/control.h"

namespace tavrel {

std::string Supervisor::statePath() const { return StatePath(Root); }
std::string Supervisor::sockPath() const { return SockPath.empty() ? kDefaultSockPath : SockPath; }
std::string Supervisor::currentAgent() const { return JoinPath(Root, "current", "tavrel-agent"); }

void Supervisor::recordReport() { lastReportUnixNano_.store(WallNanos()); }

Error Supervisor::Run(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    RunResult r = RunOnce(ctx);
    if (r.err && !Is(r.err, kCancelled)) {
      LogPrintf(Log.get(), "supervisor: run error: %s", r.err.message().c_str());
      // Nothing can start until state.json loads again; retry each second rather than spin.
      if (r.err.message().starts_with("load state: ")) (void)ctx.WaitFor(std::chrono::seconds(1));
    }
  }
}

RunResult Supervisor::RunOnce(const Context& ctx) {
  auto loaded = LoadState(statePath());
  if (!loaded) return {false, Error::Wrap(loaded.error(), "load state")};

  const bool committed = RunAgent(ctx);

  auto lock = SlotStateLock::Acquire(Root);
  if (!lock) return {committed, Error::Wrap(lock.error(), "save state")};
  // The update applier may have switched slots while the agent ran; its record wins, and the new
  // slot starts from its own boot count.
  if (auto now = LoadState(statePath()); now && *now != *loaded) {
    LogPrintf(Log.get(), "supervisor: state.json changed during the run (active slot %s), run outcome not recorded",
         now->ActiveSlot.c_str());
    return {committed, {}};
  }
  State s = *loaded;
  if (committed) {
    s.BootCount = 0;
    s.StagedVersion.clear();
  } else if (++s.BootCount >= 3) {
    revert(s);
  }
  if (Error e = SaveState(statePath(), s)) return {committed, Error::Wrap(e, "save state")};
  return {committed, {}};
}

void Supervisor::revert(State& s) {
  const std::string staged = s.StagedVersion;
  const std::string other = s.OtherSlot();
  if (Error e = SwapCurrent(Root, other)) LogPrintf(Log.get(), "supervisor: revert symlink swap: %s", e.message().c_str());
  s.ActiveSlot = other;
  if (!s.BadVersions) s.BadVersions.emplace();
  s.BadVersions->push_back(staged);
  s.BootCount = 0;
  LogPrintf(Log.get(), "TAVREL_REVERT version=%s", staged.c_str());
}

bool Supervisor::RunAgent(const Context& ctx) {
  const std::string path = sockPath();
  ::unlink(path.c_str());
  if (Error e = MkdirAll(DirName(path), 0755)) LogPrintf(Log.get(), "supervisor: mkdir sock dir: %s", e.message().c_str());

  std::unique_ptr<ControlServer> control;
  if (auto c = ControlServer::Start(path, {[this] { recordReport(); }, Log}); !c) {
    LogPrintf(Log.get(), "supervisor: listen %s: %s", path.c_str(), c.error().message().c_str());
  } else {
    control = std::move(*c);
  }

  childAlive_.store(true);
  Error exit_err = RunProcess(ctx, currentAgent(), EnvironWith("TAVREL_SUPERVISOR_SOCK", path));
  childAlive_.store(false);
  if (exit_err) LogPrintf(Log.get(), "supervisor: agent exited: %s", exit_err.message().c_str());

  const bool committed = control && control->Stop();
  control.reset();
  ::unlink(path.c_str());
  return committed;
}

}  // namespace tavrel
