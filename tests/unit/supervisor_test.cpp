// The run loop: boot counting and revert, the slot-state lock against a concurrent update,
// cancellation and the agent's environment.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervise/supervisor.h"
#include "tests/unit/device.h"

namespace tavrel {
namespace {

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
  d.sup.RunAgent(ctx);
  ::unsetenv("TAVREL_SUPERVISOR_SOCK");
  EXPECT_EQ(ReadFile(d.dir.path() + "/env").value(), d.sup.sockPath() + "\n");
  EXPECT_FALSE(std::filesystem::exists(d.sup.sockPath()));  // removed after the run
}

TEST(RunAgent, ListenFailureStillRunsTheAgent) {
  Device d;
  d.sup.SockPath = d.dir.path() + "/" + std::string(120, 's') + "/x.sock";
  d.agent("a", "mark=" + d.dir.path() + "/runs");
  Context ctx;
  EXPECT_FALSE(d.sup.RunAgent(ctx));
  EXPECT_TRUE(std::filesystem::exists(d.dir.path() + "/runs"));
  auto l = d.lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "supervisor: listen " + d.sup.SockPath + ": bind: File name too long");
}

}  // namespace
}  // namespace tavrel
