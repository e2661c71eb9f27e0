// The run loop: boot counting and revert, the slot-state lock against a concurrent update,
// cancellation and the agent's environment.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervise/supervisor.h"
#include "tests/unit/device.h"
#include "tests/unit/fault_ops.h"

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
      // A count already at 3 or more was left by a supervisor that died in a third failed run:
      // the revert comes before the run, which then counts against the other slot.
      {"stored 7 reverts before the run", "exit=0", R"({"active_slot":"b","boot_count":7,"bad_versions":["2.0"]})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":["2.0",""],"staged_version":""})", "slots/a", true},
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
    RunOutcome r = d.sup.RunOnce(ctx);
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
  RunOutcome r = d.sup.RunOnce(ctx);
  EXPECT_EQ(r.err.message(), "load state: open " + d.sup.statePath() + ": No such file or directory");
  EXPECT_TRUE(Is(r.err, kNotFound));
  EXPECT_FALSE(std::filesystem::exists(d.dir.path() + "/runs"));
}

TEST(Run, RetriesFailedLoadsUntilCancelled) {
  Device d;
  Context ctx;
  std::thread stopper([&] {
    WaitUntil([&] { return !d.lines().empty(); });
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
      WaitUntil([&] { return std::filesystem::exists(started); });
      ctx.Cancel();
    });
    RunOutcome r = d.sup.RunOnce(ctx);
    stopper.join();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(d.logged("supervisor: agent exited: signal: killed"));
    EXPECT_EQ(d.state(), c.after);
  }
}

// The commit is in state.json before the agent has its "ok" (a power cut right after it loses
// nothing): count 0, staged version cleared, the slot proven; logged once with the slot's version.
// The run's own write is no change by someone else, and a repeated commit writes nothing more.
TEST(RunOnce, CommitIsSavedBeforeItsReply) {
  struct Case {
    const char* name;
    const char* before;
    const char* version;  // slots/a/version; nullptr: none
    const char* line;
  } cases[] = {
      {"update-installed build becomes proven",
       R"({"active_slot":"a","boot_count":1,"staged_version":"2.0","unproven_slots":["a"]})", "2.0\n",
       "supervisor: agent committed build 2.0"},
      {"other slot keeps its standing", R"({"active_slot":"a","boot_count":2,"unproven_slots":["b","a"]})",
       nullptr, "supervisor: agent committed build of unknown version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const std::string committed = d.dir.path() + "/committed";
    d.agent("a", "commit commit mark=" + committed + " hang");
    if (c.version) {
      ASSERT_FALSE(WriteFileAtomic(d.sup.Root + "/slots/a/version", c.version, ".v.*"));
    }
    d.state(c.before);
    auto want = DecodeState(c.before);
    ASSERT_TRUE(want);
    want->BootCount = 0;
    want->StagedVersion.clear();
    want->SetProven("a", true);
    Context ctx;
    std::string during;
    std::thread watcher([&] {
      // The agent had both commits answered and runs on.
      WaitUntil([&] { return ReadFile(committed).has_value(); });
      during = d.state();
      ctx.Cancel();
    });
    RunOutcome r = d.sup.RunOnce(ctx);
    watcher.join();
    EXPECT_TRUE(r.committed);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(during, EncodeState(*want));
    EXPECT_EQ(d.state(), EncodeState(*want));
    EXPECT_EQ(d.lines(), (std::vector<std::string>{c.line, "supervisor: agent exited: signal: killed"}));
  }
}

// An update that switches slots during a run wins: the run's outcome is dropped, the applier's
// record and link stay, and a commit that the old agent sends afterwards is not taken: it must
// never mark the new, never-run build as proven.
TEST(RunOnce, ConcurrentSlotSwitchDropsTheRunOutcome) {
  for (bool commit_after : {false, true}) {
    SCOPED_TRACE(commit_after ? "old agent commits after the switch" : "no commit");
    Device d;
    // The switch must come after the agent opened its script through `current`.
    const std::string started = d.dir.path() + "/started";
    d.agent("a", "mark=" + started + " hang");
    d.state(R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":""})");
    const std::string applied =
        R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"3.0","unproven_slots":["b"]})";
    Context ctx;
    std::string reply = "<none>";
    std::thread applier([&] {
      WaitUntil([&] { return ReadFile(started).has_value() && std::filesystem::exists(d.sup.sockPath()); });
      {
        auto lock = SlotStateLock::Acquire(d.sup.Root);
        ASSERT_TRUE(lock);
        ASSERT_FALSE(WriteFileAtomic(d.sup.statePath(), applied, ".state.json.*"));
        ASSERT_FALSE(SwapCurrent(d.sup.Root, "b"));
      }
      if (commit_after) {
        reply = request(d.sup.sockPath(), "commit\n");
        (void)request(d.sup.sockPath(), "commit\n");
      }
      ctx.Cancel();  // the update then stops the supervisor
    });
    RunOutcome r = d.sup.RunOnce(ctx);
    applier.join();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.committed);
    EXPECT_EQ(d.state(), applied);
    EXPECT_EQ(d.current(), "slots/b");
    std::vector<std::string> want;
    if (commit_after) {
      EXPECT_EQ(reply, "");
      want.push_back("supervisor: commit not taken: an update switched to slot b during the run of slot a");
    }
    want.push_back("supervisor: agent exited: signal: killed");
    want.push_back("supervisor: an update switched to slot b during the run; the run of the previous build is not counted");
    EXPECT_EQ(d.lines(), want);
  }
}

