// <tavrel/agent.h>, the agent's client of the control socket, against real Unix socket servers in
// a temporary directory: replies, refusals, servers that are gone or silent, path limits, the
// status reporter's thread and what it must not disturb in the agent.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavrel/agent.h>

#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using tavrel::agent::Failure;
using tavrel::agent::Options;
using tavrel::agent::Result;
using tavrel::agent::StatusReporter;
using ::testing::ElementsAreArray;
using tavrel::ScopedEnv;
using tavrel::TempDir;
using tavrel::WaitUntil;

const char* failureName(Failure f) {
  switch (f) {
    case Failure::none: return "none";
    case Failure::no_socket: return "no_socket";
    case Failure::bad_path: return "bad_path";
    case Failure::connect: return "connect";
    case Failure::peer: return "peer";
    case Failure::io: return "io";
    case Failure::timeout: return "timeout";
    case Failure::no_reply: return "no_reply";
    case Failure::bad_reply: return "bad_reply";
  }
  return "?";
}

// A result's failure and its message agree: empty exactly on success.
void expectResult(const Result& r, Failure want) {
  EXPECT_STREQ(failureName(r.failure), failureName(want)) << r.message;
  EXPECT_EQ(r.ok(), want == Failure::none);
  EXPECT_EQ(static_cast<bool>(r), want == Failure::none);
  EXPECT_EQ(r.message.empty(), want == Failure::none) << r.message;
}

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// What the server does with each connection once it has read the line.
enum class Serve {
  ok,            // "ok\n", close
  reply,         // the given reply in one write, close
  reply_bytes,   // the given reply one byte per write, close
  close,         // close without a reply
  silent,        // keep the connection open, never reply
  ok_then_hold,  // "ok\n", keep the connection open
  no_accept,     // never accept: the connection waits in the backlog
};

