// The run loop of the real supervisor: boot counting, revert, commit and stop by signal. (A
// state.json that does not load is a fault-table case of the unit tests.)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/status/events.h"
#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

using ::testing::ElementsAreArray;

constexpr const char* kKilled = "supervisor: agent exited: signal: killed";
constexpr const char* kCommitted = "supervisor: agent committed build of unknown version";

void ExpectCleanExit(SupervisorProcess& sup) {
  auto status = sup.WaitExit();
  ASSERT_TRUE(status.has_value()) << "supervisor did not exit; stderr:\n" << sup.Stderr();
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// No temporary names of the state save or the link swap are left in the install root.
void ExpectNoTemporaries() {
  for (const auto& e : std::filesystem::directory_iterator(kRoot)) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".state.json.")) << name;
    EXPECT_NE(name, "current.tmp");
  }
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs of one slot that end without a commit until the revert; the other slot's agent then commits
// and keeps running, so the record after the revert can be read while nothing else writes it.
struct RevertCase {
  const char* name;
  std::string from;                 // slot `current` points at
  std::vector<std::string> agent;   // its test-agent steps; empty: the real agent; {"-"}: no file
  std::string stored;               // state.json before the start
  int runs;                         // runs of `from` up to the revert
  std::string exit_message;         // logged after each of those runs, "" for none
  std::string revert_message;
  std::string committed;            // state.json once the other slot's agent had its commit answered,
                                    // and still after the stop
  std::string event;                // the device's history afterwards: its one event, without the time
};

// The events of the device's history without their times ("reverted 2.0 seq 0 exit_status").
std::vector<std::string> HistoryWithoutTimes() {
  std::vector<std::string> out;
  auto log = LoadEventLog(kEventLogPath);
  if (!log) return {"<" + log.error().message() + ">"};
  for (const Event& e : log->Events) {
    const std::string line = FormatEvent(e);
    out.push_back(line.substr(line.find(' ') + 1));
  }
  return out;
}

TEST_F(SystemTest, RunWithoutCommitRevertsOnTheThirdInARow) {
  const std::vector<RevertCase> cases = {
      {"real agent, three runs from a count of 0",
       "a",
       {},
       R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})",
       3,
       "",
       "TAVREL_REVERT version=2.0",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":""})",
       "reverted 2.0 seq 0 exit_status"},
      // A count already past 3 was left by a supervisor that died during a third failed run.
      {"a stored count of 7 reverts before the run, empty version appended",
       "b",
       {"exit=3"},
       R"({"active_slot":"b","boot_count":7,"bad_versions":["1.0"],"staged_version":""})",
       0,
       "supervisor: agent exited: exit status 3",
       "TAVREL_REVERT version=",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["1.0",""],"staged_version":""})",
       "reverted (version unknown) seq 0 counted_at_start"},
      {"agent that cannot start counts like any run; [] stays a list",
       "a",
       {"-"},
       R"({"active_slot":"a","boot_count":1,"bad_versions":[],"staged_version":"3.1"})",
       2,
       "supervisor: agent exited: start /opt/tavrel/current/tavrel-agent: No such file or directory",
       "TAVREL_REVERT version=3.1",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["3.1"],"staged_version":""})",
       "reverted 3.1 seq 0 exit_status"},
      // An active slot that is neither "a" nor "b" has "a" as its other slot, even when `current`
      // points at b; the version comes back with <, > and & escaped.
      {"unknown active slot goes to a; HTML characters escaped",
       "b",
       {"exit=0"},
       R"({"active_slot":"","boot_count":2,"bad_versions":null,"staged_version":"<&>"})",
       1,
       "",
       "TAVREL_REVERT version=<&>",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["\u003c\u0026\u003e"],"staged_version":""})",
       "reverted <&> seq 0 exit_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    const std::string to = c.from == "a" ? "b" : "a";
    const std::string from_runs = "/run/tavrel-test/from-runs", to_runs = "/run/tavrel-test/to-runs";
    if (c.agent.empty()) {
      dev.InstallRealAgent(c.from);
    } else if (c.agent[0] != "-") {
      std::vector<std::string> steps = {"mark=" + from_runs};
      steps.insert(steps.end(), c.agent.begin(), c.agent.end());
      dev.InstallTestAgent(c.from, steps);
    }
    dev.InstallTestAgent(to, {"commit", "mark=" + to_runs, "hang"});
    dev.SetCurrent(c.from);
    dev.WriteState(c.stored);

    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(to_runs).size() == 1; })) << sup.Stderr();
    EXPECT_EQ(dev.State(), c.committed) << "the commit is saved before its reply";
    EXPECT_EQ(dev.Current(), "slots/" + to);
    EXPECT_EQ(FileMode(dev.path("/opt/tavrel/state.json")), 0600u);
    ExpectNoTemporaries();
    if (!c.agent.empty() && c.agent[0] != "-") {
      EXPECT_EQ(ReadLines(from_runs).size(), static_cast<size_t>(c.runs));
    }

    sup.Signal(SIGTERM);
    ExpectCleanExit(sup);
    EXPECT_EQ(dev.State(), c.committed);
    EXPECT_EQ(dev.Current(), "slots/" + to);
    std::vector<std::string> want;
    if (!c.exit_message.empty()) want.assign(static_cast<size_t>(c.runs), c.exit_message);
    want.push_back(c.revert_message);
    want.push_back(kCommitted);
    want.push_back(kKilled);
    EXPECT_THAT(sup.RunMessages(), ElementsAreArray(want));
    EXPECT_EQ(sup.Stdout(), "");
    // The other slot's commit is no event: its build was never installed by an update.
    EXPECT_THAT(HistoryWithoutTimes(), ElementsAreArray({c.event}));
  }
}

