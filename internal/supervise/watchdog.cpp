#include "internal/supervise/watchdog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/clock.h"

namespace tavrel {

namespace {

// The datagram socket every notification goes out on, opened once and kept for the life of the
// process: a keep-alive must never fail for want of a descriptor.
std::mutex notify_mu;
int notify_fd = -1;

Result<int> notifySocket() {
  std::lock_guard lock(notify_mu);
  if (notify_fd < 0) {
    notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd < 0) return Fail(Error::Errno(errno, "socket"));
  }
  return notify_fd;
}

}  // namespace

namespace {

// A positive decimal number of at most 18 digits; 0 otherwise.
int64_t positiveNumber(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 18) return 0;
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
  }
  return v;
}

}  // namespace

int64_t WatchdogUsecFromEnv() {
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid != nullptr && positiveNumber(pid) != ::getpid()) return 0;
  return positiveNumber(std::getenv("WATCHDOG_USEC"));
}

Error OpenNotifySocket() {
  auto fd = notifySocket();
  return fd ? Error{} : fd.error();
}

NotifyResult SdNotify(std::string_view state, int64_t patience_nanos) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  std::string_view name(env);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) return {false, Error::Errno(ENAMETOOLONG, "notify socket")};
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name.front() == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: no trailing zero byte in the address
  } else {
    len += 1;
  }
  auto fd = notifySocket();
  if (!fd) return {false, fd.error()};
  NotifyResult r;
  // Never block on a service manager that stopped reading: the status board sends under its
  // mutex, on the run loop's path. A full queue is retried for the patience given, no longer; a
  // keep-alive dropped after that is what a stalled manager earns.
  const int64_t give_up = MonoNanos() + std::max<int64_t>(patience_nanos, 0);
  ssize_t n;
  for (;;) {
    n = ::sendto(*fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                 len);
    if (n >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if ((err != EAGAIN && err != EWOULDBLOCK) || MonoNanos() >= give_up) {
      errno = err;
      break;
    }
    ::poll(nullptr, 0, 5);
  }
  if (n < 0) {
    // The errors that connect(2) would have given name the address; the rest are the send's.
    const bool address = errno == ENOENT || errno == ECONNREFUSED || errno == EACCES || errno == ENOTDIR;
    r.err = Error::Errno(errno, (address ? "connect " : "send ") + std::string(name));
  } else if (static_cast<size_t>(n) != state.size()) {
    r.err = Error::New("send: short write");
  } else {
    r.sent = true;
  }
  return r;
}

TickSource SystemTicker(int64_t period_nanos) {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd >= 0) {
    struct itimerspec spec {};
    spec.it_interval.tv_sec = period_nanos / kSecond;
    spec.it_interval.tv_nsec = period_nanos % kSecond;
    spec.it_value = spec.it_interval;
    ::timerfd_settime(fd, 0, &spec, nullptr);
  }
  return {fd, [fd] {
            if (fd >= 0) ::close(fd);
          }};
}

namespace {

// Waits for a tick or the end of the context; true on a tick (consumed).
bool waitTick(const Context& ctx, int tick_fd) {
  struct pollfd fds[2] = {{ctx.Fd(), POLLIN, 0}, {tick_fd, POLLIN, 0}};
  for (;;) {
    if (ctx.Done()) return false;
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) {
      uint64_t count;
      ssize_t n = ::read(tick_fd, &count, sizeof count);
      (void)n;
      return true;
    }
  }
}

}  // namespace

int64_t Watchdog::now() { return Now ? Now() : MonoNanos(); }

TickSource Watchdog::newTicker(int64_t period_nanos) {
  return Ticker ? Ticker(period_nanos) : SystemTicker(period_nanos);
}

bool Watchdog::waitAgentUp(const Context& ctx) {
  if (!AgentAlive) return true;
  if (AgentAlive()) return true;
  // Always the system timer: the agent check is not what the Ticker hook paces.
  TickSource poll_timer = SystemTicker(kAgentPollPeriod);
  bool up = false;
  while (waitTick(ctx, poll_timer.fd)) {
    if (AgentAlive()) {
      up = true;
      break;
    }
  }
  poll_timer.stop();
  return up;
}

bool Watchdog::AgentProvenLive() {
  if (!AgentAlive || !AgentAlive()) return false;
  if (!LastReport) return false;
  const int64_t last = LastReport();
  if (last == 0) return false;
  const int64_t limit = MaxAge > 0 ? MaxAge : kDefaultMaxAge;
  return now() - last < limit;
}

void Watchdog::Send(std::string_view state) {
  if (Notify) {
    (void)Notify(state);
  } else {
    (void)SdNotify(state, kNotifyPatience);
  }
  if (state == "READY=1") readyPings_.fetch_add(1);
  if (state == "WATCHDOG=1") watchdogPings_.fetch_add(1);
}

void Watchdog::TickOnce() {
  if (AgentProvenLive()) Send("WATCHDOG=1");
}

Error Watchdog::Run(const Context& ctx) {
  if (!waitAgentUp(ctx)) return ctx.Err();
  Send("READY=1");
  TickSource ticks = newTicker(Interval > 0 ? Interval : kDefaultInterval);
  while (waitTick(ctx, ticks.fd)) TickOnce();
  Error err = ctx.Err();
  if (ticks.stop) ticks.stop();
  return err;
}

}  // namespace tavrel
