// tavrel-example-agent: a device agent that does a small piece of real work and keeps the
// supervisor's contract with <tavrel/agent.h>.
//
// Work: a heartbeat every beat (1 s). Each beat counts up and, when TAVREL_EXAMPLE_DIR names a
// directory, replaces DIR/heartbeat with the count and reads it back.
// Health check: three good beats in a row. Then it commits, retrying on each beat until the
// supervisor has taken the commit.
// Liveness: a status report at start and every 20 s, carrying the beat count.
// Failure: ten failed beats in a row end the agent with status 1, so the supervisor restarts it
// and, while the build has not committed, counts a failed boot.
// SIGTERM or SIGINT: stop reporting, exit 0.
//
// Environment: TAVREL_SUPERVISOR_SOCK (from the supervisor), TAVREL_EXAMPLE_DIR (optional),
// TAVREL_EXAMPLE_BEAT_MS (optional, 10 to 60000, default 1000).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <tavrel/agent.h>

namespace {

constexpr const char* kName = "tavrel-example-agent";
constexpr int kHealthyBeats = 3;
constexpr int kMaxFailedBeats = 10;

// One whole line per write, so lines from both threads never mix in the journal.
void logLine(const std::string& text) {
  const std::string line = std::string(kName) + ": " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string errnoText(int err) { return tavrel::agent::detail::errnoText(err); }

// Writes `data` to `path` through a temporary name and a rename, so a reader sees the old or the
// new count, never a torn one. No fsync: the count is per run and rewritten every second.
bool replaceFile(const std::string& path, const std::string& data, std::string* err) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *err = "open " + tmp + ": " + errnoText(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = "write " + tmp + ": " + errnoText(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    *err = "close " + tmp + ": " + errnoText(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "rename " + tmp + ": " + errnoText(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool readFile(const std::string& path, std::string* out, std::string* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *err = "open " + path + ": " + errnoText(errno);
    return false;
  }
  out->clear();
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = "read " + path + ": " + errnoText(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The work and its health, shared with the status reporter's thread.
class Heartbeat {
 public:
  explicit Heartbeat(std::string dir) : dir_(std::move(dir)) {}

  // One beat; returns whether it worked, and logs only changes between working and failing.
  bool beat() {
    std::string err;
    const uint64_t next = count() + 1;
    bool good = true;
    if (!dir_.empty()) {
      const std::string path = dir_ + "/heartbeat";
      const std::string text = std::to_string(next) + "\n";
      std::string back;
      if (!replaceFile(path, text, &err) || !readFile(path, &back, &err)) {
        good = false;
      } else if (back != text) {
        good = false;
        err = path + " reads back other than written";
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (good) {
      beats_ = next;
      if (failedInRow_ > 0) logLine("heartbeat works again after " + std::to_string(failedInRow_) + " failed beats");
      failedInRow_ = 0;
      ++goodInRow_;
    } else {
      if (err != lastError_) logLine("heartbeat failed: " + err);
      ++failedInRow_;
      goodInRow_ = 0;
    }
    lastError_ = good ? std::string() : err;
    return good;
  }

  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return beats_;
  }
  int goodInRow() const {
    std::lock_guard<std::mutex> lock(mu_);
    return goodInRow_;
  }
  int failedInRow() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failedInRow_;
  }
  // The status text: the count, and the current fault if any.
  std::string summary() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s = "beats=" + std::to_string(beats_);
    if (!lastError_.empty()) s += " failing=" + std::to_string(failedInRow_) + " error=" + lastError_;
    return s;
  }

 private:
  const std::string dir_;
  mutable std::mutex mu_;
  uint64_t beats_ = 0;
  int goodInRow_ = 0;
  int failedInRow_ = 0;
  std::string lastError_;
};

int usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: %s\n"
               "A device agent for the tavrel supervisor: a heartbeat every beat, commit after three good\n"
               "beats, status every 20 s, exit 0 on SIGTERM or SIGINT.\n"
               "Environment: TAVREL_SUPERVISOR_SOCK, TAVREL_EXAMPLE_DIR (heartbeat file directory),\n"
               "TAVREL_EXAMPLE_BEAT_MS (10 to 60000, default 1000).\n",
               kName);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    return (argc == 2 && (arg == "--help" || arg == "-h")) ? usage(stdout, 0) : usage(stderr, 2);
  }

  long beat_ms = 1000;
  if (const char* v = std::getenv("TAVREL_EXAMPLE_BEAT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    beat_ms = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || beat_ms < 10 || beat_ms > 60000) {
      logLine(std::string("TAVREL_EXAMPLE_BEAT_MS must be a whole number from 10 to 60000, not \"") + v + "\"");
      return 2;
    }
  }
  const char* dir_env = std::getenv("TAVREL_EXAMPLE_DIR");
  const std::string dir = dir_env == nullptr ? "" : dir_env;

  // SIGTERM and SIGINT are taken synchronously by the main loop; blocked before any thread starts
  // so that no other thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Heartbeat heart(dir);
  logLine("started, pid " + std::to_string(::getpid()) + ", a beat every " + std::to_string(beat_ms) + " ms, " +
          (dir.empty() ? std::string("no heartbeat file (TAVREL_EXAMPLE_DIR unset)") : "heartbeat file " + dir + "/heartbeat"));

  // Status: logs the first success and then only changes, not every report.
  tavrel::agent::StatusReporter reporter;
  tavrel::agent::StatusReporter::Settings settings;
  settings.detail = [&heart] { return heart.summary(); };
  settings.on_result = [last = std::string("(none)")](const tavrel::agent::Result& r) mutable {
    const std::string now = r ? "" : r.message;
    if (now == last) return;
    logLine(r ? "status reported" : "status report failed: " + r.message);
    last = now;
  };
  bool supervised = true;
  if (tavrel::agent::Result r = reporter.start(settings); !r) {
    supervised = r.failure != tavrel::agent::Failure::no_socket;
    logLine(supervised ? "status reporter: " + r.message : r.message + "; running without commit or status");
  }

  bool committed = false;
  std::string last_commit_error;
  const auto period = std::chrono::milliseconds(beat_ms);
  auto next = std::chrono::steady_clock::now();
  int exit_code = 0;
  for (;;) {
    const auto left = next - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const int sig = ::sigtimedwait(&stop_signals, nullptr, &ts);
      if (sig == SIGTERM || sig == SIGINT) {
        logLine(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + " after " +
                std::to_string(heart.count()) + " beats");
        break;
      }
      if (sig < 0 && errno == EINTR) continue;  // wait again for what is left
    }
    next += period;

    heart.beat();
    if (heart.failedInRow() >= kMaxFailedBeats) {
      logLine(std::to_string(kMaxFailedBeats) + " failed beats in a row; exiting" +
              (committed ? "" : " without a commit"));
      exit_code = 1;
      break;
    }
    if (supervised && !committed && heart.goodInRow() >= kHealthyBeats) {
      if (tavrel::agent::Result r = tavrel::agent::commit(); r) {
        committed = true;
        logLine("health check passed (" + std::to_string(kHealthyBeats) + " good beats); committed");
      } else if (r.failure == tavrel::agent::Failure::no_socket) {
        supervised = false;
      } else if (r.message != last_commit_error) {
        logLine("commit failed, retrying on each beat: " + r.message);
        last_commit_error = r.message;
      }
    }
  }
  reporter.stop();
  return exit_code;
}