// Another writer that changes the record during the run without switching slots (staging marks
// the other slot unproven before replacing its build): the commit and the run's outcome go on top
// of its change instead of dropping either.
TEST(RunOnce, ChangeOfTheOtherSlotDuringTheRunIsKept) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit after the change" : "failed run");
    Device d;
    d.agent("a", "hang");
    d.state(R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})");
    Context ctx;
    std::thread writer([&] {
      WaitUntil([&] { return d.sup.AgentAlive() && std::filesystem::exists(d.sup.sockPath()); });
      {
        auto lock = SlotStateLock::Acquire(d.sup.Root);
        ASSERT_TRUE(lock);
        ASSERT_FALSE(WriteFileAtomic(
            d.sup.statePath(),
            R"({"active_slot":"a","boot_count":3,"bad_versions":null,"staged_version":"2.0","unproven_slots":["b"]})",
            ".state.json.*"));
      }
      if (commit) {
        EXPECT_EQ(request(d.sup.sockPath(), "commit\n"), "ok\n");
      }
      ctx.Cancel();
    });
    RunOutcome r = d.sup.RunOnce(ctx);
    writer.join();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(d.state(),
              commit ? R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"","unproven_slots":["b"]})"
                     : R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0","unproven_slots":["b"]})");
  }
}

// The commit deadline ends only runs of a build that has not proven itself and has not committed;
// such a run counts as a failed boot, and the third one reverts.
TEST(RunOnce, CommitDeadline) {
  struct Case {
    const char* name;
    const char* before;
    const char* agent;
    int64_t deadline;
    const char* after;
    std::vector<std::string> lines;
  } cases[] = {
      {"unproven build ended", R"({"active_slot":"a","boot_count":0,"unproven_slots":["a"]})", "hang", 1'000'000,
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"","unproven_slots":["a"]})",
       {"supervisor: agent did not commit within 1x", "supervisor: agent exited: signal: killed"}},
      {"third ended run reverts", R"({"active_slot":"a","boot_count":2,"staged_version":"2.0","unproven_slots":["a"]})",
       "status hang", 1'000'000,
       R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0","unproven_slots":["a"]})",
       {"supervisor: agent did not commit within 1x", "supervisor: agent exited: signal: killed",
        "TAVREL_REVERT version=2.0"}},
      {"proven build never ended", R"({"active_slot":"a","boot_count":0,"unproven_slots":["b"]})", "sleep=30", 1'000'000,
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"","unproven_slots":["b"]})", {}},
      {"no deadline set", R"({"active_slot":"a","boot_count":0,"unproven_slots":["a"]})", "sleep=30", 0,
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"","unproven_slots":["a"]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.agent("a", c.agent);
    d.agent("b", "hang");
    d.state(c.before);
    d.sup.CommitDeadlineNanos = c.deadline;
    d.sup.CommitDeadlineText = "1x";
    Context ctx;
    RunOutcome r = d.sup.RunOnce(ctx);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.committed);
    EXPECT_EQ(d.state(), c.after);
    EXPECT_EQ(d.lines(), c.lines);
  }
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

// The run is counted in state.json before the agent starts, so a run that never ends (a hang, a
// kill of the supervisor, a power cut) still counts; a count already at 3 reverts first.
TEST(RunOnce, CountsTheRunBeforeTheAgentStarts) {
  struct Case {
    const char* name;
    const char* before;
    const char* during;  // state.json while the agent runs
    const char* after;   // after a stop that kills it
    const char* ran;     // the slot whose agent ran
    bool reverted_first;
  } cases[] = {
      {"first run", R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})", "a", false},
      {"third run reverts at its end", R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":3,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0"})", "a", false},
      {"count left at 3 by a dead supervisor", R"({"active_slot":"a","boot_count":3,"staged_version":"2.0"})",
       R"({"active_slot":"b","boot_count":1,"bad_versions":["2.0"],"staged_version":"2.0"})",
       R"({"active_slot":"b","boot_count":1,"bad_versions":["2.0"],"staged_version":"2.0"})", "b", true},
      {"largest count does not overflow", R"({"active_slot":"b","boot_count":9223372036854775807})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":[""],"staged_version":""})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":[""],"staged_version":""})", "a", true},
      {"negative count reads as 0", R"({"active_slot":"a","boot_count":-9223372036854775808})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const std::string marks = d.dir.path() + "/runs";
    d.agent("a", "mark=" + marks + "-a hang");
    d.agent("b", "mark=" + marks + "-b hang");
    if (std::string(c.before).find(R"("active_slot":"b")") != std::string::npos) {
      ASSERT_FALSE(SwapCurrent(d.sup.Root, "b"));
    }
    d.state(c.before);
    Context ctx;
    std::string during;
    std::vector<std::string> lines_at_start;
    std::thread stopper([&] {
      WaitUntil([&] { return std::filesystem::exists(marks + "-" + c.ran); });
      during = d.state();
      lines_at_start = d.lines();
      ctx.Cancel();
    });
    RunOutcome r = d.sup.RunOnce(ctx);
    stopper.join();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(during, c.during);
    EXPECT_EQ(d.state(), c.after);
    const bool revert_before_start =
        std::find_if(lines_at_start.begin(), lines_at_start.end(), [](const std::string& l) {
          return l.starts_with("TAVREL_REVERT");
        }) != lines_at_start.end();
    EXPECT_EQ(revert_before_start, c.reverted_first);
  }
}

