// Request rate of a control socket: each client thread connects, sends "status\n", reads the reply to
// end of input, closes, and starts again until the time is up.
//
// Usage: socket_load [--baseline] [--server-pid PID] [--seconds S] [--runs T:I,...] PATH
//   PATH        the Unix stream socket to load (with --baseline: where to create the echo server)
//   --baseline  first start, in this process, a single-threaded blocking server on PATH that accepts,
//               checks the peer, reads up to the line feed, replies "ok\n" and closes: the least a
//               server of this protocol does, against which the supervisor's event loop is compared
//   --server-pid  the server process whose threads' CPU time is measured (with --baseline: the echo
//               thread's)
//   --seconds   length of each measurement (default 2); keep it below the supervisor's 5 s line
//               deadline, or the idle connections get closed during the measurement
//   --runs      measurements as THREADS:IDLE pairs (default 1:0,8:0,8:200). IDLE connections are
//               opened before the clients start, send nothing, and are closed after the measurement
// Prints one line per measurement:
//   threads=T idle=I requests=N failed=F seconds=S rps=R server_us=U idle_closed=C
// server_us is the server's CPU time per request in microseconds (scheduler run time from
// /proc/.../schedstat, not disturbed by how busy the machine is); idle_closed counts idle connections
// the server had closed by the end (expected 0).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket_load: path too long: %s\n", path.c_str());
    std::exit(2);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A connected socket, or -1. Connect, send and receive give up after a second, so a stalled server
// shows as failed requests instead of a hang.
int dial(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool request(const sockaddr_un& addr) {
  int fd = dial(addr);
  if (fd < 0) return false;
  bool ok = ::send(fd, "status\n", 7, MSG_NOSIGNAL) == 7;
  char reply[16];
  size_t got = 0;
  while (ok) {
    ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
    if (got == sizeof reply) break;
  }
  ::close(fd);
  return ok && got == 3 && std::memcmp(reply, "ok\n", 3) == 0;
}

// Nanoseconds the threads of the server have run: every thread of a process (/proc/PID/task), or one.
struct ServerCpu {
  std::string tasks;   // /proc/PID/task: sum over its entries
  std::string thread;  // /proc/self/task/TID: this one only

  static long long runNanos(const std::string& task) {
    std::ifstream in(task + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
  }
  long long nanos() const {
    if (!thread.empty()) return runNanos(thread);
    long long sum = 0;
    if (DIR* d = ::opendir(tasks.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') sum += runNanos(tasks + "/" + e->d_name);
      ::closedir(d);
    }
    return sum;
  }
  bool known() const { return !tasks.empty() || !thread.empty(); }
};

// The baseline server: one thread, one connection at a time, blocking calls throughout.
void echoServe(int listen_fd, std::atomic<pid_t>* tid) {
  tid->store(::gettid());
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
      ::close(fd);
      continue;
    }
    char buf[4096];
    size_t n = 0;
    while (n < sizeof buf) {
      ssize_t r = ::read(fd, buf + n, sizeof buf - n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      const bool line = std::memchr(buf + n, '\n', static_cast<size_t>(r)) != nullptr;
      n += static_cast<size_t>(r);
      if (line) break;
    }
    if (n >= 6 && std::memcmp(buf, "status", 6) == 0) (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
    ::close(fd);
  }
}

// Starts the echo server on PATH; returns its thread id.
pid_t startEcho(const std::string& path) {
  const sockaddr_un addr = address(path);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "socket_load: listen %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  static std::atomic<pid_t> tid{0};
  std::thread(echoServe, fd, &tid).detach();
  while (tid.load() == 0) std::this_thread::yield();
  return tid.load();
}

bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

void measure(const sockaddr_un& addr, const ServerCpu& server, int threads, int idle, double secs) {
  std::vector<int> idle_fds;
  for (int i = 0; i < idle; ++i) {
    int fd = dial(addr);
    if (fd < 0) {
      std::fprintf(stderr, "socket_load: idle connection %d: %s\n", i, std::strerror(errno));
      std::exit(1);
    }
    idle_fds.push_back(fd);
  }

  std::atomic<long long> ok{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  Clock::time_point end;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      long long n_ok = 0, n_failed = 0;
      while (Clock::now() < end) (request(addr) ? n_ok : n_failed)++;
      ok += n_ok;
      failed += n_failed;
    });
  }
  const long long cpu_before = server.nanos();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  go.store(true);
  for (auto& w : workers) w.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const long long cpu = server.nanos() - cpu_before;

  int idle_closed = 0;
  for (int fd : idle_fds) {
    if (closedByPeer(fd)) ++idle_closed;
    ::close(fd);
  }
  const double per_request =
      server.known() && ok.load() > 0 ? static_cast<double>(cpu) / 1e3 / static_cast<double>(ok.load()) : 0;
  std::printf(
      "threads=%d idle=%d requests=%lld failed=%lld seconds=%.3f rps=%.0f server_us=%.1f idle_closed=%d\n",
      threads, idle, ok.load(), failed.load(), took, static_cast<double>(ok.load()) / took, per_request,
      idle_closed);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: socket_load [--baseline] [--server-pid PID] [--seconds S] [--runs T:I,...] PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool baseline = false;
  double secs = 2;
  std::string runs = "1:0,8:0,8:200";
  std::string path;
  ServerCpu server;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--baseline") {
      baseline = true;
    } else if (a == "--server-pid" && i + 1 < argc) {
      server.tasks = std::string("/proc/") + argv[++i] + "/task";
    } else if (a == "--seconds" && i + 1 < argc) {
      secs = std::atof(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = argv[++i];
    } else if (path.empty() && !a.starts_with("-")) {
      path = a;
    } else {
      return usage();
    }
  }
  if (path.empty()) {
    return usage();
  }
  if (baseline) server = {"", "/proc/self/task/" + std::to_string(startEcho(path))};
  const sockaddr_un addr = address(path);
  size_t pos = 0;
  while (pos < runs.size()) {
    size_t comma = runs.find(',', pos);
    if (comma == std::string::npos) comma = runs.size();
    const std::string run = runs.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t colon = run.find(':');
    const int threads = std::atoi(run.c_str());
    const int idle = colon == std::string::npos ? 0 : std::atoi(run.c_str() + colon + 1);
    if (threads < 1 || idle < 0) {
      std::fprintf(stderr, "socket_load: bad run %s\n", run.c_str());
      return 2;
    }
    measure(addr, server, threads, idle, secs);
  }
  if (baseline) ::unlink(path.c_str());
  // The echo thread is still blocked in accept: leave without joining it.
  std::fflush(stdout);
  ::_exit(0);
}
