// System-test harness: the real programs, as root, in a private mount namespace.
//
// Each test process enters its own mount namespace (main.cpp) with fresh tmpfs over /opt/tavrel,
// /run/tavrel, /etc/tavrel, /var/lib/tavrel and /run/tavrel-test (scratch: notify sockets, marks, devices).
// A Device lays out an install root; a SupervisorProcess runs tavrel-supervisor against it with
// its standard output and error captured. Waits poll a condition until a generous timeout: the
// machine is shared, so no assertion depends on how long something took.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace tavrel::systest {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kRoot = "/opt/tavrel";
inline constexpr const char* kSock = "/run/tavrel/supervisor.sock";
// A Device has no identity file, so the supervisor starts without its update checker and says so
// first; without a configuration that names the update service it says that instead.
inline constexpr const char* kNoIdentity =
    "supervisor: update checker disabled: device_id: open /var/lib/tavrel/device_id: No such file or directory";
inline constexpr const char* kNoUpdateService =
    "supervisor: update checker disabled: api_base not set in /etc/tavrel/agent.yaml";

// Enters a private mount namespace and mounts the tmpfs file systems. Returns why the system tests
// cannot run here, or "" on success. Call before any thread exists.
std::string EnterPrivateNamespace();
// Empties the tmpfs mounts, for several tests in one process.
void ResetMounts();
// Why the system tests are skipped ("" when they run).
const std::string& SkipReason();
void SetSkipReason(std::string why);

void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
std::optional<std::string> ReadFile(const std::string& path);
// The ```sh blocks below the README heading `heading`, up to the next heading, for tests that
// run the README's commands as they are written.
std::string ReadmeBlocks(const std::string& readme, const std::string& heading);
// The lines of a file; none when it is missing.
std::vector<std::string> ReadLines(const std::string& path);
// Runs a shell command, returns its standard output and sets `status` to its wait status.
std::string RunCommand(const std::string& cmd, int* status = nullptr);
// A command's exit code (-1 when it did not exit) and what it wrote.
struct Ran {
  int code = -1;
  std::string out, err;
};
// Runs a shell command, keeping its standard error in a file under `scratch_dir`.
Ran RunCaptured(const std::string& cmd, const std::string& scratch_dir);

// An install root with two slots. The default device uses the fixed paths of this namespace.
// A device with a base directory keeps its tree under base (e.g. base + "/opt/tavrel") and its
// supervisor sees that tree at the fixed paths through bind mounts in a namespace of its own, so
// several supervisors can run at once.
class Device {
 public:
  Device();
  explicit Device(std::string base);

  const std::string& base() const { return base_; }
  // A fixed path as the test sees it, e.g. path("/opt/tavrel/state.json").
  std::string path(std::string_view fixed) const { return base_ + std::string(fixed); }
  std::string sock() const { return path(kSock); }

  // slots/SLOT/tavrel-agent = a shell wrapper that execs the test agent with these steps.
  void InstallTestAgent(const std::string& slot, const std::vector<std::string>& steps) const;
  // slots/SLOT/tavrel-agent = a copy of the real tavrel-agent.
  void InstallRealAgent(const std::string& slot) const;
  void InstallScript(const std::string& slot, std::string_view body) const;
  void SetCurrent(const std::string& slot) const;
  void WriteState(std::string_view bytes) const;
  std::optional<std::string> State() const;
  // The content of the `current` link, "" when it is missing.
  std::string Current() const;

 private:
  std::string base_;
};

struct StartOptions {
  // The supervisor's whole environment; PATH is added when missing.
  std::vector<std::string> env = {};
  mode_t umask = 022;
  // Descriptors of the test process to leave open in the supervisor (as the same numbers).
  std::vector<int> inherit_fds = {};
};

// tavrel-supervisor as a child in its own process group (so its agents can be cleaned up), with
// standard input /dev/null and standard output and error on pipes read by a thread.
class SupervisorProcess {
 public:
  explicit SupervisorProcess(const Device& dev, StartOptions opts = {});
  ~SupervisorProcess();
  SupervisorProcess(const SupervisorProcess&) = delete;
  SupervisorProcess& operator=(const SupervisorProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Log messages so far: each standard-error line with its "YYYY/MM/DD HH:MM:SS " header removed.
  // A line without a well-formed header is kept whole behind "NO HEADER: ".
  std::vector<std::string> Messages() const;
  // Messages() without the leading kNoIdentity or kNoUpdateService line (kept when it is not exactly
  // the first line)
  // and without the lines that log the stop signals this test process sent.
  std::vector<std::string> RunMessages() const;
  int Count(std::string_view message) const;
  // Waits until `message` was logged at least `count` times.
  bool WaitForMessage(std::string_view message, int count = 1, std::chrono::milliseconds timeout = kWait);
  std::string Stderr() const;
  std::string Stdout() const;

  // Waits for the exit, then for the output pipes to close (every agent gone as well), and
  // returns the wait status; nullopt on timeout. A process of the supervisor's group still
  // holding the output after its exit is reported as a test failure.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kWait);

 private:
  void readLoop();
  void killGroup();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int out_fd_ = -1, err_fd_ = -1, stop_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
};

// Kills a process group at the k-th change of the entries of `dirs` (a temporary created, a
// rename landing, a name removed), as a power cut or the watchdog would at that step.
class KillAtEvent {
 public:
  KillAtEvent(pid_t group, int k, const std::vector<std::string>& dirs = {kRoot});
  ~KillAtEvent();
  KillAtEvent(const KillAtEvent&) = delete;
  KillAtEvent& operator=(const KillAtEvent&) = delete;
  bool fired() const { return fired_; }

 private:
  void loop();
  pid_t group_;
  int k_;
  int fd_ = -1;
  std::atomic<bool> stop_{false}, fired_{false};
  std::thread thread_;
};

// A Unix datagram socket standing in for the service manager's NOTIFY_SOCKET. An address that
// starts with '@' is bound in the abstract namespace.
class NotifyListener {
 public:
  explicit NotifyListener(std::string address);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& address() const { return address_; }
  std::string env() const { return "NOTIFY_SOCKET=" + address_; }
  // Every datagram received so far, byte for byte.
  std::vector<std::string> Datagrams();
  // Waits until at least `n` datagrams equal to `text` arrived.
  bool WaitFor(std::string_view text, int n = 1, std::chrono::milliseconds timeout = kWait);

 private:
  void drain(int timeout_ms);
  std::string address_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

// One client connection to a control socket.
class ControlConn {
 public:
  // Connects; check connected() / connect_errno().
  explicit ControlConn(const std::string& sock);
  ~ControlConn();
  ControlConn(const ControlConn&) = delete;
  ControlConn& operator=(const ControlConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connect_errno() const { return connect_errno_; }
  void Send(std::string_view data) const;
  void CloseWrite() const;
  // True when the peer has closed (end of input or reset) right now, without waiting.
  bool PeerClosedNow() const;
  // Reads until the peer closes; nullopt when it has not closed within `timeout`.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = kWait) const;

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
};

// Sends `request` on a new connection (then half-closes when `close_write`) and returns what came
// back before the supervisor closed the connection; nullopt when it did not close in time.
std::optional<std::string> Request(const std::string& sock, std::string_view request, bool close_write,
                                   std::chrono::milliseconds timeout = kWait);

// The fixture of every system test: skips when the namespace is unavailable and starts each test
// from empty mounts.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace tavrel::systest
