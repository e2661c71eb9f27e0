// tavrel/agent.h: the agent's side of the tavrel supervisor's control socket.
//
// The supervisor starts the agent with TAVREL_SUPERVISOR_SOCK naming a Unix stream socket. On it
// the agent sends one line per connection and gets "ok\n" back:
//   "commit\n"          this build works; the run counts as a good boot when it ends
//   "status[ TEXT]\n"   the agent is alive; keeps the service manager's watchdog fed
// A run that ends without a commit is a failed boot, and the third in a row reverts to the other
// slot. A running agent that has not reported status within 60 s stops the keep-alives.
//
//   #include <tavrel/agent.h>
//   if (tavrel::agent::Result r = tavrel::agent::commit(); !r) log(r.message);
//
//   tavrel::agent::StatusReporter reporter;        // reports every 20 s until stopped
//   tavrel::agent::StatusReporter::Settings s;
//   s.detail = [] { return "queue=" + std::to_string(queue_length()); };
//   if (tavrel::agent::Result r = reporter.start(s); !r) log(r.message);
//
// Header-only, C++17, the standard library and POSIX only (link with -pthread). No call throws
// anything but std::bad_alloc; every failure comes back as a Result. Each exchange is bounded by
// its time-out, so a supervisor that is gone or stuck never hangs the agent, and no call raises
// SIGPIPE or leaks a descriptor into a child the agent starts.
#ifndef TAVREL_AGENT_H
#define TAVREL_AGENT_H

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tavrel::agent {

// The environment variable through which the supervisor names its control socket.
inline constexpr const char* kSocketEnv = "TAVREL_SUPERVISOR_SOCK";
// Bound on one whole exchange (connect, send, reply) unless the caller picks another.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
// How often StatusReporter reports unless told otherwise: three reports fit in the supervisor's
// 60 s liveness window, so one lost report does not stop the keep-alives.
inline constexpr std::chrono::milliseconds kDefaultStatusPeriod{20000};
// Longest status text sent; longer text is cut (at a UTF-8 character boundary).
inline constexpr std::size_t kMaxStatusDetail = 1024;

enum class Failure {
  none,       // the supervisor answered "ok"
  no_socket,  // TAVREL_SUPERVISOR_SOCK is unset or empty: not started by a supervisor
  bad_path,   // the path does not fit a Unix socket address (too long, or holds a NUL byte)
  connect,    // no connection: nothing listening there (between runs, or the supervisor is gone)
  peer,       // the socket's owner is neither root nor this process's user
  io,         // sending or reading failed
  timeout,    // no whole reply within the time-out
  no_reply,   // the connection was closed without a reply: the line was refused
  bad_reply,  // a reply other than "ok"
};

// The outcome of one exchange. `error` is the errno for connect, peer and io failures, else 0;
// `message` is empty on success and otherwise one line naming the socket and what went wrong.
struct Result {
  Failure failure = Failure::none;
  int error = 0;
  std::string message;

  bool ok() const noexcept { return failure == Failure::none; }
  explicit operator bool() const noexcept { return ok(); }
};

struct Options {
  // The control socket; empty: the value of TAVREL_SUPERVISOR_SOCK at the time of the call.
  std::string socket_path;
  // Bound on the whole exchange; zero or below: kDefaultTimeout.
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

namespace detail {

inline const char* pickStrerror(int r, const char* buf) { return r == 0 ? buf : "unknown error"; }
inline const char* pickStrerror(const char* r, const char*) { return r; }

// strerror is not thread-safe; strerror_r comes in a GNU and an XSI form, and this takes either.
inline std::string errnoText(int err) {
  char buf[128] = {};
  return pickStrerror(::strerror_r(err, buf, sizeof buf), buf);
}

// Printable form of bytes received from the socket, for messages.
inline std::string printable(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline Result failed(Failure f, int err, std::string message) {
  Result r;
  r.failure = f;
  r.error = err;
  r.message = std::move(message);
  return r;
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

enum class Wait { ready, timeout, stopped, error };

// Waits until `fd` has `events`, the deadline passes, or `stop_fd` (if >= 0) becomes readable.
inline Wait waitFor(int fd, short events, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::timeout;
    // Round up so that the deadline has passed when poll times out.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, ms > 60000 ? 60000 : static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::error;
    }
    if (n == 0) continue;  // re-check the deadline
    if (stop_fd >= 0 && fds[1].revents != 0) return Wait::stopped;
    if (fds[0].revents != 0) return Wait::ready;
  }
}

// Sleeps until `until`, or until `stop_fd` (if >= 0) becomes readable.
inline Wait sleepUntil(Clock::time_point until, int stop_fd) {
  for (;;) {
    // The stop is looked at even when the time is already up: a slow exchange or callback must
    // not let one more report through after a stop asked for during it.
    const auto left = until - Clock::now();
    const auto ms = left <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd pfd{stop_fd, POLLIN, 0};
    const int n = ::poll(&pfd, stop_fd >= 0 ? 1 : 0, ms > 60000 ? 60000 : static_cast<int>(ms));
    if (n > 0) return Wait::stopped;
    if (n < 0 && errno != EINTR) return Wait::error;
    if (ms == 0) return Wait::timeout;
  }
}

// One connection: connect, send `line`, read one reply line, close. `stopped` is set (and the
// result is meaningless) when `stop_fd` became readable first.
inline Result exchange(const std::string& path, std::string_view line, std::chrono::milliseconds timeout,
                       int stop_fd = -1, bool* stopped = nullptr) {
  if (stopped != nullptr) *stopped = false;
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultTimeout;
  const Clock::time_point deadline = Clock::now() + timeout;
  if (path.empty()) {
    return failed(Failure::no_socket, 0, std::string(kSocketEnv) + " is not set: not started by the tavrel supervisor");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is never cut short: a shortened path could name some other socket.
  if (path.size() >= sizeof addr.sun_path) {
    return failed(Failure::bad_path, ENAMETOOLONG,
                  "control socket path is " + std::to_string(path.size()) + " bytes, longer than the " +
                      std::to_string(sizeof addr.sun_path - 1) + " a Unix socket address holds: " + path);
  }
  if (path.find('\0') != std::string::npos) {
    return failed(Failure::bad_path, EINVAL, "control socket path holds a NUL byte");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  const Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) {
    const int e = errno;
    return failed(Failure::io, e, "socket: " + errnoText(e));
  }
  auto waitOn = [&](short events, const char* what) -> Result {
    switch (waitFor(sock.get(), events, deadline, stop_fd)) {
      case Wait::ready:
        return {};
      case Wait::stopped:
        if (stopped != nullptr) *stopped = true;
        return failed(Failure::timeout, 0, "stopped");
      case Wait::timeout:
        return failed(Failure::timeout, 0,
                      std::string("no ") + what + " from " + path + " within " + std::to_string(timeout.count()) + " ms");
      case Wait::error:
        break;
    }
    const int e = errno;
    return failed(Failure::io, e, "poll " + path + ": " + errnoText(e));
  };

  // A full backlog makes a non-blocking Unix connect fail with EAGAIN rather than wait, so retry
  // briefly until the deadline.
  for (;;) {
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // An unconnected socket polls as hung up, so sleep a little instead of polling it.
      const auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
      if (sleepUntil(retry, stop_fd) == Wait::stopped) {
        if (stopped != nullptr) *stopped = true;
        return failed(Failure::timeout, 0, "stopped");
      }
      if (Clock::now() >= deadline) {
        return failed(Failure::timeout, 0,
                      "no connection to " + path + " within " + std::to_string(timeout.count()) + " ms (backlog full)");
      }
      continue;
    }
    if (e == EINPROGRESS) {
      if (Result r = waitOn(POLLOUT, "connection"); !r) return r;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == 0) break;
      return failed(Failure::connect, soerr, "connect " + path + ": " + errnoText(soerr));
    }
    return failed(Failure::connect, e, "connect " + path + ": " + errnoText(e));
  }

  // The supervisor serves only root and its own user; by the same rule only a socket of root or of
  // this user is believed.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    const int e = errno;
    return failed(Failure::peer, e, "peer credentials of " + path + ": " + errnoText(e));
  }
  if (cred.uid != 0 && cred.uid != ::geteuid()) {
    return failed(Failure::peer, EPERM,
                  path + " is served by uid " + std::to_string(cred.uid) + ", neither root nor this user");
  }

  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(sock.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (Result r = waitOn(POLLOUT, "room to send"); !r) return r;
      continue;
    }
    return failed(Failure::io, e, "send to " + path + ": " + errnoText(e));
  }

  // One short line back; the connection may stay open after it, so stop at the line feed.
  std::string reply;
  char buf[64];
  while (reply.find('\n') == std::string::npos) {
    if (reply.size() > 64) return failed(Failure::bad_reply, 0, "reply from " + path + " too long: " + printable(reply));
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      if (reply.empty()) return failed(Failure::no_reply, 0, path + " closed the connection without a reply");
      return failed(Failure::bad_reply, 0, "incomplete reply from " + path + ": " + printable(reply));
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (Result r = waitOn(POLLIN, "reply"); !r) return r;
      continue;
    }
    return failed(Failure::io, e, "read from " + path + ": " + errnoText(e));
  }
  reply.resize(reply.find('\n') + 1);
  if (reply != "ok\n") return failed(Failure::bad_reply, 0, "unexpected reply from " + path + ": " + printable(reply));
  return {};
}

