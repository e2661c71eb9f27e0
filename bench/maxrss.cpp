// Runs a command to its end and reports its peak memory.
//
// Usage: maxrss COMMAND [ARG...]
// SIGTERM and SIGINT are passed on to the command. After the command's own output, prints one line
// on standard output:
//   maxrss_kb=N exit=E wall=S user=S sys=S
// maxrss_kb is the largest resident set of the command and of every descendant it waited for (the
// kernel's ru_maxrss); E is the exit status, or "sig:N" when a signal ended it. The command failing
// is reported, not an error of this program.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t child = 0;

void forward(int sig) {
  if (child > 0) ::kill(child, sig);
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: maxrss COMMAND [ARG...]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // Held back until the child's pid is known, so a signal that comes at once is not lost.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  ::sigprocmask(SIG_BLOCK, &term, &old);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("maxrss: fork");
    return 1;
  }
  if (pid == 0) {
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "maxrss: exec %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  child = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("maxrss: wait4");
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string exit_text =
      WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "sig:" + std::to_string(WTERMSIG(status));
  std::printf("maxrss_kb=%ld exit=%s wall=%.3f user=%.3f sys=%.3f\n", ru.ru_maxrss, exit_text.c_str(), wall,
              seconds(ru.ru_utime), seconds(ru.ru_stime));
  return 0;
}
