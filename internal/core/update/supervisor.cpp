/*
 * Runs the agent again and again and decides after each run whether the active slot stays. A run
 * loads state.json, starts the agent with the control socket's path in its environment, and serves
 * that socket on a second thread until the agent exits. A commit line resets the boot count; the
 * third run in a row without one switches to the other slot and records the staged version as bad.
 * The thread is joined before the outcome is read, and the state lock is taken only afterwards, to
 * compare and save.
 */
#include "internal/core/update/supervisor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/base/clock.h"
#include "internal/core/base/file.h"
#include "internal/core/base/process.h"

namespace tavrel {

std::string Supervisor::statePath() const { return JoinPath(Root, "state.json"); }
std::string Supervisor::sockPath() const { return SockPath.empty() ? kDefaultSockPath : SockPath; }
std::string Supervisor::currentAgent() const { return JoinPath(Root, "current", "tavrel-agent"); }

void Supervisor::recordReport() { lastReportUnixNano_.store(WallNanos()); }

void Supervisor::logf(const char* fmt, ...) const {
  if (!Log) return;
  va_list ap;
  va_start(ap, fmt);
  Log->VPrintf(fmt, ap);
  va_end(ap);
}

Error Supervisor::Run(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    RunResult r = RunOnce(ctx);
    if (r.err && !Is(r.err, kCancelled)) {
      logf("supervisor: run error: %s", r.err.message().c_str());
      // Nothing can start until state.json loads again; retry each second rather than spin.
      if (r.err.message().starts_with("load state: ")) (void)ctx.WaitFor(std::chrono::seconds(1));
    }
  }
}

RunResult Supervisor::RunOnce(const Context& ctx) {
  auto loaded = LoadState(statePath());
  if (!loaded) return {false, Error::Wrap(loaded.error(), "load state")};

  const bool committed = runAgent(ctx);

  // Taken only once the agent has exited, so a long run does not hold the lock. The reread, the
  // comparison and the save all happen under it.
  auto lock = SlotStateLock::Acquire(Root);
  if (!lock) return {committed, Error::Wrap(lock.error(), "save state")};
  // The update applier may have switched slots while the agent ran; its record wins, and the new
  // slot starts from its own boot count.
  if (auto now = LoadState(statePath()); now && *now != *loaded) {
    logf("supervisor: state.json changed during the run (active slot %s), run outcome not recorded",
         now->ActiveSlot.c_str());
    return {committed, {}};
  }
  // Each run without a commit adds one, however it ended: from 0, two such runs leave 1 and 2, and
  // the next reaches 3 and reverts.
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

// Edits only the record passed in; RunOnce saves it afterwards. The boot count restarts at 0, so
// the other slot gets its own three runs.
void Supervisor::revert(State& s) {
  const std::string staged = s.StagedVersion;
  const std::string other = s.OtherSlot();
  if (Error e = swapCurrent(other)) logf("supervisor: revert symlink swap: %s", e.message().c_str());
  s.ActiveSlot = other;
  if (!s.BadVersions) s.BadVersions.emplace();
  s.BadVersions->push_back(staged);
  s.BootCount = 0;
  logf("TAVREL_REVERT version=%s", staged.c_str());
}

// Only the exact line with its newline commits, so a "commit" cut off by end of input does not
// count, while "status" matches as a prefix. A failed reply is logged but does not undo the
// commit.
bool Supervisor::handleConn(int fd, std::string_view line) {
  auto reply = [&](const char* what) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE, and MSG_DONTWAIT keeps
    // a peer that does not read from stalling the loop.
    if (::send(fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) != 3) {
      Error e = Error::Errno(errno == 0 ? EIO : errno, "write");
      logf("supervisor: %s reply: %s", what, e.message().c_str());
    }
  };
  if (line == "commit\n") {
    reply("commit");
    return true;
  }
  if (line.starts_with("status")) {
    recordReport();
    reply("status");
  }
  return false;
}

