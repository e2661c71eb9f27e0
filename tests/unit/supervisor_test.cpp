// The run loop: boot counting and revert, the control-socket protocol, connection bounds, the
// slot-state lock against a concurrent update, cancellation and the agent's environment.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervise/supervisor.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

template <typename F>
bool waitUntil(F cond, int timeout_ms = 10000) {
  for (int i = 0; i < timeout_ms; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// An install root in a temporary directory with scripted agents, and a supervisor on it whose log
// lines are collected.
class Device {
 public:
  Device() {
    sup.Root = dir.path() + "/root";
    sup.SockPath = dir.path() + "/run/supervisor.sock";
    sup.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the "YYYY/MM/DD HH:MM:SS " header and the line feed.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
    MkdirAll(sup.Root + "/slots/a", 0755).ok();
    MkdirAll(sup.Root + "/slots/b", 0755).ok();
    (void)SwapCurrent(sup.Root, "a");
  }

  // Makes slot's agent run the test agent with these steps.
  void agent(const std::string& slot, const std::string& steps) {
    const std::string path = sup.Root + "/slots/" + slot + "/tavrel-agent";
    std::ofstream(path) << "#!/bin/sh\nexec " TAVREL_TEST_AGENT_BIN " " << steps << "\n";
    ::chmod(path.c_str(), 0755);
  }
  void state(const std::string& bytes) { ASSERT_FALSE(WriteFileAtomic(sup.statePath(), bytes, ".t.*")); }
  std::string state() { return ReadFile(sup.statePath()).value_or("<missing>"); }
  std::string current() { return std::filesystem::read_symlink(sup.Root + "/current").string(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  TempDir dir;
  Supervisor sup;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Connects to the control socket, sends `text`, half-closes when asked, and returns the reply.
std::string request(const std::string& path, const std::string& text, bool half_close = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST(RunOnce, BootCountingAndRevert) {
  struct Case {
    const char* name;
    const char* agent;
    const char* before;
    const char* after;
    const char* current;
    bool reverted;
  } cases[] = {
      {"commit resets", "commit",
       R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})", "slots/a", false},
      {"first failure counts", "exit=0", R"({"active_slot":"a","boot_count":0,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})", "slots/a", false},
      {"third failure reverts", "exit=3", R"({"active_slot":"a","boot_count":2,"bad_versions":[],"staged_version":"2.0"})",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0"})", "slots/b", true},
      {"stored 7 reverts at once", "exit=0", R"({"active_slot":"b","boot_count":7,"bad_versions":["2.0"]})",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["2.0",""],"staged_version":""})", "slots/a", true},
      {"unknown slot reverts to a", "exit=0", R"({"active_slot":"x","boot_count":2})",
       R"({"active_slot":"a","boot_count":0,"bad_versions":[""],"staged_version":""})", "slots/a", true},
      {"commit without line feed is no commit", "send=commit",
       R"({"active_slot":"a","boot_count":0})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})", "slots/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.agent("a", c.agent);
    d.agent("b", c.agent);
    d.state(c.before);
    Context ctx;
    RunResult r = d.sup.RunOnce(ctx);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.committed, std::string(c.agent) == "commit");
    EXPECT_EQ(d.state(), c.after);
    EXPECT_EQ(d.current(), c.current);
    const auto lines = d.lines();
    auto reverts = std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("TAVREL_REVERT version="); });
    EXPECT_EQ(reverts, c.reverted ? 1 : 0);
  }
}

TEST(RunOnce, AgentFailuresAreLoggedAndCounted) {
  Device d;
  d.agent("a", "exit=7");
  d.state(R"({"active_slot":"a"})");
  Context ctx;
  EXPECT_FALSE(d.sup.RunOnce(ctx).err);
  EXPECT_TRUE(d.logged("supervisor: agent exited: exit status 7"));
  std::filesystem::remove(d.sup.Root + "/slots/a/tavrel-agent");
  EXPECT_FALSE(d.sup.RunOnce(ctx).err);
  EXPECT_TRUE(d.logged("supervisor: agent exited: start " + d.sup.Root +
                       "/current/tavrel-agent: No such file or directory"));
  EXPECT_EQ(d.state(), R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":""})");
  EXPECT_FALSE(d.sup.AgentAlive());
}

TEST(RunOnce, MissingStateStartsNoAgent) {
  Device d;
  d.agent("a", "mark=" + d.dir.path() + "/runs");
  Context ctx;
  RunResult r = d.sup.RunOnce(ctx);
  EXPECT_EQ(r.err.message(), "load state: open " + d.sup.statePath() + ": No such file or directory");
  EXPECT_TRUE(Is(r.err, kNotFound));
  EXPECT_FALSE(std::filesystem::exists(d.dir.path() + "/runs"));
}

TEST(Run, RetriesFailedLoadsUntilCancelled) {
  Device d;
  Context ctx;
  std::thread stopper([&] {
    waitUntil([&] { return !d.lines().empty(); });
    ctx.Cancel();
  });
  Error e = d.sup.Run(ctx);
  stopper.join();
  EXPECT_TRUE(Is(e, kCancelled));
  ASSERT_FALSE(d.lines().empty());
  EXPECT_EQ(d.lines()[0], "supervisor: run error: load state: open " + d.sup.statePath() +
                              ": No such file or directory");
}

// Cancellation kills the running agent with SIGKILL; the run is recorded like any other.
TEST(RunOnce, CancellationKillsAndRecords) {
  struct Case {
    const char* agent;
    const char* after;
  } cases[] = {
      {"", R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})"},
      {"commit", R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    Device d;
    const std::string started = d.dir.path() + "/started";
    d.agent("a", std::string(c.agent) + " mark=" + started + " hang");
    d.state(R"({"active_slot":"a","boot_count":1,"staged_version":"2.0"})");
    Context ctx;
    std::thread stopper([&] {
      waitUntil([&] { return std::filesystem::exists(started); });
      ctx.Cancel();
    });
    RunResult r = d.sup.RunOnce(ctx);
    stopper.join();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(d.logged("supervisor: agent exited: signal: killed"));
    EXPECT_EQ(d.state(), c.after);
  }
}

// A committing agent that keeps running leaves state.json alone until it exits.
TEST(RunOnce, CommitIsRecordedOnlyAtTheEnd) {
  Device d;
  d.agent("a", "commit sleep=300");
  const std::string before = R"({"active_slot":"a","boot_count":2,"staged_version":"2.0"})";
  d.state(before);
  Context ctx;
  std::atomic<bool> checked{false};
  std::thread watcher([&] {
    waitUntil([&] { return d.sup.AgentAlive(); });
    waitUntil([] { return false; }, 100);
    checked = d.state() == before && d.sup.AgentAlive();
  });
  RunResult r = d.sup.RunOnce(ctx);
  watcher.join();
  EXPECT_TRUE(checked.load());
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(d.state(), R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
}

// An update that switches slots during a run wins: the run's outcome is dropped, the applier's
// record and link stay.
TEST(RunOnce, ConcurrentSlotSwitchDropsTheRunOutcome) {
  Device d;
  d.agent("a", "hang");
  d.state(R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":""})");
  const std::string applied = R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"3.0"})";
  Context ctx;
  std::thread applier([&] {
    waitUntil([&] { return d.sup.AgentAlive(); });
    {
      auto lock = SlotStateLock::Acquire(d.sup.Root);
      ASSERT_TRUE(lock);
      ASSERT_FALSE(WriteFileAtomic(d.sup.statePath(), applied, ".state.json.*"));
      ASSERT_FALSE(SwapCurrent(d.sup.Root, "b"));
    }
    ctx.Cancel();  // the update then stops the supervisor
  });
  RunResult r = d.sup.RunOnce(ctx);
  applier.join();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(d.state(), applied);
  EXPECT_EQ(d.current(), "slots/b");
  EXPECT_TRUE(d.logged("supervisor: state.json changed during the run (active slot b), run outcome not recorded"));
  EXPECT_FALSE(d.logged("TAVREL_REVERT version="));
}

TEST(RunAgent, EnvironmentNamesOurSocket) {
  Device d;
  d.agent("a", "mark=" + d.dir.path() + "/env");
  ::setenv("TAVREL_SUPERVISOR_SOCK", "/elsewhere.sock", 1);
  Context ctx;
  d.sup.runAgent(ctx);
  ::unsetenv("TAVREL_SUPERVISOR_SOCK");
  EXPECT_EQ(ReadFile(d.dir.path() + "/env").value(), d.sup.sockPath() + "\n");
  EXPECT_FALSE(std::filesystem::exists(d.sup.sockPath()));  // removed after the run
}

TEST(RunAgent, ListenFailureStillRunsTheAgent) {
  Device d;
  d.sup.SockPath = d.dir.path() + "/" + std::string(120, 's') + "/x.sock";
  d.agent("a", "mark=" + d.dir.path() + "/runs");
  Context ctx;
  EXPECT_FALSE(d.sup.runAgent(ctx));
  EXPECT_TRUE(std::filesystem::exists(d.dir.path() + "/runs"));
  auto l = d.lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "supervisor: listen " + d.sup.SockPath + ": bind: File name too long");
}