// A control-socket stand-in on its own thread. Records each connection's bytes up to and
// including the first line feed (or end of input).
class Server {
 public:
  Server(std::string path, Serve how, std::string reply = "ok\n")
      : path_(std::move(path)), how_(how), reply_(std::move(reply)) {
    listen_ = listenAt(path_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    if (how_ != Serve::no_accept) thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t count() const { return lines().size(); }
  // Runs on the server's thread with the accepted connection once its line is read, before the
  // line is recorded and before the reply.
  std::function<void(int conn)> on_line;

 private:
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }

  void loop() {
    for (;;) {
      if (!waitReadable(listen_)) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char ch;
      while (got.empty() || got.back() != '\n') {
        if (!waitReadable(c)) {
          ::close(c);
          return;
        }
        if (::read(c, &ch, 1) != 1) break;
        got += ch;
      }
      if (on_line) on_line(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(got);
      }
      switch (how_) {
        case Serve::ok:
          (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
          break;
        case Serve::reply:
          (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          break;
        case Serve::reply_bytes:
          for (char b : reply_) {
            (void)!::send(c, &b, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(5ms);
          }
          break;
        case Serve::ok_then_hold:
          (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
          held_.push_back(c);
          continue;
        case Serve::silent:
          held_.push_back(c);
          continue;
        case Serve::close:
        case Serve::no_accept:
          break;
      }
      ::close(c);
    }
  }

  std::string path_;
  Serve how_;
  std::string reply_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

Options at(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  Options o;
  o.socket_path = path;
  o.timeout = timeout;
  return o;
}

// One exchange against each kind of server: what reached the server, and what the caller learns.
TEST(AgentClient, RepliesAndRefusals) {
  struct Case {
    const char* name;
    Serve serve;
    std::string reply;
    std::function<Result(const Options&)> call;
    std::chrono::milliseconds timeout;
    std::vector<std::string> seen;  // what the server read
    Failure want;
  };
  const auto commit = [](const Options& o) { return tavrel::agent::commit(o); };
  const auto status = [](const char* text) {
    return [text](const Options& o) { return tavrel::agent::status(text, o); };
  };
  // A client that waited for the close after "ok\n" would hit this time-out instead.
  const auto long_wait = std::chrono::milliseconds(60s);
  const auto short_wait = std::chrono::milliseconds(300);
  const std::vector<Case> cases = {
      {"commit accepted", Serve::ok, "", commit, 10s, {"commit\n"}, Failure::none},
      {"status without text", Serve::ok, "", status(""), 10s, {"status\n"}, Failure::none},
      {"status with text", Serve::ok, "", status("beats=3 queue=0"), 10s, {"status beats=3 queue=0\n"},
       Failure::none},
      {"status text with line breaks stays one line", Serve::ok, "", status("a\nb\r\nc\td"), 10s,
       {"status a b  c d\n"}, Failure::none},
      {"reply arriving a byte at a time", Serve::reply_bytes, "ok\n", commit, 10s, {"commit\n"}, Failure::none},
      {"reply then the connection stays open", Serve::ok_then_hold, "", commit, long_wait, {"commit\n"},
       Failure::none},
      {"closed without a reply", Serve::close, "", commit, 10s, {"commit\n"}, Failure::no_reply},
      {"refusal text", Serve::reply, "no\n", commit, 10s, {"commit\n"}, Failure::bad_reply},
      {"ok without its line feed, then closed", Serve::reply, "ok", commit, 10s, {"commit\n"}, Failure::bad_reply},
      {"okay is not ok", Serve::reply, "okay\n", status(""), 10s, {"status\n"}, Failure::bad_reply},
      {"endless reply without a line feed", Serve::reply, std::string(500, 'x'), commit, 10s, {"commit\n"},
       Failure::bad_reply},
      {"server that never replies", Serve::silent, "", commit, short_wait, {"commit\n"}, Failure::timeout},
      {"server that never accepts", Serve::no_accept, "", status(""), short_wait, {}, Failure::timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string sock = dir.path() + "/supervisor.sock";
    Server server(sock, c.serve, c.reply);
    Result r = c.call(at(sock, c.timeout));
    expectResult(r, c.want);
    if (c.want != Failure::none) {
      EXPECT_THAT(r.message, ::testing::HasSubstr(sock));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.count() >= c.seen.size(); }));
    EXPECT_THAT(server.lines(), ElementsAreArray(c.seen));
  }
}

// No supervisor to talk to: each way fails at once with its own reason, never a hang.
TEST(AgentClient, NoSupervisor) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.sock";
  const std::string gone = dir.path() + "/gone.sock";
  ::close(listenAt(gone));  // the socket file stays, nobody listens
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "x";

  struct Case {
    const char* name;
    const char* env;  // TAVREL_SUPERVISOR_SOCK, nullptr for unset
    Failure want;
    int err;
  };
  const std::vector<Case> cases = {
      {"variable unset", nullptr, Failure::no_socket, 0},
      {"variable empty", "", Failure::no_socket, 0},
      {"no socket file (between runs)", missing.c_str(), Failure::connect, ENOENT},
      {"socket file left by a supervisor that is gone", gone.c_str(), Failure::connect, ECONNREFUSED},
      {"path names a plain file", plain.c_str(), Failure::connect, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TAVREL_SUPERVISOR_SOCK", c.env);
    for (const Result& r : {tavrel::agent::commit(), tavrel::agent::status("x")}) {
      expectResult(r, c.want);
      EXPECT_EQ(r.error, c.err) << r.message;
      if (c.want == Failure::no_socket) {
        EXPECT_THAT(r.message, ::testing::HasSubstr("TAVREL_SUPERVISOR_SOCK"));
      }
    }
  }
}

// A socket address holds 107 bytes of path. A longer path is refused as it is, never cut down to
// a prefix that might name another socket.
TEST(AgentClient, SocketPathLength) {
  TempDir dir;
  const size_t max = sizeof(sockaddr_un{}.sun_path) - 1;
  ASSERT_LT(dir.path().size() + 2, max);
  const std::string longest = dir.path() + "/" + std::string(max - dir.path().size() - 1, 's');
  ASSERT_EQ(longest.size(), max);
  Server server(longest, Serve::ok);

  struct Case {
    const char* name;
    std::string path;
    Failure want;
  };
  const std::vector<Case> cases = {
      {"longest that fits", longest, Failure::none},
      {"one byte longer, whose first 107 bytes name a live socket", longest + "x", Failure::bad_path},
      {"far too long", longest + std::string(300, 'y'), Failure::bad_path},
      {"NUL byte inside", longest.substr(0, 20) + std::string(1, '\0') + "z", Failure::bad_path},
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool has_nul = c.path.find('\0') != std::string::npos;
    if (!has_nul) {  // an environment variable cannot hold a NUL byte
      ScopedEnv env("TAVREL_SUPERVISOR_SOCK", c.path.c_str());
      expectResult(tavrel::agent::commit(), c.want);
      if (c.want == Failure::none) ++accepted;
    }
    expectResult(tavrel::agent::status("", at(c.path)), c.want);
    if (c.want == Failure::none) ++accepted;
  }
  ASSERT_TRUE(WaitUntil([&] { return server.count() >= accepted; }));
  EXPECT_EQ(server.count(), accepted) << "a refused path reached the socket";
}

// The status line is always exactly one line of bounded length, whatever text the agent passes.
TEST(AgentClient, StatusLine) {
  const std::string max(tavrel::agent::kMaxStatusDetail, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no text", "", "status\n"},
      {"text", "beats=4", "status beats=4\n"},
      {"control characters become spaces", std::string("a\nb\rc\0d\x7f", 8), "status a b c d \n"},
      {"longest text kept whole", max, "status " + max + "\n"},
      {"longer text cut", max + "bbb", "status " + max + "\n"},
      {"cut before a character that does not fit",
       std::string(tavrel::agent::kMaxStatusDetail - 1, 'a') + "\xc3\xa9", "status " +
           std::string(tavrel::agent::kMaxStatusDetail - 1, 'a') + "\n"},
      {"UTF-8 that fits is kept", "h\xc3\xa9llo", "status h\xc3\xa9llo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrel::agent::statusLine(c.text), c.line);
  }
}

// The open descriptors, without the one that lists them.
std::set<int> openFds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// Descriptors opened by the client while an exchange is in flight: each must be close-on-exec,
// or a child the agent starts at that moment would keep the connection (and the supervisor's
// reply) from closing.
TEST(AgentClient, DescriptorsAreCloseOnExec) {
  TempDir dir;
  const std::string sock = dir.path() + "/supervisor.sock";
  Server server(sock, Serve::ok);
  const std::set<int> before = openFds();
  std::vector<std::string> leaked;
  std::vector<size_t> found;  // the client's new descriptors, per connection
  server.on_line = [&](int conn) {
    size_t n = 0;
    for (int fd : openFds()) {
      if (before.count(fd) != 0 || fd == conn) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      ASSERT_GE(flags, 0) << fd;
      ++n;
      if ((flags & FD_CLOEXEC) == 0) leaked.push_back(std::to_string(fd));
    }
    found.push_back(n);
  };
  expectResult(tavrel::agent::commit(at(sock)), Failure::none);

  // The reporter's own descriptors as well: its socket and its stop pipe.
  StatusReporter reporter;
  StatusReporter::Settings s;
  s.options = at(sock);
  s.period = 1h;
  ASSERT_TRUE(reporter.start(s));
  ASSERT_TRUE(WaitUntil([&] { return server.count() == 2; }));
  reporter.stop();
  EXPECT_THAT(found, ElementsAreArray<size_t>({1, 3}));
  EXPECT_THAT(leaked, ::testing::IsEmpty());
}

// A server whose socket belongs to another user is not believed and hears nothing.
TEST(AgentClient, ForeignServerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string sock = dir.path() + "/supervisor.sock";
  int ready[2], heard[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound as root, listening as nobody: the listener's credentials are taken at listen().
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    ::chmod(sock.c_str(), 0777);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(4);
    if (::listen(fd, 4) != 0) _exit(5);
    (void)!::write(ready[1], "r", 1);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = c < 0 ? 0 : ::read(c, buf, sizeof buf);
    if (c >= 0) (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
    (void)!::write(heard[1], buf, n > 0 ? static_cast<size_t>(n) : 0);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's server did not start";

  Result res = tavrel::agent::commit(at(sock));
  expectResult(res, Failure::peer);
  EXPECT_EQ(res.error, EPERM);
  EXPECT_THAT(res.message, ::testing::HasSubstr("uid 65534"));
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(heard[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "") << "the commit reached a foreign socket";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(heard[0]);
}

// The reporter: first report at once, then one per period, the text asked for anew each time.
TEST(StatusReporter, ReportsAtStartThenEachPeriod) {
  TempDir dir;
  const std::string sock = dir.path() + "/supervisor.sock";
  Server server(sock, Serve::ok);
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<bool> outcomes;
  StatusReporter reporter;
  StatusReporter::Settings s;
  s.options = at(sock);
  s.period = 20ms;
  s.detail = [&] { return "n=" + std::to_string(++asked); };
  s.on_result = [&](const Result& r) {
    std::lock_guard<std::mutex> lock(mu);
    outcomes.push_back(r.ok());
  };
  ASSERT_TRUE(reporter.start(s));
  EXPECT_TRUE(reporter.running());
  ASSERT_TRUE(WaitUntil([&] { return reporter.reported() >= 4; }));
  reporter.stop();
  EXPECT_FALSE(reporter.running());

  // Every report started reached the server (the last may still be on its way), and after
  // stop() nothing more is started.
  const int started = asked.load();
  ASSERT_TRUE(WaitUntil([&] { return server.count() == static_cast<size_t>(started); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asked.load(), started);
  const std::vector<std::string> lines = server.lines();
  ASSERT_GE(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "status n=" + std::to_string(i + 1) + "\n");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(reporter.reported()));
  EXPECT_THAT(outcomes, ::testing::Each(true));
  EXPECT_TRUE(reporter.last().ok());
}

// With a period of an hour, the first report must still come at once; and stop() must not wait
// for the period, nor for an exchange stuck on a silent supervisor with an hour's time-out. A
// wrong implementation hangs here until the test's own time limit.
TEST(StatusReporter, StopIsPromptAndFirstReportImmediate) {
  struct Case {
    const char* name;
    Serve serve;
    uint64_t reported;
  };
  const std::vector<Case> cases = {
      {"waiting for the next period", Serve::ok, 1},
      {"exchange in flight with a silent supervisor", Serve::silent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string sock = dir.path() + "/supervisor.sock";
    Server server(sock, c.serve);
    int results = 0;
    StatusReporter reporter;
    StatusReporter::Settings s;
    s.options = at(sock, 1h);
    s.period = 1h;
    s.on_result = [&](const Result&) { ++results; };
    ASSERT_TRUE(reporter.start(s));
    ASSERT_TRUE(WaitUntil([&] { return server.count() == 1 && reporter.reported() == c.reported; }));
    reporter.stop();
    EXPECT_EQ(reporter.reported(), c.reported);
    EXPECT_EQ(results, static_cast<int>(c.reported)) << "an abandoned exchange is not a result";
    EXPECT_EQ(server.count(), 1u);
  }
}

// Without a supervisor the reporter either does not start (no socket named) or keeps trying and
// says why each time; a second start while running is refused.
TEST(StatusReporter, FailuresAreReportedNotFatal) {
  TempDir dir;
  {
    ScopedEnv env("TAVREL_SUPERVISOR_SOCK", nullptr);
    StatusReporter reporter;
    Result r = reporter.start({});
    expectResult(r, Failure::no_socket);
    EXPECT_FALSE(reporter.running());
  }
  const std::string missing = dir.path() + "/missing.sock";
  ScopedEnv env("TAVREL_SUPERVISOR_SOCK", missing.c_str());
  std::mutex mu;
  std::vector<Result> got;
  StatusReporter reporter;
  StatusReporter::Settings s;
  s.period = 5ms;
  s.on_result = [&](const Result& r) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(r);
  };
  ASSERT_TRUE(reporter.start(s));
  EXPECT_FALSE(reporter.start(s)) << "second start while running";
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() >= 3;
  }));
  reporter.stop();
  std::lock_guard<std::mutex> lock(mu);
  for (const Result& r : got) {
    expectResult(r, Failure::connect);
    EXPECT_EQ(r.error, ENOENT);
  }
  EXPECT_EQ(reporter.reported(), 0u);
  EXPECT_EQ(reporter.last().failure, Failure::connect);

  // Stopped, it can be started again, here on a live socket.
  const std::string sock = dir.path() + "/supervisor.sock";
  Server server(sock, Serve::ok);
  s.options.socket_path = sock;
  s.on_result = nullptr;
  ASSERT_TRUE(reporter.start(s));
  EXPECT_TRUE(WaitUntil([&] { return reporter.reported() >= 1; }));
}

// Callbacks that throw, or that stop the reporter from its own thread, neither end the process
// nor deadlock.
TEST(StatusReporter, CallbacksThatThrowOrStop) {
  TempDir dir;
  const std::string sock = dir.path() + "/supervisor.sock";
  Server server(sock, Serve::ok);
  {
    StatusReporter reporter;
    StatusReporter::Settings s;
    s.options = at(sock);
    s.period = 5ms;
    s.detail = []() -> std::string { throw std::runtime_error("detail"); };
    s.on_result = [](const Result&) { throw std::runtime_error("result"); };
    ASSERT_TRUE(reporter.start(s));
    ASSERT_TRUE(WaitUntil([&] { return reporter.reported() >= 2; }));
    reporter.stop();
    EXPECT_EQ(server.lines().front(), "status\n") << "a throwing text callback sends no text";
  }
  // A fresh server: the first reporter may have left a line in flight when it stopped.
  const std::string sock2 = dir.path() + "/supervisor2.sock";
  Server server2(sock2, Serve::ok);
  StatusReporter reporter;
  StatusReporter::Settings s;
  s.options = at(sock2);
  s.period = 5ms;
  // The callback outlasts the period: the stop must still win over the report now due.
  s.on_result = [&](const Result&) {
    reporter.stop();
    std::this_thread::sleep_for(20ms);
  };
  ASSERT_TRUE(reporter.start(s));
  ASSERT_TRUE(WaitUntil([&] { return reporter.reported() == 1; }));
  reporter.stop();  // joins the thread that stopped itself
  EXPECT_FALSE(reporter.running());
  EXPECT_EQ(server2.count(), 1u);
}

uint64_t sigBlkOf(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk in " << status_path;
  return 0;
}

// The reporter's thread must never be the one a process-directed signal lands on (the agent's
// SIGTERM handling would then miss it), and starting it must leave the caller's mask as it was.
TEST(StatusReporter, ThreadBlocksSignalsCallerUnchanged) {
  TempDir dir;
  const std::string sock = dir.path() + "/supervisor.sock";
  Server server(sock, Serve::ok);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  std::atomic<pid_t> tid{0};
  StatusReporter reporter;
  StatusReporter::Settings s;
  s.options = at(sock);
  s.period = 1h;
  s.detail = [&] {
    tid = ::gettid();
    return std::string();
  };
  ASSERT_TRUE(reporter.start(s));
  ASSERT_TRUE(WaitUntil([&] { return reporter.reported() == 1; }));

  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
    const uint64_t blocked = sigBlkOf("/proc/self/task/" + std::to_string(tid.load()) + "/status");
    EXPECT_NE(blocked & (uint64_t{1} << (sig - 1)), 0u) << "reporter thread does not block it";
  }
  reporter.stop();
}

}  // namespace
