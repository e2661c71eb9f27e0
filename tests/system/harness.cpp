/*
 * Gives system tests a private set of directories and drives real programs in them.
 * EnterPrivateNamespace puts tmpfs mounts over the fixed paths, and SystemTest::SetUp then empties
 * them before a test, or skips it when a skip reason is set. A Device fills the slots and state,
 * and a SupervisorProcess runs the supervisor on it while a reader thread collects its output
 * under a mutex that the waiting methods share. The socket classes act as the supervisor's peers,
 * and KillAtEvent cuts a run short at a chosen file event. Most helpers record a gtest failure and
 * return, so a test goes on after one.
 */
#include "tests/system/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tavrel::systest {

namespace {

// The tmpfs mounts of a test process, with their modes; /run/tavrel-test is scratch space for the
// tests (not /tmp: the build tree may live there).
struct Mount {
  const char* dir;
  const char* options;
};
// The scratch directory is world-writable with the sticky bit, so processes running as other users
// can create files there too.
constexpr Mount kMounts[] = {
    {"/opt/tavrel", "mode=0755"},     {"/run/tavrel", "mode=0755"}, {"/etc/tavrel", "mode=0755"},
    {"/var/lib/tavrel", "mode=0755"}, {"/run/tavrel-test", "mode=1777"},
};
// What a device with a base directory binds over the fixed paths.
constexpr const char* kDeviceDirs[] = {"/opt/tavrel", "/run/tavrel", "/etc/tavrel", "/var/lib/tavrel"};

// A static inside a function is built on first use, so the reason can be set or read without
// regard to the order in which globals are initialised. Empty means the tests run.
std::string& skipReason() {
  static std::string why;
  return why;
}

// Reads errno, so it has to come right after the failed call, before anything else that may change
// it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The chmod gives the last directory its exact mode whatever the umask is. Parents created on the
// way keep the default mode.
void mkdirs(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// Inside single quotes the shell treats nothing as special but the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'. An empty string becomes '' and stays an argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Never negative, because poll takes a negative timeout as waiting forever. A remainder under one
// millisecond is cut to 0.
int64_t msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left;
}

}  // namespace

// Returns an empty string on success, else the reason it failed. The order matters: mounts made
// before the namespace is split off and set private could show up on the host.
std::string EnterPrivateNamespace() {
  if (::geteuid() != 0) return "they must run as root (private mount namespace, tmpfs, setuid)";
  if (::unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS)");
  // Nothing mounted here may leak back into the host's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("make / rprivate");
  for (const Mount& m : kMounts) {
    std::error_code ec;
    // The error is ignored here because a missing directory makes the mount below fail, and that
    // is reported. Directories created here lie under the mounts and remain on the host.
    fs::create_directories(m.dir, ec);
    // There is no MS_NOEXEC, since the agents are started from /opt/tavrel.
    if (::mount("tmpfs", m.dir, "tmpfs", MS_NOSUID | MS_NODEV, m.options) != 0)
      return errnoText((std::string("mount tmpfs on ") + m.dir).c_str());
  }
  return "";
}

// Deletes whatever these directories hold, so it may run only after EnterPrivateNamespace has
// succeeded; without the mounts it would empty the host's own. The directories themselves stay,
// since a mount point cannot be removed.
void ResetMounts() {
  for (const Mount& m : kMounts) {
    for (const auto& entry : fs::directory_iterator(m.dir)) fs::remove_all(entry.path());
  }
}

const std::string& SkipReason() { return skipReason(); }
void SetSkipReason(std::string why) { skipReason() = std::move(why); }

// An empty skip reason must mean that the mounts are in place. GTEST_SKIP returns from this
// function only, so a derived SetUp has to check IsSkipped() before it goes on.
void SystemTest::SetUp() {
  if (!SkipReason().empty()) GTEST_SKIP() << "system tests skipped: " << SkipReason();
  ResetMounts();
}

// The inner scope closes the file before the mode is set and the function returns; a program still
// open for writing cannot be executed. Setting the mode by chmod makes it independent of the
// umask.
void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
  }
  ::chmod(path.c_str(), mode);
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A missing file and an empty one both give no lines. A final newline adds no empty line, and a
// last line without one still counts: "a\nb" and "a\nb\n" both give two.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  auto data = ReadFile(path);
  if (!data) return lines;
  std::istringstream in(*data);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Captures stdout only. *status gets the raw wait status, so exit code 1 arrives as 256; when
// popen fails it is left as it was and the test is marked failed.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd << ": " << std::strerror(errno);
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

// The redirection is added at the end of the command, so in `a && b` it catches only the stderr of
// b. scratch_dir must exist and need no quoting, and its stderr file is replaced on each call.
Ran RunCaptured(const std::string& cmd, const std::string& scratch_dir) {
  const std::string err_path = scratch_dir + "/stderr";
  int status = 0;
  Ran r;
  r.out = RunCommand(cmd + " 2>" + err_path, &status);
  // -1 stands for a shell that was killed by a signal, a value no exit code can take.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(err_path).value_or("");
  return r;
}

