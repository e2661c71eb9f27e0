// Readiness and keep-alive notifications to the service manager, gated on the agent's liveness.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrel {

// A source of periodic ticks: `fd` becomes readable on each tick (reading 8 bytes consumes the
// ticks so far); `stop` ends the source and releases the descriptor.
struct TickSource {
  int fd = -1;
  std::function<void()> stop;
};

// Whether a notification was sent, and why not.
struct NotifyResult {
  bool sent = false;
  Error err;
};

// Sends `state` as one datagram to the socket named by NOTIFY_SOCKET (read anew on each call; a
// leading '@' names the abstract namespace). Unset or empty: nothing is sent and no error.
// The datagram goes out on one socket that is opened on first use and then kept open, so that no
// later notification needs a new descriptor; OpenNotifySocket opens it ahead of time. The send
// waits for room in the receiver's queue at most `patience_nanos` (0: not at all), then fails
// ("send ...: Resource temporarily unavailable"): a service manager that stopped reading must
// not stall the sender, while readiness and keep-alives ride out a short burst of datagrams.
NotifyResult SdNotify(std::string_view state, int64_t patience_nanos = 0);
inline constexpr int64_t kNotifyPatience = 1'000'000'000;  // for READY=1 and WATCHDOG=1
Error OpenNotifySocket();

// The service manager's watchdog timeout in microseconds, from WATCHDOG_USEC (and WATCHDOG_PID,
// which when set must name this process); 0 when the watchdog is not armed for this process or
// the values are not positive decimal numbers.
int64_t WatchdogUsecFromEnv();

// A periodic system timer (timerfd on CLOCK_MONOTONIC) with the given period.
TickSource SystemTicker(int64_t period_nanos);

class Watchdog {
 public:
  std::function<bool()> AgentAlive;                          // unset: liveness test fails
  // When the agent last reported, on the clock Now reads (monotonic nanos), 0 = never. Ages are
  // measured on the monotonic clock, so a step of the wall clock neither prolongs a silent
  // agent's keep-alives nor stops a reporting one's.
  std::function<int64_t()> LastReport;
  std::function<NotifyResult(std::string_view)> Notify;      // unset: SdNotify, kNotifyPatience
  std::function<int64_t()> Now;                              // unset: monotonic clock
  std::function<TickSource(int64_t period_nanos)> Ticker;    // unset: SystemTicker
  int64_t Interval = 0;                                      // <= 0: 30 s
  int64_t MaxAge = 0;                                        // <= 0: 60 s

  static constexpr int64_t kDefaultInterval = 30'000'000'000;
  static constexpr int64_t kDefaultMaxAge = 60'000'000'000;
  static constexpr int64_t kAgentPollPeriod = 200'000'000;

  // Waits for the agent, sends READY=1 once, then WATCHDOG=1 on each tick at which the agent is
  // proven live. Returns the context's error once it is cancelled, and only then.
  Error Run(const Context& ctx);

  int64_t ReadyPings() const { return readyPings_.load(); }
  int64_t WatchdogPings() const { return watchdogPings_.load(); }

  // Whether the agent runs and reported `status` less than MaxAge ago (by Now), that is, whether a
  // tick sends a keep-alive now. A report that lies ahead of Now counts as fresh.
  bool AgentProvenLive();
  // One tick of Run: WATCHDOG=1 when the agent is proven live, else nothing.
  void TickOnce();
  // Sends `state` through Notify (its failure is not an error: the service manager's watchdog is
  // what notices missing keep-alives) and counts READY=1 and WATCHDOG=1.
  void Send(std::string_view state);

 private:
  bool waitAgentUp(const Context& ctx);
  int64_t now();
  TickSource newTicker(int64_t period_nanos);

  std::atomic<int64_t> watchdogPings_{0};
  std::atomic<int64_t> readyPings_{0};
};

}  // namespace tavrel
