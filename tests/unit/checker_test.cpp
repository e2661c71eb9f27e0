// The update checker against a scripted loopback server: the check's order and log lines, what a
// failure leaves, and the timer and wake-up of the checker loop.
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/update/checker.h"
#include "internal/update/updatestate.h"
#include "tests/unit/fault_ops.h"
#include "tests/unit/update_fixture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(NextUpdateInterval, WithinSixHoursAndHalfAnHour) {
  std::mt19937_64 gen(42), same(42);
  int64_t lo = INT64_MAX, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    int64_t d = NextUpdateInterval(&gen);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    ASSERT_GE(d, 6 * 3600 * kSecond);
    ASSERT_LT(d, 6 * 3600 * kSecond + 30 * 60 * kSecond);
  }
  // The draws spread over the window and come from the generator given.
  EXPECT_LT(lo, 6 * 3600 * kSecond + 60 * kSecond);
  EXPECT_GT(hi, 6 * 3600 * kSecond + 29 * 60 * kSecond);
  std::mt19937_64 again(42);
  EXPECT_EQ(NextUpdateInterval(&again), NextUpdateInterval(&same));
  int64_t own = NextUpdateInterval();
  EXPECT_GE(own, 6 * 3600 * kSecond);
}

TEST_F(UpdateTest, UpdateStagesSwitchesAndSignalsOnce) {
  publish(5, "2.0", "new agent build");
  ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(state(),
            R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9"],"staged_version":"2.0","unproven_slots":["b"]})");
  EXPECT_EQ(current(), "slots/b");
  EXPECT_EQ(slot("b"), "new agent build");
  EXPECT_EQ(slot("a"), "old a");
  struct stat st {};
  ASSERT_EQ(::stat((target_.Root + "/slots/b/tavrel-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(target_.Root + "/slots/b/tavrel-agent.tmp"));
  EXPECT_EQ(lines(), std::vector<std::string>{"TAVREL_UPDATE staged version=2.0 slot=b"});
  EXPECT_EQ(signals_.load(), 1);
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(),
            R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":""})");
}

TEST_F(UpdateTest, NoOpDecisionsLogAndSaveTheState) {
  struct Case {
    const char* name;
    int64_t seq;
    int rollout;
    const char* expires;
    const char* min;
    std::vector<std::string> want_lines;
    const char* want_state;
  } cases[] = {
      {"skip without alarm", 7, 0, "2999-01-01T00:00:00Z", "1.5",
       {"update: no-op action=skip reason=not_in_rollout"},
       R"({"last_seq":6,"last_version":"","min_agent_version_seen":"1.5","seen_manifest":{"seq":7,"issued":""}})"},
      {"refuse with alarm", 7, 100, "2000-01-01T00:00:00Z", "",
       {"TAVREL_ALARM stale_manifest reason=stale_manifest", "update: no-op action=refuse reason=stale_manifest"},
       R"({"last_seq":6,"last_version":"","min_agent_version_seen":"","seen_manifest":{"seq":7,"issued":""}})"},
      {"rollback", 5, 100, "2999-01-01T00:00:00Z", "",
       {"TAVREL_ALARM rollback_manifest reason=rollback_manifest",
        "update: no-op action=refuse reason=rollback_manifest"},
       R"({"last_seq":6,"last_version":"","min_agent_version_seen":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {6, "", ""}));
    publish(c.seq, "2.0", "build", c.rollout, c.expires, c.min);
    ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
    EXPECT_EQ(lines(), c.want_lines);
    EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), c.want_state);
    EXPECT_EQ(signals_.load(), 0);
    EXPECT_EQ(current(), "slots/a");
  }
}

TEST_F(UpdateTest, FailuresAndWhatTheyLeave) {
  const std::string before_state = state();
  // Fetch failure: update-state neither read nor written.
  routes_.set("/v1/update/manifest.json", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
  writeFile(deps_.UpdateStatePath, "not json");
  EXPECT_EQ(CheckAndApply(ctx_, target_, deps_).Err.message(), "get manifest: status 500");
  // Load failure.
  publish(5, "2.0", "build");
  Error e = CheckAndApply(ctx_, target_, deps_).Err;
  EXPECT_TRUE(e.message().starts_with("load update-state: parse " + deps_.UpdateStatePath + ": ")) << e.message();
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), "not json");
  // Save failure: nothing installed.
  fs::remove(deps_.UpdateStatePath);
  UpdateDeps unsaveable = deps_;
  unsaveable.UpdateStatePath = dir_.path() + "/missing-dir/update-state.json";
  e = CheckAndApply(ctx_, target_, unsaveable).Err;
  EXPECT_TRUE(e.message().starts_with("save update-state: create temp: ")) << e.message();
  EXPECT_EQ(routes_.hits("/agent"), 0);
  // An install that fails is not retried for the same manifest. Reading stops one byte past the
  // expected size.
  routes_.set("/agent", Ok("tampered"));
  e = CheckAndApply(ctx_, target_, deps_).Err;
  EXPECT_EQ(e.message(), "stage 2.0 into slot b: staged size over manifest size 5: more bytes arrived than announced");
  EXPECT_EQ(state(), before_state);
  EXPECT_EQ(current(), "slots/a");
  EXPECT_EQ(slot("b"), "old b");
  EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(lines().back(), "update: no-op action=skip reason=seq_not_new");
  EXPECT_EQ(routes_.hits("/agent"), 1);
  EXPECT_EQ(signals_.load(), 0);
}

