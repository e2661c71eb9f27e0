// tavrel-demo-manager: a small stand-in for the service manager, for the demo. It runs one service
// the way the supervisor expects to be run (Restart=always, Type=notify, NotifyAccess=main) and
// narrates what it sees on standard output, one "[manager +SECONDS] ..." line per event.
//
//   tavrel-demo-manager --notify-socket PATH --log FILE -- PROGRAM [ARG...]
//
// - Binds a Unix datagram socket at PATH ("@NAME" for the abstract namespace, as NOTIFY_SOCKET allows)
//   and gives the service NOTIFY_SOCKET=PATH. Every notification
//   from the service's main process is printed; datagrams from other processes (the agent inherits
//   NOTIFY_SOCKET) are printed as ignored, as a real manager would drop them.
// - Starts PROGRAM with standard input from /dev/null and standard output and error appended to FILE,
//   and starts it again 100 ms after every exit, a clean exit with status 0 included.
// - SIGUSR1 stops the service (SIGTERM) and keeps it stopped; SIGUSR2 starts it again. Together they
//   play "systemctl stop" and "systemctl start" around an install.
// - SIGTERM or SIGINT stops the service and ends the manager: exit status 0 when the service's last
//   exit was status 0, otherwise 1.
// A service that does not exit within 10 s of SIGTERM is killed with SIGKILL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRestartDelay = std::chrono::milliseconds(100);
constexpr auto kStopTimeout = std::chrono::seconds(10);

const Clock::time_point kStart = Clock::now();

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  const double secs = std::chrono::duration<double>(Clock::now() - kStart).count();
  std::printf("[manager +%.1fs] ", secs);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tavrel-demo-manager: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

std::string sigName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by " + sigName(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

struct Options {
  std::string notify_path;
  std::string log_path;
  std::vector<std::string> argv;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (std::strcmp(argv[i], "--notify-socket") == 0) {
      o.notify_path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--log") == 0) {
      o.log_path = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0) return std::nullopt;
  o.argv.assign(argv + i + 1, argv + argc);
  if (o.notify_path.empty() || o.log_path.empty() || o.argv.empty()) return std::nullopt;
  return o;
}

class Manager {
 public:
  explicit Manager(Options o) : opts_(std::move(o)), name_(baseName(opts_.argv[0])) {}

  int Run() {
    setUp();
    start();
    for (;;) {
      pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
      if (::poll(fds, 2, pollTimeoutMs()) < 0 && errno != EINTR) die("poll");
      // Notifications first: a datagram sent just before the service exited still finds it current.
      if (fds[1].revents & POLLIN) onNotify();
      if (fds[0].revents & POLLIN) onSignal();
      onTimers();
      if (goal_ == Goal::Exit && child_ < 0) break;
    }
    if (!abstract()) ::unlink(opts_.notify_path.c_str());
    say("manager done");
    return last_status_ && WIFEXITED(*last_status_) && WEXITSTATUS(*last_status_) == 0 ? 0 : 1;
  }

 private:
  enum class Goal { Running, Stopped, Exit };

  bool abstract() const { return opts_.notify_path.front() == '@'; }

  static std::string baseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

