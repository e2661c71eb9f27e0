// The Supervisor record shared by all threads, and the agent run loop with its control socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/supervise/slots.h"

namespace tavrel {

class HttpClient;
class WakeSource;
struct Artifact;
struct UpdateDeps;

inline constexpr const char* kDefaultSockPath = "/run/tavrel/supervisor.sock";

// Limits of one control connection: the line must arrive within the deadline, and at most this
// many bytes are read (what arrived by then is acted on as if the client had closed).
inline constexpr int64_t kControlLineDeadlineNanos = 5'000'000'000;
inline constexpr size_t kControlLineCap = 4096;
// Connections served at once; further ones wait in the listen backlog.
inline constexpr size_t kControlMaxConns = 1024;

struct RunResult {
  bool committed = false;
  Error err;
};

class Supervisor {
 public:
  std::string Root;                        // install root, e.g. /opt/tavrel
  std::string SockPath;                    // empty: kDefaultSockPath
  std::shared_ptr<Logger> Log;             // null: logf writes nothing
  std::function<Error()> SignalSelf;       // unset: SIGTERM to the own process

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::string statePath() const;
  std::string sockPath() const;
  std::string currentAgent() const;

  // Read by the watchdog from its own thread.
  bool AgentAlive() const { return childAlive_.load(); }
  // Nanoseconds since the epoch of the last `status` report; 0 before the first.
  int64_t LastReport() const { return lastReportUnixNano_.load(); }
  void recordReport();

  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // Runs agent after agent until `ctx` is cancelled; returns kCancelled.
  Error Run(const Context& ctx);
  // One run: load the slot state, run the agent, record the outcome under the slot-state lock.
  // When state.json changed during the run (an update switched slots), the outcome is dropped.
  RunResult RunOnce(const Context& ctx);
  // Starts the control socket and the agent, waits for the agent's exit, tears the socket down;
  // true when a connection delivered "commit\n" during the run.
  bool runAgent(const Context& ctx);
  // Acts on the line a control connection delivered (up to and including the first line feed, or
  // what arrived before end of input or the cap) and writes the reply to `fd`; true for a commit.
  bool handleConn(int fd, std::string_view line);
  // Switches `current` to the other slot and records the revert in `s`; the caller saves it.
  void revert(State& s);
  Error swapCurrent(const std::string& slot) { return SwapCurrent(Root, slot); }

  // Update checker (apply.cpp). Runs checks on a timer of 6 h plus up to 30 min of jitter, and on
  // each post to `wake` (may be null), until `ctx` is cancelled.
  void RunUpdateChecker(const Context& ctx, WakeSource* wake, UpdateDeps deps);
  // One check: fetch, load update-state, decide, save update-state, then install or log why not.
  Error checkAndApply(const Context& ctx, const UpdateDeps& deps);
  // Stages the artifact into the inactive slot, records and switches to it, and stops the process
  // (signalSelf). Holds the slot-state lock throughout, so the run loop cannot revert into the slot
  // being written, and neither writer loses the other's changes.
  Error ApplyUpdate(const Context& ctx, const HttpClient* client, const Artifact& artifact,
                    const std::string& version);
  // SignalSelf when set, else SIGTERM to the own process.
  Error signalSelf();

 private:
  std::atomic<bool> childAlive_{false};
  std::atomic<int64_t> lastReportUnixNano_{0};
};

}  // namespace tavrel