// A build that never arrived whole leaves the release open (the floor it raised stays); the next
// check of the same manifest downloads it again and installs it, which closes the release.
TEST_F(UpdateTest, FailedTransferIsRetriedAtTheNextCheck) {
  const std::string build = "new agent build";
  struct Case {
    const char* name;
    std::string response;
    std::string want_error;
  } cases[] = {
      {"status 503", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", "stage 2.0 into slot b: download artifact: status 503"},
      {"body one byte short", Ok(build.substr(1)), "stage 2.0 into slot b: staged size 14 != manifest size 15"},
      {"connection cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nnew", "stage 2.0 into slot b: stream artifact: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {4, "1.0", "0.5"}));
    state(R"({"active_slot":"a","boot_count":1,"bad_versions":["0.9"],"staged_version":""})");
    ASSERT_FALSE(SwapCurrent(target_.Root, "a"));
    writeFile(target_.Root + "/slots/b/tavrel-agent", "old b");
    signals_ = 0;
    publish(5, "2.0", build, 100, "2999-01-01T00:00:00Z", "1.5");
    routes_.set("/agent", c.response);
    Error e = CheckAndApply(ctx_, target_, deps_).Err;
    EXPECT_TRUE(e.message().starts_with(c.want_error)) << e.message();
    // The release is recorded as open, never by lowering last_seq.
    EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(),
              R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":"1.5",)"
              R"("open_release":{"seq":5,"version":"2.0","sha256":")" + sha256Hex(build) + R"("}})");
    EXPECT_EQ(lines(), std::vector<std::string>{"update: release seq=5 version=2.0 not installed; the next check tries it again"});
    EXPECT_EQ(slot("b"), "old b");
    EXPECT_EQ(current(), "slots/a");

    routes_.set("/agent", Ok(build));
    ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
    EXPECT_EQ(slot("b"), build);
    EXPECT_EQ(current(), "slots/b");
    EXPECT_EQ(signals_.load(), 1);
    EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":"1.5"})");
  }
}

// Every content the update-state file ever had, in order (recorded at the rename of each save).
std::vector<std::string> g_update_states;
int recordUpdateState(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/update-state.json")) g_update_states.push_back(ReadFile(from).value_or("?"));
  return ::rename(from, to);
}