inline std::string envSocket() {
  const char* v = std::getenv(kSocketEnv);
  return v == nullptr ? std::string() : std::string(v);
}

inline std::string socketPath(const Options& opts) { return opts.socket_path.empty() ? envSocket() : opts.socket_path; }

}  // namespace detail

// The status line for `detail`: "status\n", or "status DETAIL\n" with control characters turned
// into spaces and the text cut to kMaxStatusDetail bytes, so it is always exactly one line.
inline std::string statusLine(std::string_view detail) {
  if (detail.size() > kMaxStatusDetail) {
    std::size_t cut = kMaxStatusDetail;
    while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
    detail = detail.substr(0, cut);
  }
  std::string line = "status";
  if (!detail.empty()) {
    line += ' ';
    for (char c : detail) {
      const auto u = static_cast<unsigned char>(c);
      line += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
  }
  return line + "\n";
}

// Tells the supervisor that this build works. Call it once the agent's own health check passes;
// repeating it is harmless. The supervisor records the commit when the run ends.
inline Result commit(const Options& opts = {}) {
  return detail::exchange(detail::socketPath(opts), "commit\n", opts.timeout);
}

// Reports that the agent is alive, with an optional one-line text for the operator.
inline Result status(std::string_view text = {}, const Options& opts = {}) {
  return detail::exchange(detail::socketPath(opts), statusLine(text), opts.timeout);
}

// Reports status from a background thread: once at start, then every period, until stopped.
// The thread blocks every signal, so the agent's own signal handling is not disturbed.
class StatusReporter {
 public:
  struct Settings {
    // Zero or below: kDefaultStatusPeriod.
    std::chrono::milliseconds period = kDefaultStatusPeriod;
    // Socket and time-out; an empty socket path takes TAVREL_SUPERVISOR_SOCK when start() is called.
    Options options;
    // Called on the reporter's thread before each report for its text; may be empty.
    std::function<std::string()> detail;
    // Called on the reporter's thread with the outcome of each report; may be empty.
    std::function<void(const Result&)> on_result;
  };

  StatusReporter() = default;
  ~StatusReporter() { stop(); }
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Starts reporting. Fails when already running, when there is no socket to report to (nothing
  // is started then), or when the thread cannot be created.
  Result start(Settings settings) {
    std::lock_guard<std::mutex> lock(control_);
    if (thread_.joinable()) return detail::failed(Failure::io, EBUSY, "status reporter already running");
    if (settings.period <= std::chrono::milliseconds::zero()) settings.period = kDefaultStatusPeriod;
    if (settings.options.socket_path.empty()) settings.options.socket_path = detail::envSocket();
    if (settings.options.socket_path.empty()) {
      return detail::failed(Failure::no_socket, 0,
                            std::string(kSocketEnv) + " is not set: not started by the tavrel supervisor");
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int e = errno;
      return detail::failed(Failure::io, e, "status reporter: pipe: " + detail::errnoText(e));
    }
    stop_read_ = p[0];
    stop_write_ = p[1];
    // The new thread inherits the mask in force here: all signals blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    Result started;
    try {
      thread_ = std::thread(&StatusReporter::loop, this, std::move(settings), stop_read_);
    } catch (const std::system_error& e) {
      started = detail::failed(Failure::io, e.code().value(), std::string("status reporter: thread: ") + e.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) closePipe();
    return started;
  }

  // Stops reporting and waits for the thread; an exchange in flight is abandoned at once. Safe to
  // call more than once, from several threads, and from the reporter's own callbacks (which then
  // only ask it to stop: the thread counts as running until another stop() or the destructor).
  void stop() noexcept {
    std::thread t;
    int stop_read = -1, stop_write = -1;
    {
      std::lock_guard<std::mutex> lock(control_);
      if (!thread_.joinable()) return;
      const char byte = 1;
      while (::write(stop_write_, &byte, 1) < 0 && errno == EINTR) {
      }
      if (thread_.get_id() == std::this_thread::get_id()) return;
      t = std::move(thread_);
      std::swap(stop_read, stop_read_);
      std::swap(stop_write, stop_write_);
    }
    // Joined without the lock, so a callback that calls stop() meanwhile does not deadlock.
    t.join();
    ::close(stop_read);
    ::close(stop_write);
  }

  bool running() const {
    std::lock_guard<std::mutex> lock(control_);
    return thread_.joinable();
  }

  // The outcome of the latest finished report (a default Result before the first one).
  Result last() const {
    std::lock_guard<std::mutex> lock(state_);
    return last_;
  }

  // Reports the supervisor answered with "ok".
  std::uint64_t reported() const {
    std::lock_guard<std::mutex> lock(state_);
    return reported_;
  }

 private:
  // `stop_fd` is passed by value: after stop() the members may already belong to a new start().
  void loop(Settings s, int stop_fd) {
    auto next = detail::Clock::now();
    for (;;) {
      std::string text;
      if (s.detail) {
        try {
          text = s.detail();
        } catch (...) {
          text.clear();  // an exception must not end the process from a background thread
        }
      }
      bool stopped = false;
      Result r = detail::exchange(s.options.socket_path, statusLine(text), s.options.timeout, stop_fd, &stopped);
      if (stopped) return;
      {
        std::lock_guard<std::mutex> lock(state_);
        if (r) ++reported_;
        last_ = r;
      }
      if (s.on_result) {
        try {
          s.on_result(r);
        } catch (...) {
        }
      }
      // Fixed rate: a slow exchange does not push later reports back.
      next += s.period;
      const auto now = detail::Clock::now();
      if (next < now) next = now;
      switch (detail::sleepUntil(next, stop_fd)) {
        case detail::Wait::stopped:
          return;
        case detail::Wait::error:
          std::this_thread::sleep_until(next);  // keep the period even if poll cannot be used
          break;
        default:
          break;
      }
    }
  }

  void closePipe() noexcept {
    if (stop_read_ >= 0) ::close(stop_read_);
    if (stop_write_ >= 0) ::close(stop_write_);
    stop_read_ = stop_write_ = -1;
  }

  mutable std::mutex control_;
  mutable std::mutex state_;
  std::thread thread_;
  int stop_read_ = -1;
  int stop_write_ = -1;
  Result last_;
  std::uint64_t reported_ = 0;
};

}  // namespace tavrel::agent

#endif  // TAVREL_AGENT_H
