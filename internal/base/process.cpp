#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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

namespace {

Error describeExit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return Errorf("signal: {}", AsciiLower(strsignal(WTERMSIG(status))));
  }
  return Errorf("wait status {}", status);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void killChild(pid_t pid, int pidfd) {
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
  ::kill(pid, SIGKILL);
}

// Waits for the child; kills it when the context is cancelled first. A failed wait (the child was
// reaped elsewhere, say) is an error: its exit status is unknown, so it is never reported as 0.
Result<int> waitChild(const Context& ctx, pid_t pid) {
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
    if (pidfd >= 0) {
      // With a pidfd the wait is exact; without one, poll the exit every 20 ms.
      if (n == 0) {
        ::poll(&fds[1], 1, -1);
      } else {
        ::poll(fds, 2, -1);
      }
    } else {
      ::poll(fds, n, 20);
    }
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

Error RunProcess(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                 const std::function<void(pid_t)>& started) {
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
  auto status = waitChild(ctx, pid);
  if (!status) return status.error();
  return describeExit(*status);
}

}  // namespace tavrel