// A release whose build cannot be fetched stays open without last_seq ever falling, so an older
// signed manifest offered meanwhile is refused as a rollback; the open release is retried while
// the manifest still offers it, and closed once installed or superseded by a newer seq.
TEST_F(UpdateTest, OpenReleaseNeverLowersLastSeq) {
  const std::string b6 = "build of 1.5", b7 = "build of 2.0", b8 = "build of 3.0";
  const std::string open7 = R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":"",)"
                            R"("open_release":{"seq":7,"version":"2.0","sha256":")" + sha256Hex(b7) + R"("}})";
  const std::string closed7 = R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":""})";
  const std::string closed7_seen8 =
      R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":"","seen_manifest":{"seq":8,"issued":""}})";
  const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  struct Step {
    const char* name;
    int64_t seq;
    std::string version, build;
    int rollout;
    bool build_missing;
    std::string want_error;
    std::vector<std::string> want_lines;
    std::string want_state;
    std::string want_b;
    bool downloads;
  };
  const std::string retry_line = "update: release seq=7 version=2.0 not installed; the next check tries it again";
  const std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
      {"retried until installed",
       {
           {"seq 7, its build missing", 7, "2.0", b7, 100, true, "stage 2.0 into slot b: download artifact: status 404",
            {retry_line}, open7, "old b", true},
           {"the older seq 6", 6, "1.5", b6, 100, false, "",
            {"TAVREL_ALARM rollback_manifest reason=rollback_manifest", "update: no-op action=refuse reason=rollback_manifest"},
            open7, "old b", false},
           {"seq 7 lowered to 0 %", 7, "2.0", b7, 0, false, "", {"update: no-op action=skip reason=not_in_rollout"},
            open7, "old b", false},
           {"seq 7 with its build", 7, "2.0", b7, 100, false, "", {"TAVREL_UPDATE staged version=2.0 slot=b"}, closed7,
            b7, true},
           {"seq 7 once more", 7, "2.0", b7, 100, false, "", {"update: no-op action=skip reason=seq_not_new"}, closed7,
            b7, false},
       }},
      {"superseded by a newer seq",
       {
           {"seq 7, its build missing", 7, "2.0", b7, 100, true, "stage 2.0 into slot b: download artifact: status 404",
            {retry_line}, open7, "old b", true},
           {"seq 8, not for this device", 8, "3.0", b8, 0, false, "", {"update: no-op action=skip reason=not_in_rollout"},
            closed7_seen8, "old b", false},
           {"seq 7 again: superseded by the seq 8 seen", 7, "2.0", b7, 100, false, "",
            {"TAVREL_ALARM rollback_manifest reason=rollback_manifest", "update: no-op action=refuse reason=rollback_manifest"},
            closed7_seen8, "old b", false},
       }},
  };
  FileOps ops = FileOps::Real();
  ops.rename = recordUpdateState;
  target_.Ops = &ops;
  for (const auto& [script, steps] : scripts) {
    SCOPED_TRACE(script);
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {5, "1.0", ""}));
    state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
    ASSERT_FALSE(SwapCurrent(target_.Root, "a"));
    writeFile(target_.Root + "/slots/b/tavrel-agent", "old b");
    g_update_states.clear();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      {
        std::lock_guard lock(mu_);
        lines_.clear();
      }
      publish(step.seq, step.version, step.build, step.rollout);
      if (step.build_missing) routes_.set("/agent", kNotFound);
      const int hits = routes_.hits("/agent");
      Error e = CheckAndApply(ctx_, target_, deps_).Err;
      EXPECT_EQ(e.message(), step.want_error);
      EXPECT_EQ(lines(), step.want_lines);
      EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), step.want_state);
      EXPECT_EQ(slot("b"), step.want_b);
      EXPECT_EQ(routes_.hits("/agent") > hits, step.downloads);
    }
    // At no moment did the file hold a seq below 7.
    ASSERT_FALSE(g_update_states.empty());
    for (const auto& saved : g_update_states) {
      auto st = DecodeUpdateState(saved);
      ASSERT_TRUE(st.has_value()) << saved;
      EXPECT_EQ(st->LastSeq, 7) << saved;
    }
  }
}

// The release was installed, or installed and given up, by a run that was killed before it could
// close it: the next check closes it without a download. A slot that holds the build without
// having been switched to gets it installed again.
TEST_F(UpdateTest, AReleaseAlreadyInASlotIsClosedNotInstalledAgain) {
  const std::string build = "build of 2.0";
  struct Case {
    const char* name;
    std::string state;
    const char* current;
    std::string a_build, a_version, b_build, b_version;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"switched, the close cut off",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9"],"staged_version":"2.0","unproven_slots":["b"]})", "b",
       "old a", "", build, "2.0\n",
       {"update: release seq=7 version=2.0 is installed; closed", "update: no-op action=skip reason=seq_not_new"}},
      {"switched, then reverted",
       R"({"active_slot":"a","boot_count":1,"bad_versions":["0.9","2.0"],"staged_version":"2.0","unproven_slots":["b"]})",
       "a", "old a", "", build, "2.0\n",
       {"update: release seq=7 version=2.0 was installed and given up; closed",
        "update: no-op action=skip reason=seq_not_new"}},
      {"reverted, and the old build committed since",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["0.9","2.0"],"staged_version":"","unproven_slots":["b"]})", "a",
       "old a", "", build, "2.0\n",
       {"update: release seq=7 version=2.0 was installed and given up; closed",
        "update: no-op action=skip reason=seq_not_new"}},
      {"in slot b, never switched to",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["0.9"],"staged_version":"","unproven_slots":["b"]})", "a",
       "old a", "", build, "2.0\n", {"TAVREL_UPDATE staged version=2.0 slot=b"}},
      {"the running slot's version file names it, its build is another",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["0.9"],"staged_version":""})", "a", "old a", "2.0\n",
       "old b", "", {"TAVREL_UPDATE staged version=2.0 slot=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    signals_ = 0;
    state(c.state);
    ASSERT_FALSE(SwapCurrent(target_.Root, c.current));
    for (const auto& [s, exe, version] : {std::tuple{"a", c.a_build, c.a_version}, std::tuple{"b", c.b_build, c.b_version}}) {
      writeFile(target_.Root + "/slots/" + s + "/tavrel-agent", exe);
      fs::remove(target_.Root + "/slots/" + s + "/version");
      if (!version.empty()) writeFile(target_.Root + "/slots/" + s + "/version", version);
    }
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {7, "2.0", "", OpenRelease{7, "2.0", sha256Hex(build)}}));
    publish(7, "2.0", build);
    const int hits = routes_.hits("/agent");
    EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
    EXPECT_EQ(lines(), c.want_lines);
    const bool installs = c.want_lines[0].starts_with("TAVREL_UPDATE");
    EXPECT_EQ(routes_.hits("/agent"), hits + (installs ? 1 : 0));
    EXPECT_EQ(signals_.load(), installs ? 1 : 0);
    EXPECT_EQ(slot("a"), c.a_build);
    EXPECT_EQ(slot("b"), build);
    EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":""})");
  }
}