// SIGTERM or SIGINT while an agent runs: the agent is killed at once, the run is recorded like
// any other, and a further signal during the stop changes nothing.
struct StopCase {
  const char* name;
  int first, second;
  bool commit;
  std::string stored, stopped, current;
  std::vector<std::string> messages;
};

TEST_F(SystemTest, StopBySignalKillsTheAgentAndRecordsTheRun) {
  const std::vector<StopCase> cases = {
      {"SIGTERM, no commit", SIGTERM, SIGTERM, false,
       R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})", "slots/a", {kKilled}},
      {"SIGINT, no commit", SIGINT, SIGINT, false,
       R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})", "slots/a", {kKilled}},
      {"SIGTERM on the third run without commit reverts", SIGTERM, SIGINT, false,
       R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0"})", "slots/b",
       {kKilled, "TAVREL_REVERT version=2.0"}},
      // A committed agent that keeps running: its commit is in state.json from its reply on.
      {"SIGINT after a commit", SIGINT, SIGTERM, true,
       R"({"active_slot":"a","boot_count":2,"bad_versions":["1.0"],"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["1.0"],"staged_version":""})", "slots/a",
       {kCommitted, kKilled}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    std::vector<std::string> steps;
    if (c.commit) steps.push_back("commit");
    steps.insert(steps.end(), {"mark=/run/tavrel-test/runs", "hang"});
    dev.InstallTestAgent("a", steps);
    dev.InstallTestAgent("b", {"hang"});
    dev.SetCurrent("a");
    dev.WriteState(c.stored);

    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines("/run/tavrel-test/runs").size() == 1; })) << sup.Stderr();
    // The run was counted before the agent started; a commit was saved before its reply.
    std::string counted = c.stored;
    const auto at = counted.find("\"boot_count\":") + 13;
    counted[at] = static_cast<char>(counted[at] + 1);
    if (c.commit) counted = c.stopped;
    EXPECT_EQ(dev.State(), counted);
    struct stat before {};
    ::stat(dev.path("/opt/tavrel/state.json").c_str(), &before);
    // A full exchange after the agent's own: the control socket is being served, and a status
    // report touches nothing.
    EXPECT_EQ(Request(dev.sock(), "status\n", false), "ok\n");
    EXPECT_EQ(dev.State(), counted);
    struct stat during {};
    ::stat(dev.path("/opt/tavrel/state.json").c_str(), &during);
    EXPECT_EQ(during.st_ino, before.st_ino);

    sup.Signal(c.first);
    EXPECT_TRUE(sup.WaitForMessage(kKilled)) << sup.Stderr();
    sup.Signal(c.second);
    ExpectCleanExit(sup);
    EXPECT_EQ(dev.State(), c.stopped);
    EXPECT_EQ(dev.Current(), c.current);
    EXPECT_EQ(ReadLines("/run/tavrel-test/runs").size(), 1u) << "no run may start after the stop";
    EXPECT_THAT(sup.RunMessages(), ElementsAreArray(c.messages));
    // The stop names its signal and sender (this test), before the agent is killed.
    const std::string comm(TrimSpace(ReadFile("/proc/self/comm").value_or("")));
    const auto all = sup.Messages();
    const std::string stop = fmt::format("supervisor: {} from pid {} ({}), stopping",
                                         c.first == SIGTERM ? "SIGTERM" : "SIGINT", ::getpid(), comm);
    const auto line = std::find(all.begin(), all.end(), stop);
    EXPECT_TRUE(line != all.end() && std::find(line, all.end(), kKilled) != all.end()) << sup.Stderr();
  }
}

