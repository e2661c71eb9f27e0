// The Supervisor record shared by all threads, and the agent run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/supervise/bootcount.h"
#include "internal/supervise/control.h"
#include "internal/supervise/history.h"
#include "internal/supervise/slots.h"
#include "internal/status/events.h"
#include "internal/status/status.h"
#include "internal/supervise/watchdog.h"

namespace tavrel {

// The outcome of one run (RunOnce): whether the agent committed, and what went wrong.
struct RunOutcome {
  bool committed = false;
  Error err;
};

// What RunOnce's error is marked with when state.json did not load and no agent ran (test with Is()).
extern const Error kStateNotLoaded;

// The delay before the next start after a run, so that an agent that keeps ending at once does not
// spin: a run that ends sooner than `short_run` after its start delays the next start by `first`,
// doubling per consecutive such run up to `max`, whether or not it committed (an agent that
// commits and exits at once wears the flash as fast as one that fails); only a run of at least
// `short_run` starts the next run at once and resets the sequence.
class RestartBackoff {
 public:
  static constexpr int64_t kFirst = 100'000'000;        // 100 ms
  static constexpr int64_t kMax = 30'000'000'000;       // 30 s
  static constexpr int64_t kShortRun = 10'000'000'000;  // 10 s

  // Settings of 0 or below select the defaults above.
  explicit RestartBackoff(int64_t first = 0, int64_t max = 0, int64_t short_run = 0);
  // The delay in nanoseconds after a run that lasted `run_nanos`.
  int64_t Next(int64_t run_nanos);

 private:
  int64_t first_, max_, short_run_;
  int64_t delay_ = 0;
};

class Supervisor {
 public:
  std::string Root;             // install root, e.g. /opt/tavrel
  std::string SockPath;         // empty: kDefaultSockPath
  std::shared_ptr<Logger> Log;  // null: nothing is logged
  std::shared_ptr<StatusBoard> Status;  // null: no status is kept
  std::shared_ptr<EventRecorder> Events;  // the device's history (commits, reverts); null: none
  // Crash-loop back-off between runs (RestartBackoff); 0 or below: the defaults.
  int64_t BackoffFirstNanos = 0;
  int64_t BackoffMaxNanos = 0;
  int64_t BackoffShortRunNanos = 0;
  // The wait before loading state.json again after it did not load; 0 or below: 1 s.
  int64_t LoadRetryNanos = 0;
  // A run of a build that has not proven itself (State::Proven false for the active slot when the
  // run starts) is ended when its agent has not committed this long after its start: the agent
  // and its descendants are killed and the run counts as a failed boot. 0 or below: no deadline.
  // The text is the setting as the operator wrote it ("10m"), for the log line.
  int64_t CommitDeadlineNanos = 0;
  std::string CommitDeadlineText;
  // The clocks of the last report: the wall-clock instant shown in the status, the monotonic one
  // that the watchdog measures its age by.
  Clock Time;
  // The file system of the slot state (load, save, lock, the `current` link) and the clock that
  // measures a run's length; null: the real ones.
  const FileOps* Ops = nullptr;

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // ROOT/state.json, the control socket's path, and ROOT/current/tavrel-agent.
  std::string statePath() const;
  std::string sockPath() const;
  std::string currentAgent() const;

  // Read by the watchdog from its own thread.
  bool AgentAlive() const { return childAlive_.load(); }
  // The monotonic instant (Time.mono) of the last `status` report; 0 before the first.
  int64_t LastReport() const { return lastReportMono_.load(); }
  // Binds the watchdog's AgentAlive and LastReport to this record, and its Now to Time.mono, the
  // clock LastReport is on.
  void BindWatchdog(Watchdog& wd) const;

  // Removes what interrupted saves, swaps and stagings left (RemoveTemporaries), makes the process
  // the reaper of the agents' orphans (BecomeSubreaper), then runs agent after agent until `ctx` is
  // cancelled, backing off an agent that keeps ending at once (RestartBackoff); returns kCancelled.
  // Waits are ended by the cancellation at once.
  Error Run(const Context& ctx);
  // One run. Under the slot-state lock before the agent starts: load state.json, point `current`
  // back at the active slot when it names the other one (state.json is the record), revert first
  // when the stored count already reached 3 (a supervisor died during the third failed run), and
  // save the count with this run added, so a run that never ends (a hang, a kill, a power cut)
  // still counts.
  // The agent's "commit" is saved before it is answered, under the lock, so that it survives a
  // power cut during the run: count 0, staged version cleared, the slot marked proven. Only while
  // state.json still names the slot the run started from: a commit that comes after an update
  // switched slots is refused (no reply) and never marks the new build proven.
  // Under the lock after the run: a commit not saved yet is recorded now; a run without a commit
  // reverts when its count reached 3. When an update switched slots during the run, the outcome
  // is dropped. When saving fails (a full disk), the record is kept in memory while the file stays
  // as this run found it, so the third failed run still reverts. A run whose agent never started
  // because `ctx` was cancelled is not counted. The agent's descendants are killed with it.
  // The rules are bootcount.h's (DecideStart, DecideCommit, DecideFinish); this is their edges.
  RunOutcome RunOnce(const Context& ctx);
  // One run of the agent alone, slot state untouched: starts the control socket (a failure to
  // listen is logged and the agent runs anyway) and the agent with TAVREL_SUPERVISOR_SOCK naming
  // the socket, waits for the agent's exit, tears the socket down; true when a connection
  // delivered "commit\n" during the run.
  bool RunAgent(const Context& ctx);

 private:
  // What a run shares with its control socket's thread, which takes the commit.
  struct SharedWithControl {
    std::mutex mu;
    RunBook book;
    int64_t deadline = 0;      // commit deadline of this run in nanoseconds; 0: none
    bool refused = false;      // a commit came after an update switched slots (logged once)
    bool save_failed = false;  // a commit could not be saved (logged once)
    bool signalled = false;    // the agent died of a signal
  };
  const FileOps& ops() const { return Ops ? *Ops : FileOps::Real(); }
  // The slot-state lock, or none when it cannot be had (logged): the run goes on unlocked.
  std::optional<SlotStateLock> lockSlots();
  // `shared` null: the slot state is not touched (RunAgent).
  RunEnd runAgent(const Context& ctx, SharedWithControl* shared);
  // The control socket's commit: true when taken (answered "ok").
  bool takeCommit(SharedWithControl& run);
  // Ends the run at its commit deadline unless it committed; false when it committed first.
  bool expire(SharedWithControl& run);
  // Points `current` at SLOT when it names anything else; one log line when it does.
  void repairCurrent(const std::string& slot);
  // Switches `current` as the revert says and logs it.
  void applyRevert(const Revert& r);
  // Saves `want` over the file read as `disk`; on failure remembers `want` for the next run.
  Error save(const State& disk, const State& want);
  void recordReport();
  void recordCommit();
  // The version file of SLOT, "" when it has none.
  std::string slotVersion(const std::string& slot) const;
  // Into the device's history, under the seq of the build's install; a failure is logged.
  void record(Event e);
  void recordFirstCommit(const std::string& slot);
  // Also shown in the status as the last revert.
  void recordRevert(const Revert& r, RevertCause cause);
  // Shows the slot state `s` (and the running slot's recorded version) in the status.
  void showSlotState(const State& s);

  std::optional<UnsavedRecord> unsaved_;

  std::atomic<bool> childAlive_{false};
  std::atomic<int64_t> lastReportMono_{0};
};

}  // namespace tavrel