  void setUp() {
    sigemptyset(&sigs_);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&sigs_, s);
    if (sigprocmask(SIG_BLOCK, &sigs_, nullptr) != 0) die("sigprocmask");
    sig_fd_ = ::signalfd(-1, &sigs_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_fd_ < 0) die("signalfd");

    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notify_fd_ < 0) die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (opts_.notify_path.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      die("notify socket path");
    }
    std::memcpy(addr.sun_path, opts_.notify_path.data(), opts_.notify_path.size());
    if (abstract()) {
      addr.sun_path[0] = '\0';
    } else {
      ::unlink(opts_.notify_path.c_str());
    }
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + opts_.notify_path.size());
    if (::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) die("bind notify socket");
    // The sender's credentials tell the service's main process from the processes it starts.
    int on = 1;
    if (::setsockopt(notify_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) die("SO_PASSCRED");
  }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("NOTIFY_SOCKET=" + opts_.notify_path);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, opts_.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &sigs_);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv, envp;
    for (auto& a : opts_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ++starts_;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, opts_.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      say("cannot start %s: %s; next try in %lld ms", name_.c_str(), std::strerror(rc),
          static_cast<long long>(kRestartDelay.count()));
      restart_at_ = Clock::now() + kRestartDelay;
      return;
    }
    child_ = pid;
    say("started %s (start #%d, pid %d)", name_.c_str(), starts_, pid);
  }

  void terminate() {
    if (child_ < 0 || kill_at_) return;
    ::kill(child_, SIGTERM);
    kill_at_ = Clock::now() + kStopTimeout;
  }

  void onSignal() {
    signalfd_siginfo si;
    while (::read(sig_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      switch (si.ssi_signo) {
        case SIGCHLD:
          reap();
          break;
        case SIGUSR1:
          say("stop requested: sending SIGTERM to %s", name_.c_str());
          goal_ = Goal::Stopped;
          restart_at_.reset();
          terminate();
          break;
        case SIGUSR2:
          say("start requested");
          goal_ = Goal::Running;
          if (child_ < 0 && !restart_at_) start();
          break;
        default:  // SIGTERM, SIGINT
          say("%s received: stopping %s", sigName(static_cast<int>(si.ssi_signo)).c_str(), name_.c_str());
          goal_ = Goal::Exit;
          restart_at_.reset();
          terminate();
          break;
      }
    }
  }

  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child_) continue;
      child_ = -1;
      kill_at_.reset();
      last_status_ = status;
      if (goal_ == Goal::Running) {
        say("%s %s; starting it again", name_.c_str(), describeExit(status).c_str());
        restart_at_ = Clock::now() + kRestartDelay;
      } else {
        say("%s %s; stopped", name_.c_str(), describeExit(status).c_str());
      }
    }
  }

  void onNotify() {
    char buf[4096];
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
      iovec iov{buf, sizeof buf - 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(notify_fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) return;
      std::string text(buf, static_cast<size_t>(n));
      std::replace(text.begin(), text.end(), '\n', ' ');
      pid_t sender = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred;
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          sender = cred.pid;
        }
      }
      if (sender == child_ && child_ > 0) {
        say("%s", text.c_str());
      } else {
        say("ignored \"%s\" from pid %d: only the main process %d may notify", text.c_str(), sender, child_);
      }
    }
  }

  void onTimers() {
    const auto now = Clock::now();
    if (restart_at_ && now >= *restart_at_) {
      restart_at_.reset();
      if (goal_ == Goal::Running && child_ < 0) start();
    }
    if (kill_at_ && now >= *kill_at_ && child_ > 0) {
      say("%s still running %lld s after SIGTERM: sending SIGKILL", name_.c_str(),
          static_cast<long long>(kStopTimeout.count()));
      ::kill(child_, SIGKILL);
      kill_at_.reset();
    }
  }

  int pollTimeoutMs() const {
    std::optional<Clock::time_point> next = restart_at_;
    if (kill_at_ && (!next || *kill_at_ < *next)) next = kill_at_;
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::max<long long>(ms, 0));
  }

  Options opts_;
  std::string name_;
  sigset_t sigs_{};
  int sig_fd_ = -1;
  int notify_fd_ = -1;
  pid_t child_ = -1;
  int starts_ = 0;
  Goal goal_ = Goal::Running;
  std::optional<Clock::time_point> restart_at_;
  std::optional<Clock::time_point> kill_at_;
  std::optional<int> last_status_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "usage: tavrel-demo-manager --notify-socket PATH --log FILE -- PROGRAM [ARG...]\n");
    return 2;
  }
  return Manager(std::move(*opts)).Run();
}
