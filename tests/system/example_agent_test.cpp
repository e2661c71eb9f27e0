// The example agent (built on <tavrel/agent.h>) under the real supervisor: it commits after its
// own health check, reports status so the watchdog's keep-alives flow, stops cleanly on SIGTERM,
// and a build of it whose health check fails is reverted. Also started by hand.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/harness.h"

extern char** environ;

namespace tavrel::systest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kAgentLog = "tavrel-example-agent: ";
constexpr const char* kCommitted = "tavrel-example-agent: health check passed (3 good beats); committed";
constexpr const char* kHeartbeatDir = "/run/tavrel-test/hb";

void InstallExampleAgent(const Device& dev, const std::string& slot) {
  const std::string dst = dev.path("/opt/tavrel/slots/" + slot + "/tavrel-agent");
  RunCommand("cp '" + std::string(TAVREL_EXAMPLE_AGENT_BIN) + "' '" + dst + "' && chmod 0755 '" + dst + "'");
}

// The heartbeat count in `dir`, 0 when there is none yet.
long Heartbeat(const std::string& dir) {
  auto text = ReadFile(dir + "/heartbeat");
  return text ? std::atol(text->c_str()) : 0;
}

int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The supervisor's own log messages, without the agent's lines that share its standard error.
std::vector<std::string> SupervisorMessages(const SupervisorProcess& sup) {
  std::vector<std::string> out;
  for (const std::string& m : sup.RunMessages()) {
    if (m.rfind(std::string("NO HEADER: ") + kAgentLog, 0) != 0) out.push_back(m);
  }
  return out;
}

// The pids of the children of `parent`.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the name may hold spaces, so parse after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      out.push_back(pid);
    }
  }
  ::closedir(d);
  return out;
}

// A freshly updated build (staged, one failed boot behind it) commits once its heartbeat works,
// keeps the keep-alives flowing with its status reports, and leaves cleanly on SIGTERM, which
// records the committed run at once; the supervisor starts it again and it commits again.
TEST_F(SystemTest, ExampleAgentCommitsReportsAndStops) {
  Device dev;
  InstallExampleAgent(dev, "a");
  dev.SetCurrent("a");
  const std::string staged = R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0.0"})";
  dev.WriteState(staged);
  RunCommand(std::string("mkdir -p ") + kHeartbeatDir);
  NotifyListener notify("/run/tavrel-test/notify");
  SupervisorProcess sup(dev, {.env = {notify.env(), std::string("TAVREL_EXAMPLE_DIR=") + kHeartbeatDir,
                                      "TAVREL_EXAMPLE_BEAT_MS=100"}});

  ASSERT_TRUE(notify.WaitFor("READY=1")) << sup.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return sup.Stderr().find(kCommitted) != std::string::npos; })) << sup.Stderr();
  EXPECT_GE(Heartbeat(kHeartbeatDir), 3) << "committed before its health check";
  // The work goes on after the commit.
  const long beats = Heartbeat(kHeartbeatDir);
  EXPECT_TRUE(WaitUntil([&] { return Heartbeat(kHeartbeatDir) >= beats + 3; }));
  EXPECT_THAT(sup.Stderr(), HasSubstr("tavrel-example-agent: status reported"));
  // The commit was saved before the agent had its reply: count 0, nothing staged.
  EXPECT_EQ(dev.State(), R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");

  std::vector<pid_t> agents = Children(sup.pid());
  ASSERT_EQ(agents.size(), 1u) << sup.Stderr();
  ASSERT_EQ(::kill(agents[0], SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return sup.Stderr().find("tavrel-example-agent: stopping on SIGTERM after ") !=
                                     std::string::npos; }))
      << sup.Stderr();
  // The record stays committed; the next run counts itself.
  EXPECT_TRUE(WaitUntil([&] {
    return dev.State() == R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})" ||
           dev.State() == R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})";
  })) << dev.State().value_or("<missing>");
  // Started again, it commits again.
  EXPECT_TRUE(WaitUntil([&] { return CountOf(sup.Stderr(), kCommitted) == 2; })) << sup.Stderr();

  // Keep-alives come only for an agent that reported status within the last minute; the first
  // tick is 30 s after readiness.
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 1, std::chrono::seconds(60))) << sup.Stderr();

  sup.Signal(SIGTERM);
  auto status = sup.WaitExit();
  ASSERT_TRUE(status.has_value()) << sup.Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The clean exit on SIGTERM logged nothing; only each run's commit and the supervisor's own kill
  // at its stop did.
  EXPECT_THAT(SupervisorMessages(sup), ElementsAre("supervisor: agent committed build of unknown version",
                                                   "supervisor: agent committed build of unknown version",
                                                   "supervisor: agent exited: signal: killed"));
  EXPECT_EQ(dev.State(), R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
}