// ---- Device ----

Device::Device() : Device("") {}

Device::Device(std::string base) : base_(std::move(base)) {
  mkdirs(path("/opt/tavrel/slots/a"));
  mkdirs(path("/opt/tavrel/slots/b"));
  // With a base the four directories are ordinary ones under it and serve as sources for the
  // supervisor's bind mounts. Without one they are the tmpfs mounts, which already exist.
  if (!base_.empty()) {
    for (const char* d : kDeviceDirs) mkdirs(path(d));
  }
}

void Device::InstallScript(const std::string& slot, std::string_view body) const {
  WriteFile(path("/opt/tavrel/slots/" + slot + "/tavrel-agent"), body, 0755);
}

// Each step becomes one quoted argument, so steps may hold spaces or quotes. exec replaces the
// shell, so the test agent keeps the pid that the supervisor started and gets its signals
// directly.
void Device::InstallTestAgent(const std::string& slot, const std::vector<std::string>& steps) const {
  std::string script = "#!/bin/sh\nexec " + shellQuote(TAVREL_TEST_AGENT_BIN);
  for (const auto& s : steps) script.append(" ").append(shellQuote(s));
  InstallScript(slot, script + "\n");
}

void Device::InstallRealAgent(const std::string& slot) const {
  const std::string dst = path("/opt/tavrel/slots/" + slot + "/tavrel-agent");
  fs::copy_file(TAVREL_AGENT_BIN, dst, fs::copy_options::overwrite_existing);
  ::chmod(dst.c_str(), 0755);
}

void Device::SetCurrent(const std::string& slot) const {
  const std::string link = path("/opt/tavrel/current");
  ::unlink(link.c_str());
  // The target is relative, such as slots/a, so the link works both under a base directory and
  // where that directory is bound to /opt/tavrel. symlink does not replace an existing link, hence
  // the unlink before it.
  if (::symlink(("slots/" + slot).c_str(), link.c_str()) != 0) ADD_FAILURE() << errnoText("symlink current");
}

void Device::WriteState(std::string_view bytes) const { WriteFile(path("/opt/tavrel/state.json"), bytes); }

std::optional<std::string> Device::State() const { return ReadFile(path("/opt/tavrel/state.json")); }

// Gives the link's text, such as slots/a, without checking that the slot exists; an empty string
// means there is no link. readlink adds no terminating zero, so the length comes from n.
std::string Device::Current() const {
  char buf[256];
  ssize_t n = ::readlink(path("/opt/tavrel/current").c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// ---- SupervisorProcess ----

SupervisorProcess::SupervisorProcess(const Device& dev, StartOptions opts) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<std::string> env = std::move(opts.env);
  // This list is the supervisor's whole environment: nothing of the test's own is passed on. A
  // default PATH is added only if the caller gave none.
  bool has_path = false;
  for (const auto& e : env) has_path = has_path || e.starts_with("PATH=");
  if (!has_path) env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not be changed from here until the
  // child has called execve.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = TAVREL_SUPERVISOR_BIN;
  char* argv[] = {bin.data(), nullptr};
  // Filled only for a device with a base; the child then mounts these directories over the fixed
  // paths that the supervisor uses.
  std::vector<std::pair<std::string, std::string>> binds;
  if (!dev.base().empty()) {
    for (const char* d : kDeviceDirs) binds.emplace_back(dev.path(d), d);
  }

  int out[2], err[2];
  // Close-on-exec keeps the write ends out of other programs the test starts. One that held them
  // would keep the reader from ever seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errnoText("pipe2");
    return;
  }
  const mode_t mask = opts.umask;
  const std::vector<int> keep = opts.inherit_fds;

  pid_ = ::fork();
  if (pid_ == 0) {
    // A blocked signal mask and an ignored SIGPIPE would survive execve, so both are put back to
    // their defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    if (!binds.empty()) {
      // The binds are made in a namespace of the child's own, so several devices can run side by
      // side, each seeing its directories at the same fixed paths. Status 126 marks a failure here
      // and 127 a failed execve.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(126);
      for (const auto& [from, to] : binds) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
      }
    }
    ::umask(mask);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Only the standard descriptors (and those a test hands on) reach the supervisor.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // Has to follow the close_range call, which marks every descriptor from 3 up as close-on-exec
    // but leaves it open; this takes the mark off those to be handed on.
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << errnoText("fork");
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  ::setpgid(pid_, pid_);  // also here, so the group exists before any signal to it
  // Becomes readable when the supervisor exits, which lets WaitExit notice the exit without
  // reaping it.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  out_fd_ = out[0];
  err_fd_ = err[0];
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop reads the descriptors set above without taking the lock.
  reader_ = std::thread([this] { readLoop(); });
}