// commit_deadline: a newly installed build that reports status but never commits is ended at the
// deadline, three times, then given up; a proven build and a run that committed in time run as
// long as they like.
struct DeadlineCase {
  const char* name;
  const char* deadline;              // commit_deadline in agent.yaml
  std::vector<std::string> a_steps;  // slot a: installed by an update, unproven
  std::vector<std::string> b_steps;  // slot b: proven
  const char* wait_for;              // wait until this mark file has two lines, then stop
  std::vector<std::string> messages;
  std::string stopped;
};

TEST_F(SystemTest, CommitDeadlineEndsUnprovenRunsOnly) {
  constexpr const char* kMissed = "supervisor: agent did not commit within 2s";
  const std::vector<DeadlineCase> cases = {
      {"never commits: three ended runs, then the proven build runs past the deadline", "2s",
       {"mark=/run/tavrel-test/a", "status-every=100", "hang"},
       {"mark=/run/tavrel-test/b", "status", "sleep=4000"},
       "/run/tavrel-test/b",
       {kMissed, kKilled, kMissed, kKilled, kMissed, kKilled, "TAVREL_REVERT version=2.0", kKilled},
       R"({"active_slot":"b","boot_count":2,"bad_versions":["2.0"],"staged_version":"2.0","unproven_slots":["a"]})"},
      // A wide margin for the commit on a loaded machine; the run outlasts the deadline.
      {"commits in time: never ended", "10s",
       {"commit", "mark=/run/tavrel-test/a", "sleep=12000"},
       {"mark=/run/tavrel-test/b", "hang"},
       "/run/tavrel-test/a",
       {"supervisor: agent committed build 2.0", "supervisor: agent committed build 2.0", kKilled},
       R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    dev.InstallTestAgent("a", c.a_steps);
    dev.InstallTestAgent("b", c.b_steps);
    WriteFile(dev.path("/opt/tavrel/slots/a/version"), "2.0\n");
    dev.SetCurrent("a");
    dev.WriteState(
        R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0","unproven_slots":["a"]})");
    WriteFile("/etc/tavrel/agent.yaml", std::string("commit_deadline: ") + c.deadline + "\n");

    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(c.wait_for).size() == 2; }, std::chrono::seconds(60)))
        << sup.Stderr();
    sup.Signal(SIGTERM);
    ExpectCleanExit(sup);
    EXPECT_THAT(sup.RunMessages(), ElementsAreArray(c.messages));
    EXPECT_EQ(dev.State(), c.stopped);
  }
}

}  // namespace
}  // namespace tavrel::systest
