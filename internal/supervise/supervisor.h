// The Supervisor record shared by all threads, and the agent run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/supervise/control.h"
#include "internal/supervise/slots.h"
#include "internal/supervise/status.h"
#include "internal/supervise/watchdog.h"

namespace tavrel {

struct RunResult {
  bool committed = false;
  Error err;
};

// What RunOnce's error is marked with when state.json did not load and no agent ran (test with Is()).
extern const Error kStateNotLoaded;

// The delay before the next start after a run, so that an agent that keeps failing at once does
// not spin: a run that ends without a commit sooner than `short_run` after its start delays the
// next start by `first`, doubling per consecutive such run up to `max`; a commit or a run of at
// least `short_run` starts the next run at once and resets the sequence.
class RunBackoff {
 public:
  static constexpr int64_t kFirst = 100'000'000;        // 100 ms
  static constexpr int64_t kMax = 30'000'000'000;       // 30 s
  static constexpr int64_t kShortRun = 10'000'000'000;  // 10 s

  // Settings of 0 or below select the defaults above.
  explicit RunBackoff(int64_t first = 0, int64_t max = 0, int64_t short_run = 0);
  // The delay in nanoseconds after a run that lasted `run_nanos`.
  int64_t Next(bool committed, int64_t run_nanos);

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
  // Crash-loop back-off between runs (RunBackoff); 0 or below: the defaults.
  int64_t BackoffFirstNanos = 0;
  int64_t BackoffMaxNanos = 0;
  // The clocks of the last report: the wall-clock instant shown in the status, the monotonic one
  // that the watchdog measures its age by.
  Clock Time;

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

  // Removes what interrupted saves, swaps and stagings left (RemoveTemporaries), then runs agent
  // after agent until `ctx` is cancelled, backing off an agent that keeps failing at once
  // (RunBackoff); returns kCancelled. Waits are ended by the cancellation at once.
  Error Run(const Context& ctx);
  // One run. Under the slot-state lock before the agent starts: load state.json, point `current`
  // back at the active slot when it names the other one (state.json is the record), revert first
  // when the stored count already reached 3 (a supervisor died during the third failed run), and
  // save the count with this run added, so a run that never ends (a hang, a kill, a power cut)
  // still counts. Under the lock after it: a commit sets the count to 0 and clears the staged
  // version; a run without a commit reverts when its count reached 3. When state.json changed
  // during the run (an update switched slots), the outcome is dropped. When saving fails (a full
  // disk), the count is kept in memory while the file stays as this run found it, so the third
  // failed run still reverts. A run whose agent never started because `ctx` was cancelled is not
  // counted.
  RunResult RunOnce(const Context& ctx);
  // One run of the agent alone, slot state untouched: starts the control socket (a failure to
  // listen is logged and the agent runs anyway) and the agent with TAVREL_SUPERVISOR_SOCK naming
  // the socket, waits for the agent's exit, tears the socket down; true when a connection
  // delivered "commit\n" during the run.
  bool RunAgent(const Context& ctx);

 private:
  struct AgentRun {
    bool committed = false;
    bool started = false;  // false: cancelled before the start
  };
  AgentRun runAgent(const Context& ctx);
  // Points `current` at the active slot when it names anything else; one log line when it does.
  void repairCurrent(const State& s);
  // Saves `s` over the file last seen as `disk`; on failure remembers `s` for the next run.
  Error save(const State& disk, const State& s);
  void recordReport();
  void recordCommit();
  // Shows the slot state `s` (and the running slot's recorded version) in the status.
  void showSlotState(const State& s);
  // Switches `current` to the other slot and records the revert in `s`; the caller saves it.
  void revert(State& s);

  // The record a failed save could not write, and the file it should have replaced: while
  // state.json still reads as `disk`, the next run goes on from `want`.
  struct Unsaved {
    State disk, want;
  };
  std::optional<Unsaved> unsaved_;

  std::atomic<bool> childAlive_{false};
  std::atomic<int64_t> lastReportMono_{0};
};

}  // namespace tavrel