// Kills the whole group if the supervisor was not reaped yet, then wakes the reader through the
// eventfd. The join comes before the closes, so the loop never polls a descriptor that has been
// closed and perhaps reused.
SupervisorProcess::~SupervisorProcess() {
  if (pid_ > 0 && !reaped_) {
    killGroup();
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;
    reader_.join();
  }
  for (int fd : {pidfd_, out_fd_, err_fd_, stop_fd_})
    if (fd >= 0) ::close(fd);
}

void SupervisorProcess::readLoop() {
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips negative descriptors, so a stream that has ended drops out while the other is
    // still read; left in, it would report the hang-up again and again.
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) return;
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, so tests can look at the collected output while the loop waits for
      // more.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 1 ? out_open : err_open) = false;
      } else {
        (i == 1 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Set only when both pipes have ended, meaning that no process holds their write ends any more.
  // WaitExit relies on that.
  eof_ = true;
  cv_.notify_all();
}

void SupervisorProcess::killGroup() {
  // Only before the supervisor is reaped: until then its pid, and so its group id, cannot be reused.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

// Goes to the supervisor alone and not to its group, so what happens to the agents is the
// supervisor's doing.
void SupervisorProcess::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

namespace {

// Checks the shape and not the values: 9999/99/99 99:99:99 passes too. The shape is 20 characters
// long, the number that splitMessages cuts off.
bool hasLogHeader(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS "
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

// A last line without its newline is left out, as the rest of it may still be on the way.
// "2026/12/30 10:00:00 up\nabc\nha" gives "up" and "NO HEADER: abc".
std::vector<std::string> splitMessages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(text.data() + start, nl - start);
    out.push_back(hasLogHeader(line) ? std::string(line.substr(20)) : "NO HEADER: " + std::string(line));
  }
  return out;
}

int countIn(const std::vector<std::string>& messages, std::string_view message) {
  int n = 0;
  for (const auto& m : messages) n += m == message ? 1 : 0;
  return n;
}

}  // namespace

std::vector<std::string> SupervisorProcess::Messages() const {
  std::lock_guard lock(mu_);
  return splitMessages(err_);
}

// Leaves out what depends on the test setup: one of two known notices, if it comes first, and the
// lines about signals sent by this very process. Signals from other processes stay in.
std::vector<std::string> SupervisorProcess::RunMessages() const {
  auto messages = Messages();
  if (!messages.empty() && (messages.front() == kNoIdentity || messages.front() == kNoUpdateService))
    messages.erase(messages.begin());
  // The space at the end keeps pid 12 from matching a message about pid 123.
  const std::string from_us = " from pid " + std::to_string(::getpid()) + " ";
  std::erase_if(messages, [&](const std::string& m) {
    return m.starts_with("supervisor: SIGTERM" + from_us) || m.starts_with("supervisor: SIGINT" + from_us);
  });
  return messages;
}

int SupervisorProcess::Count(std::string_view message) const { return countIn(Messages(), message); }

bool SupervisorProcess::WaitForMessage(std::string_view message, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts messages since the start, so one that arrived before the call satisfies it at once. The
  // text is split here because Messages() would lock mu_ a second time.
  return cv_.wait_for(lock, timeout, [&] { return countIn(splitMessages(err_), message) >= count; });
}

std::string SupervisorProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string SupervisorProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

// Returns the raw wait status, or nullopt if the supervisor was never started or is still running
// at the timeout. The status is stored, so later calls return it at once.
std::optional<int> SupervisorProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  if (!reaped_) {
    for (;;) {
      pollfd p{pidfd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(msLeft(deadline)));
      if (rc > 0) break;
      if (rc == 0) return std::nullopt;
      if (errno != EINTR) return std::nullopt;
    }
    // The supervisor has exited but is not reaped yet. Its agents share the output pipes, so the
    // pipes close only when none of them is left.
    bool closed;
    {
      std::unique_lock lock(mu_);
      // Uses what is left of the same deadline. If output is still open by then, a process of the
      // group has survived; it is killed while the unreaped supervisor still keeps the group id
      // reserved.
      closed = cv_.wait_until(lock, deadline, [&] { return eof_; });
    }
    if (!closed) {
      ADD_FAILURE() << "a process of the supervisor's group outlived it, holding its output";
      killGroup();
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // From here on Signal and killGroup do nothing, since the pid may now belong to another
    // process.
    reaped_ = true;
    status_ = status;
    std::unique_lock lock(mu_);
    // After a forced kill the pipes close a moment later. Waiting for that lets the reader store
    // the last output, so Stderr() is complete when this returns.
    cv_.wait_for(lock, kWait, [&] { return eof_; });
  }
  return status_;
}

// ---- NotifyListener ----

NotifyListener::NotifyListener(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract name is exactly as long as this length says, so @abc counts 4 bytes with its first
  // turned into a zero. A path also counts its terminating zero, added below.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_.starts_with("@")) {
    addr.sun_path[0] = '\0';
  } else {
    ::unlink(address_.c_str());
    len += 1;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    ADD_FAILURE() << errnoText(("bind " + address_).c_str());
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits up to the timeout for a first datagram, then takes all that are queued. An empty datagram
// is kept as an empty string; only an error, normally an empty queue, ends the loop.
void NotifyListener::drain(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    got_.emplace_back(buf, static_cast<size_t>(n));
  }
}

// Returns everything received since the listener was created, not only what is new.
std::vector<std::string> NotifyListener::Datagrams() {
  drain(0);
  return got_;
}

// Compares whole datagrams, not parts of them. The queue is read before the clock is checked, so
// even a zero timeout sees what has already arrived.
bool NotifyListener::WaitFor(std::string_view text, int n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    drain(0);
    if (std::count(got_.begin(), got_.end(), text) >= n) return true;
    if (Clock::now() >= deadline) return false;
    drain(static_cast<int>(std::min<int64_t>(msLeft(deadline), 1000)));
  }
}

