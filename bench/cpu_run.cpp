// Runs a command for a fixed time, stops it with SIGTERM and reports the time it used.
//
// Usage: cpu_run SECONDS COMMAND [ARG...]
// Prints one line on standard output after the command's own output:
//   wall=S user=S sys=S self=S children=S syscw=N wchar=N write_bytes=N
// user and sys cover the command and every descendant it waited for (wait4's usage of a reaped
// process includes its reaped children); self and children split user+sys between the command's own
// threads and its reaped children, read from /proc just before the SIGTERM (10 ms resolution), so
// they miss the last moments of the run. syscw (write system calls), wchar (bytes passed to them)
// and write_bytes (bytes the command caused to be sent to a block device, counted as page cache is
// dirtied) come from /proc/PID/io at the same moment and cover the command and its reaped children.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// utime+stime and cutime+cstime of PID, in seconds.
bool procTimes(pid_t pid, double& self, double& children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long t[4] = {};
  for (int i = 3; i <= 17; ++i) {
    if (!(rest >> field)) return false;
    if (i >= 14) t[i - 14] = std::atoll(field.c_str());
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  self = static_cast<double>(t[0] + t[1]) / hz;
  children = static_cast<double>(t[2] + t[3]) / hz;
  return true;
}

// The syscw, wchar and write_bytes fields of /proc/PID/io; -1 where unreadable.
void procIo(pid_t pid, long long& syscw, long long& wchar, long long& write_bytes) {
  syscw = wchar = write_bytes = -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const long long value = std::atoll(line.c_str() + colon + 1);
    if (key == "syscw") syscw = value;
    if (key == "wchar") wchar = value;
    if (key == "write_bytes") write_bytes = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cpu_run SECONDS COMMAND [ARG...]\n");
    return 2;
  }
  const double secs = std::atof(argv[1]);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("cpu_run: fork");
    return 1;
  }
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "cpu_run: exec %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  double self = 0, children = 0;
  if (!procTimes(pid, self, children)) std::fprintf(stderr, "cpu_run: cannot read /proc/%d/stat\n", pid);
  long long syscw = -1, wchar = -1, write_bytes = -1;
  procIo(pid, syscw, wchar, write_bytes);
  ::kill(pid, SIGTERM);
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("cpu_run: wait4");
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cpu_run: %s ended with wait status %d\n", argv[2], status);
    return 1;
  }
  std::printf("wall=%.3f user=%.3f sys=%.3f self=%.2f children=%.2f syscw=%lld wchar=%lld write_bytes=%lld\n", wall,
              seconds(ru.ru_utime), seconds(ru.ru_stime), self, children, syscw, wchar, write_bytes);
  return 0;
}