// While the running build has not committed, the only proven build (in the other slot) is never
// overwritten: the release waits, open, and is installed once the running build has proven itself.
TEST_F(UpdateTest, AnUnprovenBuildIsNeverUpdatedOver) {
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0","unproven_slots":["b"]})");
  ASSERT_FALSE(SwapCurrent(target_.Root, "b"));
  writeFile(target_.Root + "/slots/a/tavrel-agent", "build of 1.0");
  writeFile(target_.Root + "/slots/a/version", "1.0\n");
  ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {5, "2.0", ""}));
  const std::string build = "build of 3.0";
  publish(8, "3.0", build);
  ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(lines(), std::vector<std::string>{"update: no-op action=skip reason=running_unproven"});
  EXPECT_EQ(slot("a"), "build of 1.0");
  EXPECT_EQ(ReadFile(target_.Root + "/slots/a/version").value(), "1.0\n");
  EXPECT_EQ(routes_.hits("/agent"), 0);
  EXPECT_EQ(signals_.load(), 0);
  const std::string open8 = R"({"last_seq":8,"last_version":"3.0","min_agent_version_seen":"",)"
                            R"("open_release":{"seq":8,"version":"3.0","sha256":")" + sha256Hex(build) + R"("}})";
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), open8);
  // An older seq is still refused meanwhile.
  publish(7, "2.5", "build of 2.5");
  ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(lines().back(), "update: no-op action=refuse reason=rollback_manifest");
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), open8);

  // The running build commits.
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":""})");
  publish(8, "3.0", build);
  ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(lines().back(), "TAVREL_UPDATE staged version=3.0 slot=a");
  EXPECT_EQ(slot("a"), build);
  EXPECT_EQ(state(), R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"3.0","unproven_slots":["a"]})");
  EXPECT_EQ(signals_.load(), 1);
}

// A release left open by the previous run is tried again soon after a start, on the schedule of a
// failed check, not after the normal interval.
TEST_F(UpdateTest, AnOpenReleaseIsRetriedSoonAfterAStart) {
  const std::string build = "build of 2.0";
  publish(7, "2.0", build);
  ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {7, "2.0", "", OpenRelease{7, "2.0", sha256Hex(build)}}));
  deps_.RetryBase = kMillisecond;
  std::thread checker([&] { RunUpdateChecker(ctx_, target_, nullptr, deps_); });
  for (int i = 0; i < 20000 && signals_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx_.Cancel();
  checker.join();
  EXPECT_EQ(signals_.load(), 1) << "no check without a wake-up";
  EXPECT_EQ(slot("b"), build);
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":""})");
}