// ---- ControlConn ----

ControlConn::ControlConn(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept for the caller and not reported as a failure, so a test can expect a refused
    // connection. It is saved before close, which may change errno.
    connect_errno_ = errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ControlConn::~ControlConn() {
  if (fd_ >= 0) ::close(fd_);
}

void ControlConn::Send(std::string_view data) const {
  while (!data.empty()) {
    // The loop is needed because send may take only part of the data. MSG_NOSIGNAL turns a closed
    // peer into an error; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << errnoText("send");
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the sending side only: the peer sees the end of the request and its reply can still be
// read.
void ControlConn::CloseWrite() const { ::shutdown(fd_, SHUT_WR); }

bool ControlConn::PeerClosedNow() const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // Peeking leaves the data for ReadUntilClosed. Unread bytes therefore give false, even if the
  // peer closed right after sending them.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The timeout covers the whole exchange. When it runs out the result is nullopt and the bytes read
// so far are dropped; an empty string means the peer closed without sending any.
std::optional<std::string> ControlConn::ReadUntilClosed(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(msLeft(deadline)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A close with our bytes still unread shows as a reset after the data that did arrive.
    if (n == 0 || errno == ECONNRESET) return got;
    if (errno != EAGAIN && errno != EINTR) return got;
  }
}

std::optional<std::string> Request(const std::string& sock, std::string_view request, bool close_write,
                                   std::chrono::milliseconds timeout) {
  ControlConn c(sock);
  if (!c.connected()) {
    ADD_FAILURE() << "connect " << sock << ": " << std::strerror(c.connect_errno());
    return std::nullopt;
  }
  c.Send(request);
  if (close_write) c.CloseWrite();
  return c.ReadUntilClosed(timeout);
}

// k counts from 1 over all the directories together, so 1 kills at the first file created, moved
// in or deleted. The watches are in place before the thread starts, so events from then on are
// queued and not lost.
KillAtEvent::KillAtEvent(pid_t group, int k, const std::vector<std::string>& dirs) : group_(group), k_(k) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const auto& d : dirs) ::inotify_add_watch(fd_, d.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
  thread_ = std::thread([this] { loop(); });
}

KillAtEvent::~KillAtEvent() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void KillAtEvent::loop() {
  int seen = 0;
  while (!stop_ && !fired_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout lets the loop look at stop_ again, so the destructor's join does not hang
    // when no event comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      // Records vary in length: a fixed header followed by ev->len bytes of name. One read may
      // return several of them.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (++seen == k_ && !fired_) {
        ::kill(-group_, SIGKILL);
        fired_ = true;
      }
    }
  }
}

// Joins the sh blocks of one section into a script, or returns an empty string if the heading is
// not found. The next line starting with # ends the section, and a block that opens before it is
// taken whole.
std::string ReadmeBlocks(const std::string& readme, const std::string& heading) {
  std::string out;
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return out;
  const size_t end = readme.find("\n#", at + heading.size() + 2);
  for (;;) {
    const size_t open = readme.find("\n```sh\n", at);
    if (open == std::string::npos || open > end) return out;
    // Starts at the newline that ends the opening fence, so a block with nothing in it is closed
    // correctly.
    const size_t close = readme.find("\n```\n", open + 6);
    if (close == std::string::npos) return out;
    // The opening fence with its newlines is 7 characters long. A length of close - open - 6
    // includes the newline after the last command, so the next block starts on a line of its own.
    out += readme.substr(open + 7, close - open - 6);
    at = close + 4;
  }
}

}  // namespace tavrel::systest
