// The control socket of an agent run: a Unix stream socket on which the agent sends one line per
// connection ("commit\n" confirms its build, a line starting with "status" reports liveness) and
// gets "ok\n" back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tavrel {

inline constexpr const char* kDefaultSockPath = "/run/tavrel/supervisor.sock";

// Limits of one control connection: the line must arrive within the deadline, and at most this
// many bytes are read (what arrived by then is acted on as if the client had closed).
inline constexpr int64_t kControlLineDeadlineNanos = 5'000'000'000;
inline constexpr size_t kControlLineCap = 4096;
// Connections served at once: far below any descriptor limit, so that the agent's start, the state
// files, the update check and the watchdog always find one. A new connection beyond it closes the
// oldest one still waiting for its line (without a reply): the agent writes its line as soon as it
// connects, so it is served at once even while idle clients fill the table.
inline constexpr size_t kControlMaxConns = 64;
// After the process or the system ran out of descriptors or memory, accepting resumes this soon
// (or when a connection closes, whichever comes first).
inline constexpr int64_t kControlAcceptRetryNanos = 100'000'000;

// What the control socket tells its owner; called on the socket's thread.
struct ControlHooks {
  std::function<void()> OnReport;  // the agent reported it is alive ("status"), before the reply; may be unset
  std::shared_ptr<Logger> Log;     // failed replies; null: not logged
  // A commit arrived (before its reply); false: not taken, the connection is closed without a
  // reply and the run does not count it. May be unset (every commit is taken).
  std::function<bool()> OnCommit = nullptr;
};

// Acts on the line a control connection delivered (up to and including the first line feed, or
// what arrived before end of input or the cap) and writes the reply to `fd`; true for a commit
// that was taken.
// A reply that cannot be written is logged as "supervisor: commit reply: <error>" (or "status
// reply") and the line still counts.
bool HandleControlLine(int fd, std::string_view line, const ControlHooks& hooks);

struct RunCommit;

// Serves the control socket on its own thread: many connections at once, each bounded in time and
// bytes, so that a client that never finishes its line holds up nobody. Only root and the
// process's own user are served; other peers are closed at once.
class ControlServer {
 public:
  // Listens on `path` (which must not exist) and starts serving. An error names the system call
  // that failed and its reason, e.g. "bind: File name too long".
  static Result<std::unique_ptr<ControlServer>> Start(const std::string& path, ControlHooks hooks);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops serving and closes the socket; the path is the caller's to remove.
  ~ControlServer();

  // Ends serving after one last non-blocking pass over pending connections, so that a line an
  // agent sent just before it exited still counts. True when a connection delivered "commit\n".
  bool Stop();

 private:
  ControlServer(int listen_fd, int stop_fd, ControlHooks hooks);
  int listen_fd_;
  int stop_fd_;
  ControlHooks hooks_;
  std::shared_ptr<RunCommit> commit_;
  std::thread loop_;
};

}  // namespace tavrel
