// The least a restart loop has to do per run, for comparison with tavrel-supervisor's run loop:
// start ROOT/current/tavrel-agent, wait for it, and replace ROOT/state.json atomically (temporary
// file, write, fsync, close, rename, directory fsync). Like the supervisor with an agent that never
// commits, every third run swaps ROOT/current to the other slot (symlink, rename, directory fsync)
// and appends an empty entry to bad_versions, so the file grows at the same rate.
//
// It reads nothing back, takes no lock, opens no control socket and starts no thread: what the
// supervisor spends above this is its own overhead.
//
// With "commit" every run counts as a confirmed one, as with an agent that commits: the loop only
// writes boot_count 0 after each run and never swaps.
//
// Usage: restart_baseline ROOT [commit]. Runs until SIGTERM or SIGINT, then prints "runs=N".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t stop = 0;

void onSignal(int) { stop = 1; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "restart_baseline: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open " + dir);
  if (::fsync(fd) != 0) die("fsync " + dir);
  ::close(fd);
}

void writeAtomic(const std::string& dir, const std::string& path, const std::string& data,
                 std::mt19937& rng) {
  std::string tmp;
  int fd = -1;
  do {
    tmp = dir + "/.state.json." + std::to_string(rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) die("open " + tmp);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write " + tmp);
  if (::fsync(fd) != 0) die("fsync " + tmp);
  if (::close(fd) != 0) die("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + tmp);
  syncDir(dir);
}

void swapCurrent(const std::string& root, const std::string& slot) {
  const std::string tmp = root + "/current.tmp";
  ::unlink(tmp.c_str());
  if (::symlink(("slots/" + slot).c_str(), tmp.c_str()) != 0) die("symlink " + tmp);
  if (::rename(tmp.c_str(), (root + "/current").c_str()) != 0) die("rename " + tmp);
  syncDir(root);
}

void runAgent(const std::string& agent) {
  char* argv[] = {const_cast<char*>(agent.c_str()), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, agent.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    errno = rc;
    die("spawn " + agent);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "commit") == 0)) {
    std::fprintf(stderr, "usage: restart_baseline ROOT [commit]\n");
    return 2;
  }
  const std::string root = argv[1];
  const bool commits = argc == 3;
  const std::string agent = root + "/current/tavrel-agent";
  const std::string state = root + "/state.json";

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::mt19937 rng{std::random_device{}()};
  // A slot name is one letter; a std::string assigned from literals here trips GCC 12's false
  // -Wrestrict at -O3.
  char slot = 'a';
  std::string bad = "null";  // the bad_versions member as written
  long long boot_count = 0;
  long long runs = 0;
  while (!stop) {
    runAgent(agent);
    ++runs;
    if (!commits && ++boot_count >= 3) {
      slot = slot == 'a' ? 'b' : 'a';
      swapCurrent(root, std::string(1, slot));
      bad = bad == "null" ? "[\"\"]" : bad.substr(0, bad.size() - 1) + ",\"\"]";
      boot_count = 0;
    }
    writeAtomic(root, state,
                "{\"active_slot\":\"" + std::string(1, slot) + "\",\"boot_count\":" + std::to_string(boot_count) +
                    ",\"bad_versions\":" + bad + ",\"staged_version\":\"\"}",
                rng);
  }
  std::printf("runs=%lld\n", runs);
  return 0;
}