// An agent that never starts because the supervisor is stopping is no run: nothing is counted,
// whether the stop came before the run or between the count and the start.
TEST(RunOnce, NoRunIsCountedWhenStoppedBeforeTheStart) {
  const std::string before = R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})";
  {
    SCOPED_TRACE("cancelled before the run");
    Device d;
    d.agent("a", "mark=" + d.dir.path() + "/runs");
    d.state(before);
    Context ctx;
    ctx.Cancel();
    RunOutcome r = d.sup.RunOnce(ctx);
    EXPECT_TRUE(Is(r.err, kCancelled));
    EXPECT_EQ(d.state(), before);
    EXPECT_FALSE(std::filesystem::exists(d.dir.path() + "/runs"));
  }
  {
    SCOPED_TRACE("cancelled after the count, before the start");
    Device d;
    d.agent("a", "mark=" + d.dir.path() + "/runs");
    d.state(before);
    Context ctx;
    // The listen failure is logged after the count and before the start: cancel right there.
    d.sup.SockPath = d.dir.path() + "/" + std::string(120, 's') + "/x.sock";
    std::vector<std::string> seen;
    d.sup.Log = std::make_shared<Logger>([&](std::string_view line) {
      seen.emplace_back(line.substr(20, line.size() - 21));
      if (seen.back().starts_with("supervisor: listen ")) ctx.Cancel();
    });
    RunOutcome r = d.sup.RunOnce(ctx);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(d.state(), before);
    EXPECT_FALSE(std::filesystem::exists(d.dir.path() + "/runs"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "supervisor: agent exited: context cancelled");
  }
}

// `current` follows state.json: a link that names anything but the active slot is switched back
// before the agent starts, with one line saying so.
TEST(RunOnce, RepairsCurrentFromTheRecord) {
  struct Case {
    const char* name;
    const char* active;
    const char* link;  // "" : no link
    const char* want_link;
    const char* line;  // "" : nothing logged about the link
  } cases[] = {
      {"other slot", "a", "slots/b", "slots/a", "supervisor: current repaired: was slots/b, now slots/a (active slot a)"},
      {"stray target", "b", "../elsewhere", "slots/b",
       "supervisor: current repaired: was ../elsewhere, now slots/b (active slot b)"},
      {"missing", "b", "", "slots/b",
       "supervisor: current repaired: was readlink ROOT/current: No such file or directory, now slots/b (active slot b)"},
      {"already right", "b", "slots/b", "slots/b", ""},
      {"no slot named: left alone", "", "slots/b", "slots/b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.agent("a", "mark=" + d.dir.path() + "/ran-a");
    d.agent("b", "mark=" + d.dir.path() + "/ran-b");
    std::filesystem::remove(d.sup.Root + "/current");
    if (*c.link) std::filesystem::create_symlink(c.link, d.sup.Root + "/current");
    d.state(std::string(R"({"active_slot":")") + c.active + R"(","boot_count":0})");
    Context ctx;
    RunOutcome r = d.sup.RunOnce(ctx);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(d.current(), c.want_link);
    EXPECT_TRUE(std::filesystem::exists(d.dir.path() + "/ran-" + std::string(c.want_link).substr(6)));
    std::vector<std::string> about_current;
    for (const auto& l : d.lines())
      if (l.find("current") != std::string::npos) about_current.push_back(l);
    std::string line = c.line;
    if (auto at = line.find("ROOT"); at != std::string::npos) line.replace(at, 4, d.sup.Root);
    EXPECT_EQ(about_current, *c.line ? std::vector<std::string>{line} : std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(d.sup.Root + "/current.tmp"));
  }
}

// A revert keeps the newest entries of bad_versions only.
TEST(RunOnce, RevertKeepsTheNewestBadVersions) {
  struct Case {
    size_t stored;   // entries before the revert
    bool null_list;  // the list is null (then stored is 0)
  } cases[] = {{0, true}, {0, false}, {31, false}, {32, false}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored << (c.null_list ? " (null)" : ""));
    Device d;
    d.agent("a", "exit=1");
    d.agent("b", "exit=0");
    State st{"a", 2, std::nullopt, "new"};
    if (!c.null_list) st.BadVersions.emplace();
    for (size_t i = 0; i < c.stored; ++i) st.BadVersions->push_back(std::string("v").append(std::to_string(i)));
    d.state(EncodeState(st));
    Context ctx;
    ASSERT_FALSE(d.sup.RunOnce(ctx).err);
    auto got = DecodeState(d.state());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->BadVersions);
    std::vector<std::string> want;
    for (size_t i = c.stored + 1 > kBadVersionsKept ? c.stored + 1 - kBadVersionsKept : 0; i < c.stored; ++i)
      want.push_back(std::string("v").append(std::to_string(i)));
    want.push_back("new");
    EXPECT_EQ(*got->BadVersions, want);
    EXPECT_LE(got->BadVersions->size(), kBadVersionsKept);
  }
}