// A build whose health check cannot pass (its heartbeat directory is a plain file) never commits
// and exits with status 1; the third such run reverts to the other slot, where the same agent
// with a working directory commits.
TEST_F(SystemTest, ExampleAgentFailingItsHealthCheckIsReverted) {
  Device dev;
  WriteFile("/run/tavrel-test/not-a-dir", "x");
  dev.InstallScript("a", std::string("#!/bin/sh\nTAVREL_EXAMPLE_DIR=/run/tavrel-test/not-a-dir exec '") +
                             TAVREL_EXAMPLE_AGENT_BIN + "'\n");
  InstallExampleAgent(dev, "b");
  dev.SetCurrent("a");
  dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0.0"})");
  RunCommand(std::string("mkdir -p ") + kHeartbeatDir);
  SupervisorProcess sup(dev, {.env = {std::string("TAVREL_EXAMPLE_DIR=") + kHeartbeatDir, "TAVREL_EXAMPLE_BEAT_MS=50"}});

  ASSERT_TRUE(sup.WaitForMessage("TAVREL_REVERT version=2.0.0")) << sup.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return sup.Stderr().find(kCommitted) != std::string::npos; })) << sup.Stderr();
  EXPECT_EQ(dev.Current(), "slots/b");
  EXPECT_EQ(CountOf(sup.Stderr(), "tavrel-example-agent: 10 failed beats in a row; exiting without a commit"), 3);
  EXPECT_THAT(sup.Stderr(), HasSubstr("tavrel-example-agent: heartbeat failed: open /run/tavrel-test/not-a-dir/heartbeat.tmp: Not a directory"));

  sup.Signal(SIGTERM);
  auto status = sup.WaitExit();
  ASSERT_TRUE(status.has_value()) << sup.Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_THAT(SupervisorMessages(sup),
              ElementsAre("supervisor: agent exited: exit status 1", "supervisor: agent exited: exit status 1",
                          "supervisor: agent exited: exit status 1", "TAVREL_REVERT version=2.0.0",
                          "supervisor: agent committed build of unknown version",
                          "supervisor: agent exited: signal: killed"));
  EXPECT_EQ(dev.State(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0.0"],"staged_version":""})");
}

struct Spawned {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// Starts the example agent with exactly `env`, its output into files under /run/tavrel-test.
Spawned Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& tag) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, ("/run/tavrel-test/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, ("/run/tavrel-test/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(TAVREL_EXAMPLE_AGENT_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Spawned s;
  if (posix_spawn(&s.pid, TAVREL_EXAMPLE_AGENT_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// Started by hand: without a supervisor it still works and says it cannot commit; it stops on
// SIGTERM and SIGINT with status 0; bad arguments or settings are refused before any work.
TEST_F(SystemTest, ExampleAgentStartedByHand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int signal;  // sent once the heartbeat runs; 0: the agent exits by itself
    int exit_status;
    std::string err_has;
    std::string out_has;
  };
  const std::string dir = std::string("TAVREL_EXAMPLE_DIR=") + kHeartbeatDir;
  const std::vector<Case> cases = {
      {"no supervisor, SIGTERM", {}, {dir, "TAVREL_EXAMPLE_BEAT_MS=20"}, SIGTERM, 0,
       "TAVREL_SUPERVISOR_SOCK is not set: not started by the tavrel supervisor; running without commit or status", ""},
      {"socket named but nobody listening, SIGINT", {},
       {dir, "TAVREL_EXAMPLE_BEAT_MS=20", "TAVREL_SUPERVISOR_SOCK=/run/tavrel-test/none.sock"}, SIGINT, 0,
       "commit failed, retrying on each beat: connect /run/tavrel-test/none.sock: No such file or directory", ""},
      {"--help", {"--help"}, {}, 0, 0, "", "usage: tavrel-example-agent"},
      {"unknown argument", {"--bogus"}, {}, 0, 2, "usage: tavrel-example-agent", ""},
      {"beat period out of range", {}, {"TAVREL_EXAMPLE_BEAT_MS=5"}, 0, 2,
       "TAVREL_EXAMPLE_BEAT_MS must be a whole number from 10 to 60000, not \"5\"", ""},
      {"beat period not a number", {}, {"TAVREL_EXAMPLE_BEAT_MS=1s"}, 0, 2, "not \"1s\"", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand(std::string("rm -rf ") + kHeartbeatDir + " && mkdir -p " + kHeartbeatDir);
    const std::string tag = "hand-" + std::to_string(n++);
    Spawned s = Spawn(c.args, c.env, tag);
    ASSERT_GT(s.pid, 0);
    if (c.signal != 0) {
      // Beats running means the signals are taken synchronously by now.
      EXPECT_TRUE(WaitUntil([&] { return Heartbeat(kHeartbeatDir) >= 5; }));
      ::kill(s.pid, c.signal);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << "wait status " << status;
    const std::string err = ReadFile("/run/tavrel-test/" + tag + ".err").value_or("");
    const std::string out = ReadFile("/run/tavrel-test/" + tag + ".out").value_or("");
    EXPECT_THAT(err, HasSubstr(c.err_has));
    EXPECT_THAT(out, HasSubstr(c.out_has));
    if (c.signal != 0) {
      EXPECT_THAT(err, HasSubstr(std::string("tavrel-example-agent: stopping on ") +
                                 (c.signal == SIGTERM ? "SIGTERM" : "SIGINT") + " after "));
      EXPECT_THAT(err, ::testing::Not(HasSubstr("committed")));
    } else {
      EXPECT_EQ(Heartbeat(kHeartbeatDir), 0) << "worked despite refusing to start";
    }
  }
}

TEST_F(SystemTest, ExampleAgentIsStaticallyLinked) {
  EXPECT_THAT(RunCommand(std::string("file -b '") + TAVREL_EXAMPLE_AGENT_BIN + "'"), HasSubstr("statically linked"));
  EXPECT_THAT(RunCommand(std::string("ldd '") + TAVREL_EXAMPLE_AGENT_BIN + "' 2>&1"),
              HasSubstr("not a dynamic executable"));
}

}  // namespace
}  // namespace tavrel::systest