TEST_F(UpdateTest, CheckerRunsOnWakeAndStopsOnCancel) {
  publish(9, "2.0", "build", 0);
  deps_.RequestFloor = kMillisecond;
  WakeSource wake;
  std::thread checker([&] { RunUpdateChecker(ctx_, target_, &wake, deps_); });
  wake.Post();
  // The first line is the next-check line at start; each check adds one.
  for (int i = 0; i < 10000 && lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  routes_.set("/v1/update/manifest.json", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  wake.Post();
  for (int i = 0; i < 10000 && lines().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx_.Cancel();
  checker.join();
  std::vector<std::string> got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].starts_with("update: next check at ")) << got[0];  // once, at start
  got.erase(got.begin());
  EXPECT_EQ(got, (std::vector<std::string>{"update: no-op action=skip reason=not_in_rollout",
                                           "update: check failed: get manifest: status 503"}));
  EXPECT_EQ(routes_.hits("/v1/update/manifest.json"), 2);  // no check at start, one per wake-up
}

template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

// Accepts every manifest. Each call (one per check) is counted and its monotonic time kept, and
// waits until it is let go, so the test knows a check is running.
class GatedVerifier : public Verifier {
 public:
  Error Verify(std::string_view) override {
    std::unique_lock lock(mu_);
    calls_.push_back(MonoNanos());
    const size_t me = calls_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me; });
    return {};
  }
  // Lets the first n calls return.
  void release(size_t n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  // Waits for the n-th call; its time.
  int64_t waitCall(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
    return calls_.size() >= n ? calls_[n - 1] : -1;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t released_ = 0;
  std::vector<int64_t> calls_;
};

// A burst of requests costs one check at once and one more once the floor after it has passed,
// however many requests it holds; a request during a check or the floor is never lost. Only the
// first request of a burst tells its caller that it begins one (the caller's one log line).
TEST_F(UpdateTest, RequestedChecksCoalesceBehindAFloor) {
  publish(9, "2.0", "build", 0);
  auto gate = std::make_shared<GatedVerifier>();
  deps_.Verifier = gate;
  deps_.RequestFloor = 50 * kMillisecond;
  std::mutex mu;
  std::vector<int64_t> ended;  // monotonic, after each check
  deps_.Observe = [&](const CheckerEvent& ev) {
    std::lock_guard lock(mu);
    if (ev.Check) ended.push_back(MonoNanos());
  };
  WakeSource wake;
  std::thread checker([&] { RunUpdateChecker(ctx_, target_, &wake, deps_); });
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    gate->release(SIZE_MAX);
    ctx_.Cancel();
    checker.join();
  }};

  EXPECT_TRUE(wake.Post());
  ASSERT_GT(gate->waitCall(1), 0);
  int fresh = 0;
  for (int i = 0; i < 1000; ++i) fresh += wake.Post() ? 1 : 0;  // during the first check
  EXPECT_EQ(fresh, 0);
  const int64_t released = MonoNanos();
  gate->release(1);
  // The thousand requests are one check, started no sooner than the floor after the first ended.
  const int64_t second = gate->waitCall(2);
  ASSERT_GT(second, 0);
  EXPECT_GE(second - released, deps_.RequestFloor);
  EXPECT_FALSE(wake.Post());  // during the second check: the same burst, and one more check
  gate->release(3);
  ASSERT_GT(gate->waitCall(3), 0);
  int64_t last_end = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    if (ended.size() < 3) return false;
    last_end = ended[2];
    return true;
  }));
  EXPECT_EQ(gate->calls(), 3u);
  EXPECT_EQ(routes_.hits("/v1/update/manifest.json"), 3);
  // Once the floor after the burst's last check has passed, a request begins a new burst.
  ASSERT_TRUE(eventually([&] { return MonoNanos() >= last_end + deps_.RequestFloor; }));
  gate->release(4);
  EXPECT_TRUE(wake.Post());
  ASSERT_GT(gate->waitCall(4), 0);
}

// What a peer sends reaches the log and the status only in bounded, escaped form: a megabyte where
// a number belongs, a Location with line separators, a long redirect target.
TEST_F(UpdateTest, PeerTextInFailedChecksIsBoundedAndEscaped) {
  const std::string digits((1 << 20) - 30, '7');
  const std::string far = "http://127.0.0.1:1/" + std::string(4000, 'a');
  struct Case {
    const char* name;
    std::string response;
    std::string want;  // the log line, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"a megabyte of digits as seq", Ok(R"({"schema":1,"seq":)" + digits + "}"),
       "update: check failed: parse manifest: number overflow parsing '" + std::string(375, '7') + "...(" +
           std::to_string(digits.size() + 1 - 375) + " more bytes)",
       false},
      {"line separators in a Location",
       "HTTP/1.1 302 Found\r\nLocation: http://bad\xE2\x80\xA8host\xC2\x85/x\xE2\x80\xA9\r\nContent-Length: 0\r\n\r\n",
       "update: check failed: get manifest: Get \"" + server_.Url("/v1/update/manifest.json") +
           "\": failed to parse Location header: parse \"http://bad\\u2028host\\u0085/x\\u2029\": invalid character "
           "\"\\xe2\" in host name",
       false},
      {"a long Location", "HTTP/1.1 302 Found\r\nLocation: " + far + "\r\nContent-Length: 0\r\n\r\n",
       "update: check failed: get manifest: Get \"" + Clip(far) + "\": ", true},
  };
  std::mutex mu;
  std::vector<std::string> errors;
  deps_.RequestFloor = kMillisecond;
  deps_.Observe = [&](const CheckerEvent& ev) {
    std::lock_guard lock(mu);
    if (ev.Check) errors.push_back(ev.Check->Error);
  };
  WakeSource wake;
  std::thread checker([&] { RunUpdateChecker(ctx_, target_, &wake, deps_); });
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_.set("/v1/update/manifest.json", c.response);
    wake.Post();
    ++n;
    std::string error;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      if (errors.size() < n) return false;
      error = errors.back();
      return true;
    }));
    const std::string line = lines().back();
    if (c.prefix) {
      EXPECT_TRUE(line.starts_with(c.want)) << line;
    } else {
      EXPECT_EQ(line, c.want);
    }
    EXPECT_LT(line.size(), 600u);
    // The status gets the same text, unescaped (its JSON form escapes what it must).
    EXPECT_EQ("update: check failed: " + EscapeLogText(error), line);
  }
  ctx_.Cancel();
  checker.join();
}