// Only the length of a run counts: an agent that commits and exits at once backs off like one that
// fails, so a crash loop of committing builds does not spin either.
TEST(RestartBackoff, Sequence) {
  constexpr int64_t ms = 1'000'000, s = 1000 * ms;
  struct Step {
    int64_t run;
    int64_t want;
  } steps[] = {
      {0, 100 * ms},          {50 * ms, 200 * ms},   {0, 400 * ms},
      {0, 800 * ms},          {0, 1600 * ms},        {0, 3200 * ms},
      {0, 6400 * ms},         {0, 12800 * ms},       {0, 25600 * ms},
      {0, 30 * s},            {9999 * ms, 30 * s},   // still short: stays at the cap
      {10 * s, 0},            {0, 100 * ms},         // a run of 10 s resets
      {0, 200 * ms},          {20 * s, 0},           {1, 100 * ms},
  };
  RestartBackoff b;
  int i = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++);
    EXPECT_EQ(b.Next(st.run), st.want);
  }
  // Settings: a first delay above the cap is capped.
  RestartBackoff odd(5 * s, 2 * s, 1 * s);
  EXPECT_EQ(odd.Next(0), 2 * s);
  EXPECT_EQ(odd.Next(999 * ms), 2 * s);
  EXPECT_EQ(odd.Next(1 * s), 0);
}

// The wait after a failed run ends at once when the supervisor is stopped: with a back-off of an
// hour the loop still returns, after one run.
TEST(Run, StopEndsTheBackoffWait) {
  Device d;
  const std::string runs = d.dir.path() + "/runs";
  d.agent("a", "mark=" + runs + " exit=1");
  d.state(R"({"active_slot":"a"})");
  d.sup.BackoffFirstNanos = 3600LL * 1'000'000'000;
  d.sup.BackoffMaxNanos = 3600LL * 1'000'000'000;
  Context ctx;
  std::thread stopper([&] {
    WaitUntil([&] { return d.logged("supervisor: agent exited: exit status 1") && !d.sup.AgentAlive(); });
    ctx.Cancel();
  });
  Error e = d.sup.Run(ctx);
  stopper.join();
  EXPECT_TRUE(Is(e, kCancelled));
  EXPECT_EQ(ReadFile(runs).value_or(""), d.sup.sockPath() + "\n");
}

// A crash loop, back-off shortened: three runs, the revert, then the other slot; and the first
// failed load waits for its retry rather than spinning (the error is known by identity).
TEST(Run, CrashLoopRevertsAfterThreeRuns) {
  Device d;
  const std::string runs = d.dir.path() + "/runs";
  d.agent("a", "mark=" + runs + " exit=1");
  d.agent("b", "commit mark=" + runs + " hang");
  d.state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})");
  d.sup.BackoffFirstNanos = 1'000'000;
  d.sup.BackoffMaxNanos = 2'000'000;
  Context ctx;
  std::thread stopper([&] {
    WaitUntil([&] { return ReadFile(runs).value_or("").size() == 4 * (d.sup.sockPath().size() + 1); });
    ctx.Cancel();
  });
  EXPECT_TRUE(Is(d.sup.Run(ctx), kCancelled));
  stopper.join();
  EXPECT_EQ(d.lines(), (std::vector<std::string>{
                           "supervisor: agent exited: exit status 1",
                           "supervisor: agent exited: exit status 1",
                           "supervisor: agent exited: exit status 1",
                           "TAVREL_REVERT version=2.0",
                           "supervisor: agent committed build of unknown version",
                           "supervisor: agent exited: signal: killed",
                       }));
  EXPECT_EQ(d.state(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":""})");
}

// With saves failing (here: no file may grow), the count goes on in memory: the third failed run
// still reverts, one line per failed save, and once saving works the record carries on from memory.
TEST(RunOnce, FailingSavesStillRevertFromMemory) {
  Device d;
  // The agents inherit the file size limit; a sanitizer runtime writing at exit would then die of
  // SIGXFSZ, so they lift it again (only the soft limit was lowered).
  d.agent("a", "exit=1", "ulimit -f \"$(ulimit -H -f)\"\n");
  d.agent("b", "exit=2", "ulimit -f \"$(ulimit -H -f)\"\n");
  const std::string stored = R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})";
  d.state(stored);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  Context ctx;
  std::vector<RunOutcome> results;
  for (int i = 0; i < 4; ++i) results.push_back(d.sup.RunOnce(ctx));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_xfsz);

  EXPECT_EQ(d.state(), stored) << "nothing could be saved";
  EXPECT_EQ(d.current(), "slots/b") << "the link switch still works";
  std::vector<std::string> shape;
  for (const auto& l : d.lines()) shape.push_back(l.starts_with("supervisor: run error: save state: write temp: write ")
                                                      ? "save failed"
                                                      : l);
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "save failed", "supervisor: agent exited: exit status 1",
                       "save failed", "supervisor: agent exited: exit status 1",
                       "save failed", "supervisor: agent exited: exit status 1", "TAVREL_REVERT version=2.0",
                       "save failed", "supervisor: agent exited: exit status 2",
                   }));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].err.ok(), i != 2) << results[i].err.message();
  }
  EXPECT_TRUE(results[2].err.message().starts_with("save state: write temp: ")) << results[2].err.message();
  EXPECT_NE(results[2].err.message().find("File too large"), std::string::npos);

  // Saving works again: the next run goes on from the record kept in memory.
  ASSERT_FALSE(d.sup.RunOnce(ctx).err);
  EXPECT_EQ(d.state(), R"({"active_slot":"b","boot_count":2,"bad_versions":["2.0"],"staged_version":"2.0"})");
}

