// Boot counting that survives the supervisor: a hung build killed with its supervisor, a `current`
// link that disagrees with state.json, a crash-looping build, and kills at every point of a run.
// (A full install file system is a fault-table case of the unit tests.)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/supervise/slots.h"
#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

using ::testing::ElementsAreArray;

constexpr const char* kKilled = "supervisor: agent exited: signal: killed";
constexpr const char* kCommitted = "supervisor: agent committed build of unknown version";

// Kills the supervisor and everything in its group at once, as the service manager does after
// its watchdog fired, and waits until all of it is gone.
void KillAll(SupervisorProcess& sup) {
  ::kill(-sup.pid(), SIGKILL);
  ASSERT_TRUE(sup.WaitExit().has_value()) << sup.Stderr();
}

void ExpectCleanExit(SupervisorProcess& sup) {
  auto status = sup.WaitExit();
  ASSERT_TRUE(status.has_value()) << "supervisor did not exit; stderr:\n" << sup.Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// Names in the install root that interrupted saves, swaps and stagings leave behind.
std::vector<std::string> Temporaries() {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kRoot)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".state.json.") || name == "current.tmp" || name == "tavrel-agent.tmp")
      found.push_back(e.path());
  }
  return found;
}

// A build that hangs before it commits: the service manager's watchdog kills the supervisor with
// its agent, again and again. Each start counts, and the start after the third reverts.
TEST_F(SystemTest, HungBuildKilledThreeTimesIsRevertedOnTheNextStart) {
  Device dev;
  dev.InstallTestAgent("a", {"mark=/run/tavrel-test/a", "hang"});
  dev.InstallTestAgent("b", {"commit", "mark=/run/tavrel-test/b", "hang"});
  dev.SetCurrent("a");
  dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})");
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines("/run/tavrel-test/a").size() == static_cast<size_t>(start); }))
        << sup.Stderr();
    EXPECT_EQ(dev.State(), R"({"active_slot":"a","boot_count":)" + std::to_string(start) +
                               R"(,"bad_versions":null,"staged_version":"2.0"})");
    KillAll(sup);
    EXPECT_THAT(sup.RunMessages(), ElementsAreArray(std::vector<std::string>{}));
  }
  SupervisorProcess sup(dev);
  ASSERT_TRUE(WaitUntil([&] { return ReadLines("/run/tavrel-test/b").size() == 1; })) << sup.Stderr();
  EXPECT_EQ(ReadLines("/run/tavrel-test/a").size(), 3u) << "the hung build started a fourth time";
  EXPECT_EQ(dev.Current(), "slots/b");
  // The other build's commit was saved before its reply.
  EXPECT_EQ(dev.State(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":""})");
  sup.Signal(SIGTERM);
  ExpectCleanExit(sup);
  EXPECT_EQ(dev.State(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":""})");
  EXPECT_THAT(sup.RunMessages(), ElementsAreArray({"TAVREL_REVERT version=2.0", kCommitted, kKilled}));
}

// A newly installed build that commits in every run, and a power cut (the whole process group
// killed at once) a moment after each commit: every commit was saved before its reply, so the
// count is 0 after each cut, the build is marked proven, and it is never given up.
TEST_F(SystemTest, CommitSurvivesAPowerCutRightAfterIt) {
  Device dev;
  dev.InstallTestAgent("a", {"mark=/run/tavrel-test/a", "hang"});
  dev.InstallTestAgent("b", {"commit", "mark=/run/tavrel-test/b", "hang"});
  WriteFile(dev.path("/opt/tavrel/slots/b/version"), "2.0\n");
  dev.SetCurrent("b");
  dev.WriteState(
      R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0","unproven_slots":["b"]})");
  const std::string committed = R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":""})";
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE(start);
    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines("/run/tavrel-test/b").size() == static_cast<size_t>(start); }))
        << sup.Stderr();
    KillAll(sup);
    EXPECT_EQ(dev.State(), committed);
    EXPECT_EQ(dev.Current(), "slots/b");
    EXPECT_THAT(sup.RunMessages(), ElementsAreArray({"supervisor: agent committed build 2.0"}));
  }
  EXPECT_TRUE(ReadLines("/run/tavrel-test/a").empty()) << "the committing build was given up";
}

// state.json is the record: a `current` that names something else is switched back before the
// agent starts, with one line; leftovers of interrupted saves, swaps and stagings are removed.
TEST_F(SystemTest, StartRepairsCurrentAndRemovesLeftovers) {
  struct Case {
    const char* name;
    const char* link;  // "" : missing
    std::string line;
  };
  const std::vector<Case> cases = {
      {"other slot", "slots/a", "supervisor: current repaired: was slots/a, now slots/b (active slot b)"},
      {"missing", "",
       "supervisor: current repaired: was readlink /opt/tavrel/current: No such file or directory, now slots/b "
       "(active slot b)"},
      {"already right", "slots/b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    dev.InstallTestAgent("a", {"mark=/run/tavrel-test/a", "hang"});
    dev.InstallTestAgent("b", {"commit", "mark=/run/tavrel-test/b", "hang"});
    if (*c.link) {
      ASSERT_EQ(::symlink(c.link, dev.path("/opt/tavrel/current").c_str()), 0);
    }
    dev.WriteState(R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":""})");
    for (const char* left : {"/opt/tavrel/.state.json.2857", "/opt/tavrel/.state.json.11",
                             "/opt/tavrel/slots/a/tavrel-agent.tmp", "/opt/tavrel/slots/b/tavrel-agent.tmp"})
      WriteFile(dev.path(left), "partial");
    ASSERT_EQ(::symlink("slots/a", dev.path("/opt/tavrel/current.tmp").c_str()), 0);

    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines("/run/tavrel-test/b").size() == 1; })) << sup.Stderr();
    EXPECT_TRUE(ReadLines("/run/tavrel-test/a").empty());
    EXPECT_EQ(dev.Current(), "slots/b");
    EXPECT_THAT(Temporaries(), ElementsAreArray(std::vector<std::string>{}));
    sup.Signal(SIGTERM);
    ExpectCleanExit(sup);
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    want.push_back(kCommitted);
    want.push_back(kKilled);
    EXPECT_THAT(sup.RunMessages(), ElementsAreArray(want));
  }
}

