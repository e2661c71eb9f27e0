// A well-behaved agent build for measuring how soon a run loop starts the agent again.
//
// Appends "start NS" to the file named by TAVREL_BENCH_MARKS as the first thing it does, confirms its
// build with "commit" on TAVREL_SUPERVISOR_SOCK when that is set, stays TAVREL_BENCH_LINGER_MS
// milliseconds (default 20), appends "exit NS COMMITTED" and exits 0. NS is CLOCK_MONOTONIC in
// nanoseconds, so the gap between one run's "exit" and the next "start" is the restart latency: the
// process teardown, the loop's bookkeeping, the spawn and this program's exec. COMMITTED is 1 when the
// supervisor answered "ok", 0 otherwise (no socket set, or no reply).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One write with O_APPEND, so lines of overlapping runs never mix.
void mark(const char* path, const std::string& line) {
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

bool commit() {
  const char* path = std::getenv("TAVREL_SUPERVISOR_SOCK");
  if (path == nullptr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "commit\n", 7, MSG_NOSIGNAL) == 7) {
    char buf[16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply == "ok\n";
}

}  // namespace

int main() {
  const long long start = nowNs();
  const char* marks = std::getenv("TAVREL_BENCH_MARKS");
  mark(marks, "start " + std::to_string(start) + "\n");
  const bool committed = commit();
  const char* linger = std::getenv("TAVREL_BENCH_LINGER_MS");
  const long long ms = linger != nullptr ? std::atoll(linger) : 20;
  const long long until = start + ms * 1000000LL;
  timespec ts{static_cast<time_t>(until / 1000000000LL), static_cast<long>(until % 1000000000LL)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
  mark(marks, "exit " + std::to_string(nowNs()) + (committed ? " 1\n" : " 0\n"));
  return 0;
}