TEST(HandleConn, ProtocolTable) {
  struct Case {
    std::string line;
    bool commit;
    bool report;
  } cases[] = {
      {"commit\n", true, false},     {"status", false, true},    {"status\n", false, true},
      {"statusXYZ\n", false, true},  {"commit", false, false},   {"commit\r\n", false, false},
      {"COMMIT\n", false, false},    {"\n", false, false},       {"", false, false},
      {"stat", false, false},        {"Status\n", false, false}, {" status\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Device d;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(d.sup.handleConn(sv[0], c.line), c.commit);
    ::close(sv[0]);
    char buf[8];
    ssize_t n = ::read(sv[1], buf, sizeof buf);
    ::close(sv[1]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.commit || c.report ? "ok\n" : "");
    EXPECT_EQ(d.sup.LastReport() != 0, c.report);
    EXPECT_TRUE(d.lines().empty());
  }
}

TEST(HandleConn, FailedReplyIsLoggedAndStillCounts) {
  for (const char* what : {"commit", "status"}) {
    SCOPED_TRACE(what);
    Device d;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    EXPECT_EQ(d.sup.handleConn(sv[0], std::string(what) + "\n"), std::string(what) == "commit");
    ::close(sv[0]);
    auto l = d.lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], std::string("supervisor: ") + what + " reply: write: Broken pipe");
  }
}

// Over the real socket: a client that never finishes its line holds up nobody, a long line is
// acted on at the cap, and only the first line of a connection counts.
TEST(ControlSocket, StalledClientsDoNotBlockOthers) {
  Device d;
  d.agent("a", "hang");
  d.state(R"({"active_slot":"a"})");
  Context ctx;
  std::thread t([&] { d.sup.RunOnce(ctx); });
  const std::string sock = d.sup.sockPath();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(sock) && d.sup.AgentAlive(); }));

  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "sta", 3, MSG_NOSIGNAL), 3);
    stalled.push_back(fd);
  }
  EXPECT_EQ(request(sock, "status\n", false), "ok\n");
  EXPECT_EQ(request(sock, "status" + std::string(10000, 'x'), false), "ok\n");
  EXPECT_EQ(request(sock, std::string(5000, 'x') + "commit\n"), "");
  EXPECT_EQ(request(sock, "status\ncommit\n"), "ok\n");
  for (int fd : stalled) ::close(fd);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(d.state(), R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})");
}

}  // namespace
}  // namespace tavrel
