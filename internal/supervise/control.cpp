#include "internal/supervise/control.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

#include "internal/base/clock.h"

namespace tavrel {

bool HandleControlLine(int fd, std::string_view line, const ControlHooks& hooks) {
  auto reply = [&](const char* what) {
    if (::send(fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) != 3) {
      Error e = Error::Errno(errno == 0 ? EIO : errno, "write");
      LogErrorf(hooks.Log.get(), "supervisor: {} reply: {}", what, e.message());
    }
  };
  if (line == "commit\n") {
    if (hooks.OnCommit && !hooks.OnCommit()) return false;
    reply("commit");
    return true;
  }
  if (line.starts_with("status")) {
    if (hooks.OnStatus) hooks.OnStatus();
    reply("status");
  }
  return false;
}

// Whether a connection of the run delivered a commit; shared by the server and its loop thread.
struct RunCommit {
  std::mutex mu;
  bool committed = false;
};

namespace {

// One control connection being read.
struct Conn {
  int fd = -1;
  std::string buf;
  int64_t deadline = 0;  // monotonic
  bool done = false;     // a line, end of input or the cap arrived
  bool failed = false;   // read error: close without reply
};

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
// client that never completes its line holds up nobody. Connections sit in a list in accept order,
// which is also deadline order, so expiry looks only at the front; epoll keeps each wake-up
// independent of how many connections are idle. Ends when `stop_fd` becomes readable, after one last
// non-blocking pass so that a line already sent by an agent that has just exited counts.
class ControlLoop {
 public:
  // Takes over `ep`, an epoll descriptor made before the thread starts, so that every descriptor
  // the loop needs exists once Start has returned.
  ControlLoop(const ControlHooks& hooks, int listen_fd, int stop_fd, int ep, std::shared_ptr<RunCommit> commit)
      : hooks_(hooks), listen_fd_(listen_fd), stop_fd_(stop_fd), commit_(std::move(commit)), ep_(ep) {}
  ~ControlLoop() {
    for (Conn& c : conns_) ::close(c.fd);
    if (ep_ >= 0) ::close(ep_);
  }

