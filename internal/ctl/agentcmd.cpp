#include "internal/ctl/agentcmd.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"

namespace tavrel::ctl {

namespace {

constexpr size_t kMaxStatusText = 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on `fd` until `deadline` (monotonic nanoseconds). False on time-out.
Result<bool> waitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - MonoNanos();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left / kMillisecond + 1, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return Fail(Error::Errno(errno, "poll"));
  }
}

Error talk(const AgentOptions& opts, std::string_view line) {
  std::string path = opts.SocketPath;
  if (path.empty()) {
    const char* env = ::getenv("TAVREL_SUPERVISOR_SOCK");
    if (env == nullptr || *env == '\0')
      return Error::New("TAVREL_SUPERVISOR_SOCK is not set: run this from an agent that tavrel-supervisor started");
    path = env;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return Errorf("{}: not a usable socket path", path);
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int64_t timeout = opts.TimeoutNanos > 0 ? opts.TimeoutNanos : 5 * kSecond;
  const int64_t deadline = MonoNanos() + timeout;
  const auto timedOut = [&] {
    return Errorf("{}: no reply within {:g}s", path, static_cast<double>(timeout) / static_cast<double>(kSecond));
  };
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Error::Errno(errno, "socket");
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog: the supervisor is busy with other connections.
    if (errno != EAGAIN && errno != EINPROGRESS) return Error::Errno(errno, "connect " + path);
    auto ready = waitFor(s.fd, POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return timedOut();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::Errno(err, "connect " + path);
  }
  // The line goes only to a supervisor running as root or as this user.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return Error::Errno(errno, "peer of " + path);
  if (peer.uid != 0 && peer.uid != ::geteuid())
    return Errorf("{}: the socket belongs to uid {}, neither root nor this user", path, peer.uid);

  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::Errno(errno, "send to " + path);
    auto ready = waitFor(s.fd, POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return timedOut();
  }

  std::string reply;
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      if (reply.size() > 64) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) break;
    if (errno != EAGAIN) return Error::Errno(errno, "read from " + path);
    auto ready = waitFor(s.fd, POLLIN, deadline);
    if (!ready) return ready.error();
    if (!*ready) return timedOut();
  }
  if (reply == "ok\n") return {};
  if (reply.empty()) return Errorf("{}: the supervisor closed the connection without a reply (line refused)", path);
  std::string shown;
  for (char c : reply.substr(0, 32)) shown += (c >= 0x20 && c < 0x7f) ? std::string(1, c) : fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  return Errorf("{}: unexpected reply \"{}\"", path, shown);
}

}  // namespace

Error AgentCommit(const AgentOptions& opts) { return talk(opts, "commit\n"); }

Error AgentStatus(const AgentOptions& opts, std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return Error::New("status text: must be one line");
  if (text.size() > kMaxStatusText) return Errorf("status text: longer than {} bytes", kMaxStatusText);
  std::string line = "status";
  if (!text.empty()) line += " " + std::string(text);
  return talk(opts, line + "\n");
}

}  // namespace tavrel::ctl
