// The Supervisor record shared by all threads, and the agent run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/supervise/control.h"
#include "internal/supervise/slots.h"

namespace tavrel {

struct RunResult {
  bool committed = false;
  Error err;
};

class Supervisor {
 public:
  std::string Root;             // install root, e.g. /opt/tavrel
  std::string SockPath;         // empty: kDefaultSockPath
  std::shared_ptr<Logger> Log;  // null: nothing is logged

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // ROOT/state.json, the control socket's path, and ROOT/current/tavrel-agent.
  std::string statePath() const;
  std::string sockPath() const;
  std::string currentAgent() const;

  // Read by the watchdog from its own thread.
  bool AgentAlive() const { return childAlive_.load(); }
  // Nanoseconds since the epoch of the last `status` report; 0 before the first.
  int64_t LastReport() const { return lastReportUnixNano_.load(); }

  // Runs agent after agent until `ctx` is cancelled; returns kCancelled.
  Error Run(const Context& ctx);
  // One run: load the slot state, run the agent, record the outcome under the slot-state lock.
  // When state.json changed during the run (an update switched slots), the outcome is dropped.
  RunResult RunOnce(const Context& ctx);
  // One run of the agent alone, slot state untouched: starts the control socket (a failure to
  // listen is logged and the agent runs anyway) and the agent with TAVREL_SUPERVISOR_SOCK naming
  // the socket, waits for the agent's exit, tears the socket down; true when a connection
  // delivered "commit\n" during the run.
  bool RunAgent(const Context& ctx);

 private:
  void recordReport();
  // Switches `current` to the other slot and records the revert in `s`; the caller saves it.
  void revert(State& s);

  std::atomic<bool> childAlive_{false};
  std::atomic<int64_t> lastReportUnixNano_{0};
};

}  // namespace tavrel