// A kill during a save of the update-state or of the kept signing keys leaves a temporary beside
// it; the checker removes those when it starts, before any check could be writing one.
TEST_F(UpdateTest, StartRemovesTemporariesOfItsFiles) {
  deps_.SigningKeysPath = dir_.path() + "/signing-keys.json";
  const std::vector<std::string> stale = {".update-state.json.123", ".signing-keys.json.4294967295"};
  const std::vector<std::string> kept = {".update-state.json.tmp", ".device_id.5", "update-state.json.7"};
  for (const auto& n : stale) writeFile(dir_.path() + "/" + n, "{");
  for (const auto& n : kept) writeFile(dir_.path() + "/" + n, "{");
  std::thread checker([&] { RunUpdateChecker(ctx_, target_, nullptr, deps_); });
  eventually([&] { return !lines().empty(); });  // the next-check line comes after the clean-up
  ctx_.Cancel();
  checker.join();
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir_.path() + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir_.path() + "/" + n)) << n;
}

TEST_F(UpdateTest, FailedChecksAreRetriedSoonerUntilOneSucceeds) {
  routes_.set("/v1/update/manifest.json", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  std::mutex mu;
  std::vector<CheckerEvent> events;
  deps_.RetryBase = kMillisecond;
  deps_.Observe = [&](const CheckerEvent& ev) {
    std::lock_guard lock(mu);
    events.push_back(ev);
    // After three failures the service recovers.
    if (events.size() == 4) publish(9, "2.0", "build", 0);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  WakeSource wake;
  std::thread checker([&] { RunUpdateChecker(ctx_, target_, &wake, deps_); });
  // One wake-up starts the first check; only the retry timer can start the ones after it.
  wake.Post();
  for (int i = 0; i < 20000 && count() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx_.Cancel();
  checker.join();
  ASSERT_GE(events.size(), 5u);
  EXPECT_FALSE(events[0].Check);  // the arming at start
  EXPECT_GE(events[0].NextCheck - WallNanos(), 5 * 3600 * kSecond);
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(events[i].Check);
    EXPECT_EQ(events[i].Check->Error, "get manifest: status 503");
    EXPECT_EQ(events[i].Check->Action, "");
    EXPECT_LT(events[i].NextCheck - events[i].Check->Time, 5 * 3600 * kSecond);
  }
  ASSERT_TRUE(events[4].Check);
  EXPECT_EQ(events[4].Check->Error, "");
  EXPECT_EQ(events[4].Check->Action, "skip");
  EXPECT_EQ(events[4].Check->Reason, "not_in_rollout");
  EXPECT_FALSE(events[4].Installed);
  // Success brings back the normal interval.
  EXPECT_GE(events[4].NextCheck - events[4].Check->Time, 6 * 3600 * kSecond - kSecond);
  EXPECT_EQ(routes_.hits("/v1/update/manifest.json"), static_cast<int>(events.size()) - 1);
}

TEST_F(UpdateTest, AnInstalledUpdateIsReportedToTheObserver) {
  publish(5, "2.0", "new agent build");
  // The stop ends the process: the observer must hear of the new build before it.
  std::vector<std::pair<CheckerEvent, int>> heard;
  deps_.Observe = [&](const CheckerEvent& ev) { heard.emplace_back(ev, signals_.load()); };
  CheckResult out = CheckAndApply(ctx_, target_, deps_);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Action, "update");
  EXPECT_EQ(out.Installed, "2.0");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].second, 0) << "told after the stop";
  ASSERT_TRUE(heard[0].first.Installed);
  EXPECT_EQ(heard[0].first.Installed->Version, "2.0");
  ASSERT_TRUE(heard[0].first.Check);
  EXPECT_EQ(heard[0].first.Check->Action, "update");
  EXPECT_EQ(signals_.load(), 1);
  heard.clear();
  // A failed install names no version. (The new build committed meanwhile.)
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9"],"staged_version":""})");
  publish(6, "2.1", "x", 100);
  routes_.set("/agent", Ok("tampered"));
  CheckResult failed = CheckAndApply(ctx_, target_, deps_);
  EXPECT_TRUE(failed.Err);
  EXPECT_EQ(failed.Action, "update");
  EXPECT_EQ(failed.Installed, "");
  EXPECT_TRUE(heard.empty());
}