namespace {

// Passes the outcome from the loop thread to runAgent. Each run makes a new one, so a commit
// cannot carry over into the next run.
struct RunCommit {
  std::mutex mu;
  bool committed = false;
};

// One control connection being read.
struct Conn {
  int fd = -1;
  std::string buf;
  int64_t deadline = 0;  // monotonic
  bool done = false;     // a line, end of input or the cap arrived
  bool failed = false;   // read error or deadline: close without reply
};

// Accepts root and the supervisor's own effective user, going by the credentials the kernel holds
// for the peer; if they cannot be read, the peer is refused.
bool peerAllowed(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

// Reads what is available without blocking; marks the connection done or failed.
void readAvailable(Conn& c) {
  char chunk[kControlLineCap];
  while (!c.done && !c.failed) {
    // Never 0 here, because a full buffer sets done below. A zero-length recv would return 0 and
    // pass for end of input.
    const size_t room = kControlLineCap - c.buf.size();
    ssize_t n = ::recv(c.fd, chunk, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.failed = true;
      return;
    }
    if (n == 0) {
      c.done = true;
      return;
    }
    const size_t old = c.buf.size();
    c.buf.append(chunk, static_cast<size_t>(n));
    if (size_t nl = c.buf.find('\n', old); nl != std::string::npos) {
      c.buf.resize(nl + 1);  // anything after the first line is not acted on
      c.done = true;
    } else if (c.buf.size() >= kControlLineCap) {
      c.done = true;
    }
  }
}

// The run's control-socket loop: many connections at once, each bounded in time and bytes, so a
// client that never completes its line holds up nobody. Ends when `stop_fd` becomes readable, after
// one last non-blocking pass so that a line already sent by an agent that has just exited counts.
class ControlLoop {
 public:
  // Both descriptors are borrowed: runAgent closes them after the join, and the loop closes only
  // the connections it accepted.
  ControlLoop(Supervisor& sup, int listen_fd, int stop_fd, std::shared_ptr<RunCommit> commit)
      : sup_(sup), listen_fd_(listen_fd), stop_fd_(stop_fd), commit_(std::move(commit)) {}

  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({stop_fd_, POLLIN, 0});
      // When no more connections are taken, the listener's entry becomes -1, which poll ignores.
      // The entry itself stays, so conns_[i] is always at fds[i + 2].
      const bool accepting = listening_ && conns_.size() < kControlMaxConns;
      fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      int rc = ::poll(fds.data(), fds.size(), pollTimeoutMs());
      if (rc < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) acceptPending();
      // acceptPending may just have appended connections that have no entry in fds; the second
      // bound skips them until the next round. finishReady erases from conns_, so it has to come
      // after this loop.
      for (size_t i = 0; i < conns_.size() && i + 2 < fds.size(); ++i)
        if (fds[i + 2].revents != 0) readAvailable(conns_[i]);
      finishReady(MonoNanos());
    }
    // Last pass: pending connections and data already sent.
    acceptPending();
    for (Conn& c : conns_) readAvailable(c);
    finishReady(MonoNanos());
    for (Conn& c : conns_) ::close(c.fd);
    conns_.clear();
  }

 private:
  int pollTimeoutMs() const {
    if (conns_.empty()) return -1;
    int64_t first = conns_.front().deadline;
    for (const Conn& c : conns_) first = std::min(first, c.deadline);
    int64_t left = first - MonoNanos();
    if (left <= 0) return 0;
    // Rounds up, so 0.2 ms left waits 1 ms; rounding down to 0 would make poll spin until the
    // deadline.
    return static_cast<int>((left + kMillisecond - 1) / kMillisecond);
  }

  void acceptPending() {
    while (listening_ && conns_.size() < kControlMaxConns) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: try again once a connection has closed.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return;
        // Any other error ends accepting for the rest of the run; connections already open are
        // still served.
        if (errno != EAGAIN && errno != EWOULDBLOCK) listening_ = false;
        return;
      }
      if (!peerAllowed(fd)) {
        ::close(fd);
        continue;
      }
      conns_.push_back({fd, {}, MonoNanos() + kControlLineDeadlineNanos, false, false});
    }
  }

  void finishReady(int64_t now) {
    std::erase_if(conns_, [&](Conn& c) {
      // A complete line is handled even if its deadline has passed; only an unfinished connection
      // is dropped for being late.
      if (!c.done && !c.failed && now < c.deadline) return false;
      if (c.done && !c.failed && sup_.handleConn(c.fd, c.buf)) {
        std::lock_guard lock(commit_->mu);
        commit_->committed = true;
      }
      ::close(c.fd);
      return true;
    });
  }

  Supervisor& sup_;
  int listen_fd_;
  int stop_fd_;
  std::shared_ptr<RunCommit> commit_;
  std::vector<Conn> conns_;
  bool listening_ = true;
};

Result<int> listenUnix(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::Errno(ENAMETOOLONG, "bind"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Errno(errno, "socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = Error::Errno(errno, "bind");
    ::close(fd);
    return Fail(e);
  }
  if (::listen(fd, 128) != 0) {
    Error e = Error::Errno(errno, "listen");
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

}  // namespace

bool Supervisor::runAgent(const Context& ctx) {
  auto commit = std::make_shared<RunCommit>();
  // A socket file left by an earlier run would make bind fail with EADDRINUSE, so it is removed
  // first.
  const std::string path = sockPath();
  ::unlink(path.c_str());
  if (Error e = MkdirAll(DirName(path), 0755)) logf("supervisor: mkdir sock dir: %s", e.message().c_str());

  int listen_fd = -1;
  int stop_fd = -1;
  std::thread loop;
  // Without a socket the agent still starts, but it cannot commit, so the run counts toward a
  // revert.
  if (auto l = listenUnix(path); !l) {
    logf("supervisor: listen %s: %s", path.c_str(), l.error().message().c_str());
  } else if (stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); stop_fd < 0) {
    logf("supervisor: listen %s: %s", path.c_str(), Error::Errno(errno, "eventfd").message().c_str());
    ::close(*l);
  } else {
    listen_fd = *l;
    loop = std::thread([this, listen_fd, stop_fd, commit] {
      ControlLoop(*this, listen_fd, stop_fd, commit).run();
    });
  }

  childAlive_.store(true);
  Error exit_err = RunProcess(ctx, currentAgent(), EnvironWith("TAVREL_SUPERVISOR_SOCK", path));
  childAlive_.store(false);
  if (exit_err) logf("supervisor: agent exited: %s", exit_err.message().c_str());

  if (loop.joinable()) {
    // Makes stop_fd readable, which ends the loop after its last pass. The join must come before
    // the closes, since the thread still uses both descriptors, and before the result is read, so
    // that a commit sent just before exit counts.
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd, &one, sizeof one);
    (void)n;
    loop.join();
    ::close(stop_fd);
    ::close(listen_fd);
  }
  ::unlink(path.c_str());

  std::lock_guard lock(commit->mu);
  return commit->committed;
}

}  // namespace tavrel