// A state.json that another writer replaced while saves were failing wins over the memory.
TEST(RunOnce, MemoryOfFailedSavesYieldsToANewRecord) {
  Device d;
  d.agent("a", "exit=1");
  d.agent("b", "exit=1");
  d.state(R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  Context ctx;
  (void)d.sup.RunOnce(ctx);  // count 2 in memory only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_xfsz);
  d.state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"3.0"})");
  ASSERT_FALSE(d.sup.RunOnce(ctx).err);
  EXPECT_EQ(d.state(), R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"3.0"})");
  EXPECT_FALSE(d.logged("TAVREL_REVERT version="));
}


// The log lines and file system steps with the random part of the state file's temporary name
// replaced by '*', and the install root by ROOT.
std::string stable(std::string text, const std::string& root) {
  text = std::regex_replace(text, std::regex(R"(\.state\.json\.[0-9]+)"), ".state.json.*");
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "ROOT");
  return text;
}

// Names that interrupted saves and swaps leave in the install root.
std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".state.json.") || name == "current.tmp") found.push_back(name);
  }
  return found;
}

// The fault seam of these tests, with nothing failing, for the install root of `d`.
class SupervisorFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { FaultPlan::Get().Reset(""); }
  void TearDown() override { FaultPlan::Get().Reset(""); }
  static void useFaults(Device& d) {
    d.sup.Ops = &FaultPlan::AllOps();
    FaultPlan::Get().Reset(d.sup.Root);
  }
};