// A manifest as the publisher re-signs it: the build "build of 2.0" as version 2.0 on "stable".
std::string signedAt(const std::string& agent_url, int64_t seq, const std::string& issued, int percent,
                     const std::string& report_url = "", const std::string& expires = "2999-01-01T00:00:00Z") {
  const std::string build = "build of 2.0";
  std::string doc = fmt::format(
      R"({{"schema":1,"seq":{},"issued":"{}","expires":"{}","channels":{{"stable":{{"version":"2.0","rollout_percent":{}}}}},)"
      R"("artifacts":{{"linux/amd64":{{"url":"{}","sha256":"{}","size":{}}}}})",
      seq, issued, expires, percent, agent_url, sha256Hex(build), build.size());
  if (!report_url.empty()) doc += fmt::format(R"(,"report_url":"{}")", report_url);
  return doc + "}";
}

// Where reports go is taken only from a manifest that was not refused as a replay, a rollback or
// stale; one without report_url turns reports off.
TEST_F(UpdateTest, ReportURLComesOnlyFromManifestsThatWereNotRefused) {
  auto events = std::make_shared<EventRecorder>(dir_.path() + "/events.json");
  deps_.Events = events;
  routes_.set("/agent", Ok("build of 2.0"));
  const std::string agent = server_.Url("/agent");
  struct Step {
    const char* name;
    std::string doc;
    const char* reason;
    const char* want_url;
  };
  const Step steps[] = {
      {"seq 7 with a report URL, not for this device", signedAt(agent, 7, "2026-01-01T10:00:00Z", 0, "https://r.test/a"),
       "not_in_rollout", "https://r.test/a"},
      {"seq 7 re-signed with another", signedAt(agent, 7, "2026-01-01T11:00:00Z", 0, "https://r.test/b"),
       "not_in_rollout", "https://r.test/b"},
      {"the earlier seq 7 replayed", signedAt(agent, 7, "2026-01-01T10:00:00Z", 0, "https://r.test/a"),
       "rollback_manifest", "https://r.test/b"},
      {"seq 8, stale", signedAt(agent, 8, "2026-01-02T00:00:00Z", 0, "https://evil.test/", "2001-01-01T00:00:00Z"),
       "stale_manifest", "https://r.test/b"},
      {"seq 9 without one: reports off", signedAt(agent, 9, "2026-01-03T00:00:00Z", 0), "not_in_rollout", ""},
      {"seq 9 re-signed with one again", signedAt(agent, 9, "2026-01-03T01:00:00Z", 0, "https://r.test/c"),
       "not_in_rollout", "https://r.test/c"},
      {"seq 10 installs, keeping it", signedAt(agent, 10, "2026-01-04T00:00:00Z", 100, "https://r.test/c"), "ok",
       "https://r.test/c"},
      {"seq 9 replayed", signedAt(agent, 9, "2026-01-03T00:00:00Z", 0), "rollback_manifest", "https://r.test/c"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    routes_.set("/v1/update/manifest.json", Ok(step.doc));
    CheckResult r = CheckAndApply(ctx_, target_, deps_);
    EXPECT_EQ(r.Reason, step.reason) << r.Err.message();
    EXPECT_EQ(events->Load().value().ReportURL, step.want_url);
  }
}

// A halt (the same seq re-signed at 0 %) against replays of the manifest before it, with the
// device killed at every step of the halt's check: whatever the kill left, the update-state is the
// one before the halt or the one after it, and once it is the one after, neither the replay nor
// an earlier seq installs anything.
TEST_F(UpdateTest, AHaltHoldsAgainstReplaysAcrossKills) {
  const std::string agent = server_.Url("/agent");
  const std::string offer = signedAt(agent, 7, "2026-01-01T10:00:00Z", 100);
  const std::string halt = signedAt(agent, 7, "2026-01-01T11:00:00Z", 0);
  const std::string older = signedAt(agent, 6, "2026-01-01T09:00:00Z", 100);
  const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // The device chose the offer, and its download failed: the release is open.
  auto open = [&] {
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {5, "1.0", ""}));
    routes_.set("/v1/update/manifest.json", Ok(offer));
    routes_.set("/agent", kNotFound);
    CheckResult r = CheckAndApply(ctx_, target_, deps_);
    ASSERT_EQ(r.Action, "update");
    ASSERT_TRUE(LoadUpdateState(deps_.UpdateStatePath).value().Open.has_value());
    routes_.set("/agent", Ok("build of 2.0"));
    routes_.set("/v1/update/manifest.json", Ok(halt));
  };
  open();
  const std::string before = ReadFile(deps_.UpdateStatePath).value();
  FaultPlan::Get().Reset(dir_.path());
  target_.Ops = &FaultPlan::Ops();
  ASSERT_EQ(CheckAndApply(ctx_, target_, deps_).Reason, "not_in_rollout");
  const std::vector<std::string> clean = FaultPlan::Get().Steps();
  const std::string after = ReadFile(deps_.UpdateStatePath).value();
  ASSERT_NE(after, before);
  ASSERT_FALSE(clean.empty());

  auto replaysAreRefused = [&] {
    for (const std::string* doc : {&offer, &older}) {
      routes_.set("/v1/update/manifest.json", Ok(*doc));
      const int downloads = routes_.hits("/agent");
      CheckResult r = CheckAndApply(ctx_, target_, deps_);
      EXPECT_EQ(r.Reason, "rollback_manifest");
      EXPECT_EQ(routes_.hits("/agent"), downloads);
      EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), after);
    }
    EXPECT_EQ(slot("b"), "old b");
    EXPECT_EQ(signals_.load(), 0);
  };
  replaysAreRefused();

  for (int k = 0; k < static_cast<int>(clean.size()); ++k) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << k << ": " << clean[k]);
    target_.Ops = nullptr;
    open();
    target_.Ops = &FaultPlan::Ops();
    ASSERT_TRUE(CrashedAtStep(dir_.path(), k, [&] { (void)CheckAndApply(ctx_, target_, deps_); }));
    target_.Ops = nullptr;
    const std::string left = ReadFile(deps_.UpdateStatePath).value();
    EXPECT_TRUE(left == before || left == after) << left;
    // The restarted device sees the halt again (or for the first time), then the replays.
    routes_.set("/v1/update/manifest.json", Ok(halt));
    EXPECT_EQ(CheckAndApply(ctx_, target_, deps_).Reason, "not_in_rollout");
    replaysAreRefused();
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// What the checks tell the device's history: each failed install with its reason (a repeat is
// counted), an install with the build it replaced, each alarm with its word; a history that
// cannot be written changes nothing else.
TEST_F(UpdateTest, ChecksRecordFailuresInstallsAndRefusals) {
  struct Shown {
    EventKind kind;
    std::string version;
    int64_t seq;
    std::string reason, replaced;
    int64_t count;
    bool operator==(const Shown&) const = default;
  };
  writeFile(target_.Root + "/slots/a/version", "1.0\n");
  deps_.Events = std::make_shared<EventRecorder>(dir_.path() + "/events.json");
  auto shown = [&] {
    std::vector<Shown> out;
    auto log = deps_.Events->Load();
    EXPECT_TRUE(log.has_value());
    for (const Event& e : log.value_or(EventLog{}).Events)
      out.push_back({e.Kind, e.Version, e.Seq, e.Reason, e.Replaced, e.Count});
    return out;
  };
  publish(5, "2.0", "build");
  routes_.set("/agent", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_TRUE(CheckAndApply(ctx_, target_, deps_).Err);  // the open release again
  routes_.set("/agent", Ok("BUILD"));                      // whole, but another build
  EXPECT_TRUE(CheckAndApply(ctx_, target_, deps_).Err);
  publish(6, "2.1", "good build");
  EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(signals_.load(), 1);
  publish(4, "2.2", "x");
  EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  publish(7, "2.3", "x", 100, "2000-01-01T00:00:00Z");
  EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  publish(8, "1.0", "x", 100, "2999-01-01T00:00:00Z", "3.0");
  EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  const std::vector<Shown> want = {
      {EventKind::Failed, "2.0", 5, "download", "", 2},
      {EventKind::Failed, "2.0", 5, "digest", "", 1},
      {EventKind::Installed, "2.1", 6, "", "1.0", 1},
      {EventKind::Refused, "2.2", 4, "rollback_manifest", "", 1},
      {EventKind::Refused, "2.3", 7, "stale_manifest", "", 1},
      {EventKind::Refused, "1.0", 8, "below_floor", "", 1},
  };
  EXPECT_EQ(shown(), want);

  // Unwritable: logged, and the next install happens all the same.
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":""})");
  writeFile(dir_.path() + "/file", "x");
  deps_.Events = std::make_shared<EventRecorder>(dir_.path() + "/file/events.json");
  publish(9, "3.0", "newest");
  EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  EXPECT_EQ(signals_.load(), 2);
  EXPECT_EQ(current(), "slots/a");
  const auto l = lines();
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("update: event log: "); }),
            1);
}

}  // namespace
}  // namespace tavrel