  void run() {
    if (!watch(stop_fd_, &stop_fd_) || !watch(listen_fd_, &listen_fd_)) {
      LogErrorf(hooks_.Log.get(), "supervisor: control socket: {}", Error::Errno(errno, "epoll_ctl").message());
      return;  // nothing is served this run; the stop still joins this thread
    }
    bool stopping = false;
    while (!stopping) {
      struct epoll_event events[64];
      int n = ::epoll_wait(ep_, events, 64, pollTimeoutMs());
      if (n < 0 && errno != EINTR) break;
      bool pending = false;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stop_fd_) {
          stopping = true;
        } else if (tag == &listen_fd_) {
          pending = true;
        } else {
          auto it = static_cast<Entry*>(tag)->self;
          readAvailable(*it);
          if (it->done || it->failed) finish(it);
        }
      }
      // After the batch: accepting may close the oldest connection, whose event could still be
      // in it.
      if (pending) acceptPending();
      const int64_t now = MonoNanos();
      expire(now);
      if (retry_at_ != 0 && now >= retry_at_) {
        retry_at_ = 0;
        setAccepting(true);
        acceptPending();
      }
    }
    // Last pass: pending connections and data already sent.
    acceptPending();
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      readAvailable(*it);
      if (it->done || it->failed) finish(it);
      it = next;
    }
  }

 private:
  struct Entry;
  using List = std::list<Entry>;
  struct Entry : Conn {
    List::iterator self;
  };

  bool watch(int fd, void* tag) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // Stops or resumes waking up for new connections.
  void setAccepting(bool on) {
    if (on == accepting_ || !listening_) return;
    struct epoll_event ev {};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.ptr = &listen_fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &ev);
    accepting_ = on;
  }

  int pollTimeoutMs() const {
    if (conns_.empty() && retry_at_ == 0) return -1;
    int64_t next = conns_.empty() ? retry_at_ : conns_.front().deadline;
    if (retry_at_ != 0) next = std::min(next, retry_at_);
    int64_t left = next - MonoNanos();
    if (left <= 0) return 0;
    return static_cast<int>((left + kMillisecond - 1) / kMillisecond);
  }

  void acceptPending() {
    while (listening_ && accepting_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: the pending connection stays queued and would wake us
          // at once; look again when one closes or after a short while, even with none open.
          const int err = errno;
          setAccepting(false);
          if (!starved_) {
            LogErrorf(hooks_.Log.get(), "supervisor: control socket: {}", Error::Errno(err, "accept").message());
            starved_ = true;
          }
          retry_at_ = MonoNanos() + kControlAcceptRetryNanos;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          LogErrorf(hooks_.Log.get(), "supervisor: control socket: {}", Error::Errno(errno, "accept").message());
          setAccepting(false);
          listening_ = false;
        }
        return;
      }
      starved_ = false;
      // Full: the oldest connection still waiting for its line makes room.
      if (conns_.size() >= kControlMaxConns) {
        conns_.front().failed = true;
        finish(conns_.begin());
      }
      if (!peerAllowed(fd)) {
        ::close(fd);
        continue;
      }
      auto it = conns_.emplace(conns_.end());
      it->fd = fd;
      it->deadline = MonoNanos() + kControlLineDeadlineNanos;
      it->self = it;
      readAvailable(*it);  // the line usually arrives with the connection
      if (it->done || it->failed) {
        finish(it);
      } else if (!watch(fd, &*it)) {
        it->failed = true;
        finish(it);
      }
    }
  }

  // Replies to a complete line and closes the connection.
  void finish(List::iterator it) {
    if (it->done && !it->failed && HandleControlLine(it->fd, it->buf, hooks_)) {
      std::lock_guard lock(commit_->mu);
      commit_->committed = true;
    }
    ::close(it->fd);  // also removes it from the epoll set
    conns_.erase(it);
    if (!accepting_) {
      retry_at_ = 0;
      setAccepting(true);
    }
  }

  // Closes connections whose line did not arrive in time, without a reply.
  void expire(int64_t now) {
    while (!conns_.empty() && conns_.front().deadline <= now) {
      conns_.front().failed = true;
      finish(conns_.begin());
    }
  }

  const ControlHooks& hooks_;
  int listen_fd_;
  int stop_fd_;
  std::shared_ptr<RunCommit> commit_;
  int ep_ = -1;
  List conns_;
  bool listening_ = true;
  bool accepting_ = true;
  int64_t retry_at_ = 0;  // monotonic; 0: no retry pending
  bool starved_ = false;  // the last accept ran out of descriptors or memory (logged once)
};

Result<int> listenUnix(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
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

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path, ControlHooks hooks) {
  auto l = listenUnix(path);
  if (!l) return Fail(l.error());
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    Error e = Error::Errno(errno, "eventfd");
    ::close(*l);
    return Fail(e);
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    Error e = Error::Errno(errno, "epoll_create1");
    ::close(stop_fd);
    ::close(*l);
    return Fail(e);
  }
  auto server = std::unique_ptr<ControlServer>(new ControlServer(*l, stop_fd, std::move(hooks)));
  ControlServer* self = server.get();
  server->loop_ =
      std::thread([self, ep] { ControlLoop(self->hooks_, self->listen_fd_, self->stop_fd_, ep, self->commit_).run(); });
  return server;
}

ControlServer::ControlServer(int listen_fd, int stop_fd, ControlHooks hooks)
    : listen_fd_(listen_fd), stop_fd_(stop_fd), hooks_(std::move(hooks)), commit_(std::make_shared<RunCommit>()) {}

ControlServer::~ControlServer() {
  (void)Stop();
  ::close(stop_fd_);
  ::close(listen_fd_);
}

bool ControlServer::Stop() {
  if (loop_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;
    loop_.join();
  }
  std::lock_guard lock(commit_->mu);
  return commit_->committed;
}

}  // namespace tavrel