// Each step of the file system of a run that ends in a revert, made to fail in turn: what the
// run reports and logs, and what state.json and `current` hold after it. Lock and link failures
// and failed syncs and clean-ups do not stop the run; a failed load starts no agent; a failed save
// before the run keeps the count in memory; a failed save after it leaves the count on disk and
// the revert in memory. A clean run after each one carries on to the same record.
TEST_F(SupervisorFaultTest, EachFailingStepOfARevertingRun) {
  constexpr const char* kStored = R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})";
  constexpr const char* kCounted = R"({"active_slot":"a","boot_count":3,"bad_versions":null,"staged_version":"2.0"})";
  constexpr const char* kReverted = R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0"})";
  constexpr const char* kNext = R"({"active_slot":"b","boot_count":1,"bad_versions":["2.0"],"staged_version":"2.0"})";
  const std::string X = "supervisor: agent exited: exit status 1", R = "TAVREL_REVERT version=2.0";
  const std::string E = ": Input/output error";
  const std::string kSaveRun = "supervisor: run error: save state: ";
  auto lay = [&](Device& d) {
    d.agent("a", "exit=1");
    d.agent("b", "exit=1");
    d.state(kStored);
    useFaults(d);
  };
  std::vector<std::string> clean;
  {
    Device d;
    lay(d);
    Context ctx;
    ASSERT_FALSE(d.sup.RunOnce(ctx).err);
    for (const auto& step : FaultPlan::Get().Steps()) clean.push_back(stable(step, d.sup.Root));
    ASSERT_EQ(d.state(), kReverted);
  }

  struct Row {
    std::string step;  // its first occurrence; "#N" for the Nth
    std::string err;   // of RunOnce, "" for none
    std::vector<std::string> lines;
    const char* state;
    const char* current;
    const char* next;  // state.json after a clean run that follows
  };
  const std::vector<Row> rows = {
      // Before the run, under the lock.
      {"open state.json.lock", "", {"supervisor: run error: lock slot state: open ROOT/state.json.lock" + E, X, R},
       kReverted, "slots/b", kNext},
      {"flock state.json.lock", "", {"supervisor: run error: lock slot state: flock ROOT/state.json.lock" + E, X, R},
       kReverted, "slots/b", kNext},
      {"open state.json", "load state: open ROOT/state.json" + E, {}, kStored, "slots/a", kReverted},
      {"read state.json", "load state: read ROOT/state.json" + E, {}, kStored, "slots/a", kReverted},
      {"read state.json#2", "load state: read ROOT/state.json" + E, {}, kStored, "slots/a", kReverted},
      {"close state.json", "", {X, R}, kReverted, "slots/b", kNext},
      {"readlink current", "",
       {"supervisor: current repaired: was readlink ROOT/current" + E + ", now slots/a (active slot a)", X, R},
       kReverted, "slots/b", kNext},
      {"open .state.json.*", "", {kSaveRun + "create temp: open ROOT/.state.json.*" + E, X, R}, kReverted, "slots/b", kNext},
      {"write .state.json.*", "", {kSaveRun + "write temp: write ROOT/.state.json.*" + E, X, R}, kReverted, "slots/b", kNext},
      {"fsync .state.json.*", "", {kSaveRun + "sync temp: sync ROOT/.state.json.*" + E, X, R}, kReverted, "slots/b", kNext},
      {"close .state.json.*", "", {kSaveRun + "close temp: close ROOT/.state.json.*" + E, X, R}, kReverted, "slots/b", kNext},
      {"rename .state.json.* state.json", "",
       {kSaveRun + "rename: rename ROOT/.state.json.* ROOT/state.json" + E, X, R}, kReverted, "slots/b", kNext},
      // The count is on disk, but not yet durable.
      {"open .", "", {kSaveRun + "sync dir: open ROOT" + E, X, R}, kReverted, "slots/b", kNext},
      {"fsync .", "", {kSaveRun + "sync dir: fsync ROOT" + E, X, R}, kReverted, "slots/b", kNext},
      {"close .", "", {X, R}, kReverted, "slots/b", kNext},
      {"close state.json.lock", "", {X, R}, kReverted, "slots/b", kNext},
      // After the run.
      {"open state.json.lock#2", "", {X, "supervisor: run error: lock slot state: open ROOT/state.json.lock" + E, R},
       kReverted, "slots/b", kNext},
      {"flock state.json.lock#2", "", {X, "supervisor: run error: lock slot state: flock ROOT/state.json.lock" + E, R},
       kReverted, "slots/b", kNext},
      // Not loaded after the run: the run's own record goes on.
      {"open state.json#2", "", {X, R}, kReverted, "slots/b", kNext},
      {"read state.json#3", "", {X, R}, kReverted, "slots/b", kNext},
      {"read state.json#4", "", {X, R}, kReverted, "slots/b", kNext},
      {"close state.json#2", "", {X, R}, kReverted, "slots/b", kNext},
      {"unlink current.tmp", "", {X, R}, kReverted, "slots/b", kNext},
      // The record names the other slot; the next start points `current` at it.
      {"symlink slots/b current.tmp", "",
       {X, "supervisor: revert symlink swap: symlink: symlink slots/b ROOT/current.tmp" + E, R}, kReverted, "slots/a",
       kNext},
      {"rename current.tmp current", "",
       {X, "supervisor: revert symlink swap: rename: rename ROOT/current.tmp ROOT/current" + E, R}, kReverted,
       "slots/a", kNext},
      {"open .#2", "", {X, "supervisor: revert symlink swap: sync dir: open ROOT" + E, R}, kReverted, "slots/b", kNext},
      {"fsync .#2", "", {X, "supervisor: revert symlink swap: sync dir: fsync ROOT" + E, R}, kReverted, "slots/b", kNext},
      {"close .#2", "", {X, R}, kReverted, "slots/b", kNext},
      // The revert is kept in memory while the file holds the count.
      {"open .state.json.*#2", "save state: create temp: open ROOT/.state.json.*" + E, {X, R}, kCounted, "slots/b", kNext},
      {"write .state.json.*#2", "save state: write temp: write ROOT/.state.json.*" + E, {X, R}, kCounted, "slots/b", kNext},
      {"fsync .state.json.*#2", "save state: sync temp: sync ROOT/.state.json.*" + E, {X, R}, kCounted, "slots/b", kNext},
      {"close .state.json.*#2", "save state: close temp: close ROOT/.state.json.*" + E, {X, R}, kCounted, "slots/b", kNext},
      {"rename .state.json.* state.json#2", "save state: rename: rename ROOT/.state.json.* ROOT/state.json" + E, {X, R},
       kCounted, "slots/b", kNext},
      {"open .#3", "save state: sync dir: open ROOT" + E, {X, R}, kReverted, "slots/b", kNext},
      {"fsync .#3", "save state: sync dir: fsync ROOT" + E, {X, R}, kReverted, "slots/b", kNext},
      {"close .#3", "", {X, R}, kReverted, "slots/b", kNext},
      {"close state.json.lock#2", "", {X, R}, kReverted, "slots/b", kNext},
  };
  // Every step of a clean run has its row.
  std::set<std::string> covered;
  for (const auto& r : rows) covered.insert(r.step.substr(0, r.step.find('#')));
  for (const auto& step : clean) EXPECT_TRUE(covered.contains(step)) << "no row for step " << step;

  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    const int index = FaultPlan::IndexOf(clean, r.step);
    ASSERT_GE(index, 0) << "a clean run has no such step";
    Device d;
    lay(d);
    FaultPlan::Get().Reset(d.sup.Root, index);
    Context ctx;
    const RunOutcome out = d.sup.RunOnce(ctx);
    EXPECT_EQ(stable(out.err.message(), d.sup.Root), r.err);
    std::vector<std::string> lines;
    for (const auto& l : d.lines()) lines.push_back(stable(l, d.sup.Root));
    EXPECT_EQ(lines, r.lines);
    EXPECT_EQ(d.state(), r.state);
    EXPECT_EQ(d.current(), r.current);
    EXPECT_EQ(temporaries(d.sup.Root), std::vector<std::string>{});

    FaultPlan::Get().Reset(d.sup.Root);
    const RunOutcome next = d.sup.RunOnce(ctx);
    EXPECT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(d.state(), r.next);
    EXPECT_EQ(d.current(), "slots/b");
  }
}

