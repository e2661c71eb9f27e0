#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include "internal/base/errorf.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tavrel {

std::vector<std::string> EnvironWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

const Error kKilledBySignal = Error::Sentinel("killed by a signal");

namespace {

Error describeExit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return Error::Mark(Errorf("signal: {}", AsciiLower(strsignal(WTERMSIG(status)))), kKilledBySignal);
  }
  return Errorf("wait status {}", status);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void killChild(pid_t pid, int pidfd) {
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
  ::kill(pid, SIGKILL);
}

// Reaps every child that has exited except `keep`, whose status is left for its own wait.
void reapOthers(pid_t keep) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == 0 || info.si_pid == keep) return;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

// Waits for the child; kills it when the context is cancelled first. A failed wait (the child was
// reaped elsewhere, say) is an error: its exit status is unknown, so it is never reported as 0.
Result<int> waitChild(const Context& ctx, pid_t pid, bool reap_others) {
  int pidfd = pidfdOpen(pid);
  bool killed = false;
  int status = 0;
  Error wait_err;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      wait_err = Error::Errno(errno, "wait");
      break;
    }
    if (!killed && ctx.Done()) {
      killChild(pid, pidfd);
      killed = true;
      continue;
    }
    struct pollfd fds[2] = {{ctx.Fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
    const nfds_t n = (killed || fds[0].fd < 0) ? 0 : 1;
    // With a pidfd the wait is exact; without one, poll the exit every 20 ms. Orphans are reaped
    // on a timer: their exits wake nothing here.
    const int timeout = pidfd < 0 ? 20 : reap_others ? 1000 : -1;
    if (pidfd >= 0) {
      if (n == 0) {
        ::poll(&fds[1], 1, timeout);
      } else {
        ::poll(fds, 2, timeout);
      }
    } else {
      ::poll(fds, n, timeout);
    }
    if (reap_others) reapOthers(pid);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (wait_err) return Fail(wait_err);
  return status;
}

}  // namespace

namespace {
std::atomic<uint64_t> child_nofile{0};  // 0: the limit was not raised; children inherit as is
}  // namespace

Result<uint64_t> RaiseFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::Errno(errno, "getrlimit"));
  if (lim.rlim_cur == lim.rlim_max) return static_cast<uint64_t>(lim.rlim_cur);
  const rlim_t original = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::Errno(errno, "setrlimit"));
  child_nofile.store(original);
  return static_cast<uint64_t>(lim.rlim_cur);
}

Error SpawnAndWait(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                 const std::function<void(pid_t)>& started, bool reap_others) {
  if (ctx.Done()) return ctx.Err();

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Our own descriptors are all close-on-exec, but ones the supervisor inherited (say, from the
  // service manager) are not, and they are not the agent's to hold.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::Errno(rc, "start " + path);
  if (const uint64_t soft = child_nofile.load(); soft != 0) {
    // posix_spawn cannot set a limit; the child has barely started, and nothing it does at start
    // depends on the soft limit's value.
    struct rlimit lim {};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) == 0) {
      lim.rlim_cur = std::min<rlim_t>(soft, lim.rlim_max);
      (void)::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr);
    }
  }
  if (started) started(pid);
  auto status = waitChild(ctx, pid, reap_others);
  if (!status) return status.error();
  return describeExit(*status);
}

Error BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Error::Errno(errno, "prctl PR_SET_CHILD_SUBREAPER");
  return {};
}

namespace {

void appendPids(std::string_view text, std::vector<pid_t>& out) {
  while (!text.empty()) {
    const size_t end = std::min(text.find(' '), text.size());
    if (end > 0) out.push_back(static_cast<pid_t>(std::atoi(std::string(text.substr(0, end)).c_str())));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// The children of `pid` from /proc/PID/task/*/children: cheap, but not exact while they fork.
std::vector<pid_t> listedChildren(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/children");
    std::string line;
    std::getline(f, line);
    appendPids(line, out);
  }
  ::closedir(d);
  return out;
}

// Every process's parent, from /proc/N/stat: exact, and works without the children files.
std::multimap<pid_t, pid_t> scanParents() {
  std::multimap<pid_t, pid_t> parents;  // parent -> child
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return parents;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    // "PID (COMM) STATE PPID ...": the command may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    parents.emplace(static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return parents;
}

// The descendants of this process, parents before their children.
std::vector<pid_t> descendants(bool scan) {
  std::multimap<pid_t, pid_t> parents;
  if (scan) parents = scanParents();
  auto children = [&](pid_t p) {
    if (!scan) return listedChildren(p);
    std::vector<pid_t> out;
    for (auto [it, end] = parents.equal_range(p); it != end; ++it) out.push_back(it->second);
    return out;
  };
  std::vector<pid_t> tree = children(::getpid());
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t c : children(tree[i])) {
      if (std::find(tree.begin(), tree.end(), c) == tree.end()) tree.push_back(c);
    }
  }
  return tree;
}

}  // namespace

int KillDescendants() {
  int killed = 0;
  bool scan = false;
  for (;;) {
    const std::vector<pid_t> tree = descendants(scan);
    for (pid_t p : tree) killed += ::kill(p, SIGKILL) == 0 ? 1 : 0;
    // Parents first: once a parent is reaped its children are ours, and already killed.
    for (pid_t p : tree) {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // No child at all is the only sure end: the listing can miss a process that forks meanwhile.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 && errno == ECHILD) return killed;
    // A child is left: the cheap listing did not show it, so scan all processes next. When even
    // that finds none (no /proc of this process's own namespace), there is nothing left to kill.
    if (tree.empty() && scan && info.si_pid == 0) return killed;
    scan = tree.empty();
  }
}

}  // namespace tavrel