// A build that exits at once, failing or committing: the loop backs off instead of spinning (and
// rewriting state.json thousands of times a second), and the failing build is still reverted
// after its third run. The agent's own line on standard error marks each run.
struct CrashLoopCase {
  const char* name;
  std::vector<std::string> a, b;  // test-agent steps of each slot
  const char* wait_for;           // the message after which the loop runs on for `seconds`
  int seconds;
  long max_runs;                  // thousands without a back-off
  std::function<void(const std::vector<std::string>& msgs, const Device& dev)> check;
};

TEST_F(SystemTest, CrashLoopBacksOff) {
  const std::vector<CrashLoopCase> cases = {
      {"failing build, still reverted", {"say=run a"}, {"say=run b", "exit=1"}, "TAVREL_REVERT version=2.0", 10, 30,
       [](const std::vector<std::string>& msgs, const Device& dev) {
         ASSERT_GE(msgs.size(), 5u);
         EXPECT_THAT(std::vector<std::string>(msgs.begin(), msgs.begin() + 5),
                     ElementsAreArray({"NO HEADER: run a", "NO HEADER: run a", "NO HEADER: run a",
                                       "TAVREL_REVERT version=2.0", "NO HEADER: run b"}));
         // One state.json per run at most: the record stays a valid, reverted one.
         EXPECT_TRUE(dev.State()->starts_with(R"({"active_slot":")")) << *dev.State();
       }},
      {"committing build backs off too", {"commit", "say=run a"}, {"hang"}, "NO HEADER: run a", 5, 20,
       [](const std::vector<std::string>&, const Device& dev) {
         // The first commit cleared the staged version; the stop may have cut a run short before its
         // commit.
         EXPECT_THAT(dev.State().value_or(""),
                     ::testing::AnyOf(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})",
                                      R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    dev.InstallTestAgent("a", c.a);
    dev.InstallTestAgent("b", c.b);
    dev.SetCurrent("a");
    dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})");
    SupervisorProcess sup(dev);
    ASSERT_TRUE(sup.WaitForMessage(c.wait_for)) << sup.Stderr();
    WaitUntil([] { return false; }, std::chrono::seconds(c.seconds));
    sup.Signal(SIGTERM);
    ExpectCleanExit(sup);
    const auto msgs = sup.RunMessages();
    const auto runs = std::count_if(msgs.begin(), msgs.end(), [](const std::string& m) {
      return m == "NO HEADER: run a" || m == "NO HEADER: run b";
    });
    EXPECT_LE(runs, c.max_runs) << sup.Stderr();
    c.check(msgs, dev);
    EXPECT_THAT(Temporaries(), ElementsAreArray(std::vector<std::string>{}));
  }
}

// A build that fails at once is reverted to a good one that commits. The supervisor is killed at
// each step of that in turn; a fresh one then takes over. Whatever the step: state.json loads,
// `current` matches it once a run started, no temporary is left, the bad build runs at most three
// times and is given up exactly once, and the good build's commit is recorded.
TEST_F(SystemTest, KilledAtAnyStepOfARunTheNextStartCarriesOn) {
  const std::string first = R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"2.0"})";
  bool covered = false;
  for (int k = 1; k <= 40 && !covered; ++k) {
    SCOPED_TRACE(::testing::Message() << "killed at event " << k);
    ResetMounts();
    Device dev;
    dev.InstallTestAgent("a", {"mark=/run/tavrel-test/a", "exit=1"});
    dev.InstallTestAgent("b", {"commit", "mark=/run/tavrel-test/b", "hang"});
    dev.SetCurrent("a");
    dev.WriteState(first);
    {
      SupervisorProcess sup(dev);
      KillAtEvent killer(sup.pid(), k);
      ASSERT_TRUE(WaitUntil([&] { return killer.fired() || !ReadLines("/run/tavrel-test/b").empty(); }))
          << sup.Stderr();
      covered = !killer.fired();
      if (covered) {
        sup.Signal(SIGTERM);
      }
      ASSERT_TRUE(sup.WaitExit().has_value()) << sup.Stderr();
    }
    auto loaded = LoadState(dev.path("/opt/tavrel/state.json"));
    ASSERT_TRUE(loaded) << loaded.error().message();

    SupervisorProcess sup(dev);
    const size_t b_runs = ReadLines("/run/tavrel-test/b").size();
    ASSERT_TRUE(WaitUntil([&] { return ReadLines("/run/tavrel-test/b").size() > b_runs; })) << sup.Stderr();
    EXPECT_EQ(dev.Current(), "slots/b");
    EXPECT_THAT(Temporaries(), ElementsAreArray(std::vector<std::string>{}));
    EXPECT_LE(ReadLines("/run/tavrel-test/a").size(), 3u);
    sup.Signal(SIGTERM);
    ExpectCleanExit(sup);
    EXPECT_EQ(dev.State(), R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":""})");
    EXPECT_EQ(dev.Current(), "slots/b");
  }
  EXPECT_TRUE(covered) << "the kills never got past the first run of the good build";
}

}  // namespace
}  // namespace tavrel::systest