// The install file system is full: no save works, yet the third failed run of a bad build
// reverts (counted in memory; the link switch still works), the log grows by a few lines per run,
// the other build's commit is taken although it cannot be saved, and once there is room the
// record catches up.
TEST_F(SupervisorFaultTest, FullDiskStillRevertsTheFailingBuild) {
  Device d;
  const std::string b_runs = d.dir.path() + "/b-runs";
  d.agent("a", "exit=1");
  d.agent("b", "commit mark=" + b_runs + " hang");
  const std::string stored = R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})";
  d.state(stored);
  d.sup.BackoffFirstNanos = 1'000'000;
  d.sup.BackoffMaxNanos = 2'000'000;
  useFaults(d);
  FaultPlan::Get().FailEvery("write ", ENOSPC);
  Context ctx;
  std::vector<std::string> shape;
  std::string during, current_during;
  std::vector<std::string> left_during;
  std::thread stopper([&] {
    WaitUntil([&] { return std::filesystem::exists(b_runs); });
    during = d.state();
    current_during = d.current();
    left_during = temporaries(d.sup.Root);
    const std::string failed = "supervisor: run error: save state: write temp: write " + d.sup.Root + "/.state.json.";
    const std::string commit_failed = "supervisor: commit: save state: write temp: write " + d.sup.Root + "/.state.json.";
    for (const auto& l : d.lines()) {
      if (l.starts_with(failed) && l.ends_with(": No space left on device")) {
        shape.push_back("save failed");
      } else if (l.starts_with(commit_failed) && l.ends_with(": No space left on device")) {
        shape.push_back("commit save failed");
      } else {
        shape.push_back(l);
      }
    }
    FaultPlan::Get().Reset(d.sup.Root);  // room again
    ctx.Cancel();
  });
  EXPECT_TRUE(Is(d.sup.Run(ctx), kCancelled));
  stopper.join();
  EXPECT_EQ(during, stored);
  EXPECT_EQ(current_during, "slots/b");
  EXPECT_EQ(left_during, std::vector<std::string>{});
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "save failed", "supervisor: agent exited: exit status 1",
                       "save failed", "supervisor: agent exited: exit status 1",
                       "save failed", "supervisor: agent exited: exit status 1", "TAVREL_REVERT version=2.0",
                       "save failed", "save failed", "commit save failed",
                       "supervisor: agent committed build of unknown version",
                   }));
  EXPECT_EQ(d.state(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":""})");
  EXPECT_EQ(temporaries(d.sup.Root), std::vector<std::string>{});
}

// A state.json that does not load (missing, malformed, or its read fails): no agent starts, the
// error is logged on each retry, and the loop still stops at once. Once the file loads again,
// runs resume.
TEST_F(SupervisorFaultTest, UnloadableStateStartsNoAgent) {
  struct Case {
    const char* name;
    const char* content;   // nullptr: no file
    const char* fail;      // a step that fails, "" for none
    const char* message;   // ROOT for the install root
    bool repair;           // write a good record (and lift the fault) once the retries are seen
  } cases[] = {
      {"missing", nullptr, "", "supervisor: run error: load state: open ROOT/state.json: No such file or directory",
       false},
      {"wrong type, then repaired", R"({"active_slot":"a","boot_count":"1"})", "",
       "supervisor: run error: load state: parse ROOT/state.json: field boot_count: want an integer, got string", true},
      {"open refused, then allowed", R"({"active_slot":"a","boot_count":0})", "open state.json",
       "supervisor: run error: load state: open ROOT/state.json: Permission denied", true},
      {"read fails", R"({"active_slot":"a","boot_count":0})", "read state.json",
       "supervisor: run error: load state: read ROOT/state.json: Permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const std::string runs = d.dir.path() + "/runs";
    d.agent("a", "mark=" + runs + " hang");
    if (c.content) d.state(c.content);
    d.sup.LoadRetryNanos = 1'000'000;
    useFaults(d);
    if (*c.fail) FaultPlan::Get().FailEvery(c.fail, EACCES);
    Context ctx;
    std::vector<std::string> retries;
    bool ran_unloaded = false;
    std::thread stopper([&] {
      WaitUntil([&] { return d.lines().size() >= 2; });
      retries = d.lines();
      ran_unloaded = std::filesystem::exists(runs);
      if (c.repair) {
        // The record first: a loop that loads it before it is rewritten must not lose its count.
        d.state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
        FaultPlan::Get().Reset(d.sup.Root);
        WaitUntil([&] { return std::filesystem::exists(runs); });
      }
      ctx.Cancel();
    });
    EXPECT_TRUE(Is(d.sup.Run(ctx), kCancelled));
    stopper.join();
    EXPECT_FALSE(ran_unloaded) << "the agent ran without a loaded state";
    ASSERT_GE(retries.size(), 2u);
    for (const auto& l : retries) EXPECT_EQ(stable(l, d.sup.Root), c.message);
    if (c.repair) {
      EXPECT_EQ(d.state(), R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})");
      EXPECT_EQ(d.lines().back(), "supervisor: agent exited: signal: killed");
    } else {
      EXPECT_EQ(d.state(), c.content ? c.content : "<missing>") << "nothing creates or rewrites state.json";
      EXPECT_FALSE(std::filesystem::exists(runs));
      EXPECT_FALSE(d.logged("supervisor: agent exited: signal: killed"));
    }
  }
}

// The run length that the back-off goes by is measured on the seam's clock: runs that last 20 s
// on it start again at once, even with a back-off of an hour.
TEST_F(SupervisorFaultTest, BackoffGoesByTheRunLength) {
  Device d;
  const std::string runs = d.dir.path() + "/runs";
  d.agent("a", "mark=" + runs + " exit=1");
  d.state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  d.sup.BackoffFirstNanos = 3600 * kSecond;
  d.sup.BackoffMaxNanos = 3600 * kSecond;
  useFaults(d);
  FaultPlan::Get().SetClock(kSecond, 20 * kSecond);  // each reading 20 s after the last
  Context ctx;
  std::thread stopper([&] {
    WaitUntil([&] { return ReadFile(runs).value_or("").size() >= 3 * (d.sup.sockPath().size() + 1); });
    ctx.Cancel();
  });
  EXPECT_TRUE(Is(d.sup.Run(ctx), kCancelled));
  stopper.join();
  FaultPlan::Get().SetClock(0, 0);
  EXPECT_GE(ReadFile(runs).value_or("").size(), 3 * (d.sup.sockPath().size() + 1)) << "a back-off held the loop";
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// What the run loop tells the device's history, and under which seq: a build's first commit once,
// each revert with how the last counted run ended.
TEST(RunOnce, HistoryOfFirstCommitsAndReverts) {
  struct Shown {
    EventKind kind;
    std::string version;
    int64_t seq;
    std::string reason;
    bool operator==(const Shown&) const = default;
  };
  struct Case {
    const char* name;
    const char* before;
    const char* steps;     // slot a's agent
    const char* prelude;   // shell before it
    int64_t deadline;
    int runs;
    std::vector<Shown> want;  // after the seeded "installed 2.1 seq 7"
  } cases[] = {
      {"an installed build's first commit, not its second",
       R"({"active_slot":"a","boot_count":0,"staged_version":"2.1","unproven_slots":["a"]})", "commit", "", 0, 2,
       {{EventKind::Committed, "2.1", 7, ""}}},
      {"a proven build's commit is no event", R"({"active_slot":"a","boot_count":0})", "commit", "", 0, 1, {}},
      {"third exit reverts", R"({"active_slot":"a","boot_count":2,"staged_version":"2.1","unproven_slots":["a"]})",
       "exit=3", "", 0, 1, {{EventKind::Reverted, "2.1", 7, "exit_status"}}},
      {"third death by a signal", R"({"active_slot":"a","boot_count":2,"staged_version":"2.1"})", "exit=0",
       "kill -KILL $$\n", 0, 1, {{EventKind::Reverted, "2.1", 7, "killed_by_signal"}}},
      {"third missed deadline", R"({"active_slot":"a","boot_count":2,"staged_version":"2.1","unproven_slots":["a"]})",
       "hang", "", 1'000'000, 1, {{EventKind::Reverted, "2.1", 7, "commit_deadline"}}},
      // A supervisor that died during the third run (a hang the watchdog ended, a power cut); the
      // version comes from the given-up slot when none is staged, and was never installed here.
      {"count of 3 found at start", R"({"active_slot":"b","boot_count":3})", "exit=0", "", 0, 1,
       {{EventKind::Reverted, "1.9", 0, "counted_at_start"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.agent("a", c.steps, c.prelude);
    d.agent("b", "commit hang");
    std::ofstream(d.sup.Root + "/slots/a/version") << "2.1\n";
    std::ofstream(d.sup.Root + "/slots/b/version") << "1.9\n";
    d.state(c.before);
    d.sup.CommitDeadlineNanos = c.deadline;
    d.sup.Events = std::make_shared<EventRecorder>(d.dir.path() + "/events.json");
    Event installed;
    installed.Kind = EventKind::Installed;
    installed.Version = "2.1";
    installed.Seq = 7;
    ASSERT_FALSE(d.sup.Events->Record(installed));
    for (int i = 0; i < c.runs; ++i) {
      RunOutcome r = d.sup.RunOnce(Context());
      EXPECT_FALSE(r.err) << r.err.message();
    }
    auto log = d.sup.Events->Load();
    ASSERT_TRUE(log.has_value()) << log.error().message();
    std::vector<Shown> got;
    for (size_t i = 1; i < log->Events.size(); ++i) {
      const Event& e = log->Events[i];
      got.push_back({e.Kind, e.Version, e.Seq, e.Reason});
      EXPECT_EQ(e.Count, 1);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A history that cannot be written is logged; the run, its count and its revert go on.
TEST(RunOnce, UnwritableHistoryNeverStopsARun) {
  Device d;
  d.agent("a", "exit=1");
  d.agent("b", "exit=0");
  d.state(R"({"active_slot":"a","boot_count":2,"staged_version":"2.1"})");
  std::ofstream(d.dir.path() + "/file") << "x";
  d.sup.Events = std::make_shared<EventRecorder>(d.dir.path() + "/file/events.json");
  RunOutcome r = d.sup.RunOnce(Context());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(d.state(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.1"],"staged_version":"2.1"})");
  EXPECT_EQ(d.current(), "slots/b");
  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("supervisor: event log: ")) << lines.back();
}

}  // namespace
}  // namespace tavrel
