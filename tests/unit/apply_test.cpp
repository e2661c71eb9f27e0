// Applying an update: which slot it goes to, the switch of state.json and `current`, and failures.
#include <sys/wait.h>

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/supervise/supervisor.h"
#include "internal/update/apply.h"
#include "internal/update/checker.h"
#include "internal/update/updatestate.h"
#include "internal/update/stage.h"
#include "tests/unit/fault_ops.h"
#include "tests/unit/update_fixture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdateTest, ApplyUpdateTargetsAndFailures) {
  const std::string build = "build 3";
  routes_.set("/agent", Ok(build));
  const Artifact art{server_.Url("/agent"), sha256Hex(build), static_cast<int64_t>(build.size()), {}, {}};
  // A record that names no slot goes by `current`: the build it runs is never the target.
  struct Case {
    const char* active;
    const char* current;
    const char* target;
  } cases[] = {{"b", "b", "a"}, {"", "b", "a"}, {"x", "b", "a"}, {"a", "a", "b"}, {"", "a", "b"}, {"A", "a", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active_slot \"" << c.active << "\", current slots/" << c.current);
    state(fmt::format(R"({{"active_slot":"{}","boot_count":2,"bad_versions":null}})", c.active));
    ASSERT_FALSE(SwapCurrent(target_.Root, c.current));
    writeFile(target_.Root + "/slots/" + c.current + "/tavrel-agent", "running");
    ASSERT_FALSE(ApplyUpdate(ctx_, target_, nullptr, art, "3.0"));
    EXPECT_EQ(state(), fmt::format(R"({{"active_slot":"{}","boot_count":0,"bad_versions":null,"staged_version":"3.0",)"
                                   R"("unproven_slots":["{}"]}})",
                                   c.target, c.target));
    EXPECT_EQ(current(), std::string("slots/") + c.target);
    EXPECT_EQ(slot(c.target), build);
    EXPECT_EQ(slot(c.current), "running");
  }
  EXPECT_EQ(signals_.load(), 6);

  // The running build has not committed: nothing is downloaded, nothing written.
  const std::string unproven = R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"3.0","unproven_slots":["b"]})";
  state(unproven);
  ASSERT_FALSE(SwapCurrent(target_.Root, "b"));
  const int hits = routes_.hits("/agent");
  ApplyFailure failure = ApplyFailure::Spent;
  EXPECT_EQ(ApplyUpdate(ctx_, target_, nullptr, art, "3.1", &failure).message(),
            "stage 3.1 into slot a: the build running in slot b has not committed yet");
  EXPECT_EQ(failure, ApplyFailure::Retry);
  EXPECT_EQ(routes_.hits("/agent"), hits);
  EXPECT_EQ(state(), unproven);
  EXPECT_EQ(signals_.load(), 6);

  signal_error_ = Error::New("boom");
  state(R"({"active_slot":"a"})");
  ASSERT_FALSE(SwapCurrent(target_.Root, "a"));
  EXPECT_EQ(ApplyUpdate(ctx_, target_, nullptr, art, "3.1").message(), "signal self: boom");
  EXPECT_EQ(lines().back(), "TAVREL_UPDATE staged version=3.1 slot=b");
  EXPECT_EQ(current(), "slots/b");

  // A missing state.json fails before any download.
  fs::remove(StatePath(target_.Root));
  const int before = routes_.hits("/agent");
  Error e = ApplyUpdate(ctx_, target_, nullptr, art, "3.2");
  EXPECT_EQ(e.message(), "load state: open " + StatePath(target_.Root) + ": No such file or directory");
  EXPECT_EQ(routes_.hits("/agent"), before);
}

// Every write of an update through the seam, one failing at a time: the error, and what is left
// on disk. Slot a is active and must never change.
class ApplyFaultTest : public UpdateTest {
 protected:
  static constexpr const char* kBefore =
      R"({"active_slot":"a","boot_count":1,"bad_versions":["0.9"],"staged_version":""})";
  // Slot b marked as holding an unproven build, before its executable is replaced.
  static constexpr const char* kMarked =
      R"({"active_slot":"a","boot_count":1,"bad_versions":["0.9"],"staged_version":"","unproven_slots":["b"]})";
  static constexpr const char* kAfter =
      R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9"],"staged_version":"2.0","unproven_slots":["b"]})";

  void SetUp() override {
    UpdateTest::SetUp();
    routes_.set("/agent", Ok(build_));
    art_ = {server_.Url("/agent"), sha256Hex(build_), static_cast<int64_t>(build_.size()), {}, {}};
    target_.Ops = &FaultPlan::Ops();
  }
  void TearDown() override { FaultPlan::Get().Reset(""); }

  void layOut(const std::string& a = "old a", const std::string& b = "old b", const std::string& b_version = "") {
    writeFile(target_.Root + "/slots/a/tavrel-agent", a);
    writeFile(target_.Root + "/slots/b/tavrel-agent", b);
    ::chmod((target_.Root + "/slots/a/tavrel-agent").c_str(), 0755);
    ::chmod((target_.Root + "/slots/b/tavrel-agent").c_str(), 0755);
    fs::remove(target_.Root + "/slots/b/version");
    if (!b_version.empty()) writeFile(target_.Root + "/slots/b/version", b_version);
    state(kBefore);
    ASSERT_FALSE(SwapCurrent(target_.Root, "a"));
    signals_ = 0;
  }
  // Steps with the random part of the state file's temporary name replaced by '*'.
  static std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& s : FaultPlan::Get().Steps())
      out.push_back(std::regex_replace(s, std::regex(R"(\.state\.json\.[0-9]+)"), ".state.json.*"));
    return out;
  }
  std::string version(const std::string& s) {
    return ReadFile(target_.Root + "/slots/" + s + "/version").value_or("<missing>");
  }
  // Every name in the install that is not part of the layout.
  std::vector<std::string> strays() {
    static const std::set<std::string> layout = {"current", "state.json", "state.json.lock", "slots", "slots/a",
                                                 "slots/b", "slots/a/tavrel-agent", "slots/b/tavrel-agent",
                                                 "slots/a/version", "slots/b/version"};
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(target_.Root)) {
      const std::string rel = fs::relative(e.path(), target_.Root).string();
      if (!layout.contains(rel)) out.push_back(rel);
    }
    return out;
  }

  const std::string build_ = "#!/bin/sh\nexit 0\n";
  Artifact art_;
};

TEST_F(ApplyFaultTest, WhatEachFailedWriteLeaves) {
  // The steps of a clean update, in order.
  layOut();
  FaultPlan::Get().Reset(target_.Root);
  ASSERT_FALSE(ApplyUpdate(ctx_, target_, nullptr, art_, "2.0"));
  const std::vector<std::string> clean = steps();
  ASSERT_EQ(signals_.load(), 1);

  // What is left: slot b's build and version file, state.json, `current`.
  enum Left { Untouched, Marked, BuildInSlot, BuildAndVersion, StateSwitched, Switched };
  struct Case {
    std::string step;  // the failing step (its first occurrence; "#2" for the second)
    std::string error;
    Left left;
    ApplyFailure failure;
  } cases[] = {
      {"open slots/b/tavrel-agent.part", "stage 2.0 into slot b: create staged tmp: open ", Untouched, ApplyFailure::Retry},
      {"write slots/b/tavrel-agent.part", "stage 2.0 into slot b: stream artifact: write ", Untouched, ApplyFailure::Retry},
      {"fchmod slots/b/tavrel-agent.part", "stage 2.0 into slot b: chmod staged: chmod ", Untouched, ApplyFailure::Retry},
      {"fsync slots/b/tavrel-agent.part", "stage 2.0 into slot b: fsync staged: fsync ", Untouched, ApplyFailure::Retry},
      {"close slots/b/tavrel-agent.part", "stage 2.0 into slot b: close staged: close ", Untouched, ApplyFailure::Retry},
      {"rename slots/b/tavrel-agent.part slots/b/tavrel-agent.tmp", "stage 2.0 into slot b: rename download: rename ",
       Untouched, ApplyFailure::Retry},
      // Slot b is marked unproven before its executable changes.
      {"open .state.json.*", "save state: create temp: open ", Untouched, ApplyFailure::Retry},
      {"write .state.json.*", "save state: write temp: write ", Untouched, ApplyFailure::Retry},
      {"fsync .state.json.*", "save state: sync temp: sync ", Untouched, ApplyFailure::Retry},
      {"close .state.json.*", "save state: close temp: close ", Untouched, ApplyFailure::Retry},
      {"rename .state.json.* state.json", "save state: rename: rename ", Untouched, ApplyFailure::Retry},
      {"open .", "save state: sync dir: open ", Marked, ApplyFailure::Retry},
      {"fsync .", "save state: sync dir: fsync ", Marked, ApplyFailure::Retry},
      {"close .", "", Switched, ApplyFailure::Retry},
      // Until the executable is replaced, a failure gives slot b its standing back.
      {"open slots/b/version.tmp", "stage 2.0 into slot b: create version tmp: open ", Untouched, ApplyFailure::Retry},
      {"write slots/b/version.tmp", "stage 2.0 into slot b: write version tmp: write ", Untouched, ApplyFailure::Retry},
      {"fchmod slots/b/version.tmp", "stage 2.0 into slot b: chmod version tmp: chmod ", Untouched, ApplyFailure::Retry},
      {"fsync slots/b/version.tmp", "stage 2.0 into slot b: fsync version tmp: fsync ", Untouched, ApplyFailure::Retry},
      {"close slots/b/version.tmp", "stage 2.0 into slot b: close version tmp: close ", Untouched, ApplyFailure::Retry},
      {"open slots/b", "stage 2.0 into slot b: sync slot dir: open ", Untouched, ApplyFailure::Retry},
      {"fsync slots/b", "stage 2.0 into slot b: sync slot dir: fsync ", Untouched, ApplyFailure::Retry},
      {"close slots/b", "", Switched, ApplyFailure::Retry},  // closing a synced directory: ignored
      {"rename slots/b/tavrel-agent.tmp slots/b/tavrel-agent", "stage 2.0 into slot b: rename staged: rename ", Untouched,
       ApplyFailure::Retry},
      {"rename slots/b/version.tmp slots/b/version", "stage 2.0 into slot b: rename version: rename ", BuildInSlot,
       ApplyFailure::Retry},
      {"open slots/b#2", "stage 2.0 into slot b: sync slot dir: open ", BuildAndVersion, ApplyFailure::Retry},
      {"fsync slots/b#2", "stage 2.0 into slot b: sync slot dir: fsync ", BuildAndVersion, ApplyFailure::Retry},
      {"close slots/b#2", "", Switched, ApplyFailure::Retry},
      {"open .state.json.*#2", "save state: create temp: open ", BuildAndVersion, ApplyFailure::Retry},
      {"write .state.json.*#2", "save state: write temp: write ", BuildAndVersion, ApplyFailure::Retry},
      {"fsync .state.json.*#2", "save state: sync temp: sync ", BuildAndVersion, ApplyFailure::Retry},
      {"close .state.json.*#2", "save state: close temp: close ", BuildAndVersion, ApplyFailure::Retry},
      {"rename .state.json.* state.json#2", "save state: rename: rename ", BuildAndVersion, ApplyFailure::Retry},
      {"open .#2", "save state: sync dir: open ", StateSwitched, ApplyFailure::Spent},
      {"fsync .#2", "save state: sync dir: fsync ", StateSwitched, ApplyFailure::Spent},
      {"close .#2", "", Switched, ApplyFailure::Retry},
      {"symlink slots/b current.tmp", "swap current: symlink: symlink ", StateSwitched, ApplyFailure::Spent},
      {"rename current.tmp current", "swap current: rename: rename ", StateSwitched, ApplyFailure::Spent},
      {"open .#3", "swap current: sync dir: open ", Switched, ApplyFailure::Spent},
      {"fsync .#3", "swap current: sync dir: fsync ", Switched, ApplyFailure::Spent},
      {"close .#3", "", Switched, ApplyFailure::Retry},
  };
  // Every step of a clean update has its row.
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.step.substr(0, c.step.find('#')));
  for (const auto& s : clean) EXPECT_TRUE(covered.contains(s)) << "no row for step " << s;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string name = c.step.substr(0, c.step.find('#'));
    const int occurrence = c.step.find('#') == std::string::npos ? 1 : std::stoi(c.step.substr(c.step.find('#') + 1));
    int index = -1;
    for (int i = 0, seen = 0; i < static_cast<int>(clean.size()); ++i)
      if (clean[i] == name && ++seen == occurrence) {
        index = i;
        break;
      }
    ASSERT_GE(index, 0) << "a clean update has no such step";
    layOut();
    FaultPlan::Get().Reset(target_.Root, index);
    ApplyFailure failure = ApplyFailure::Retry;
    Error e = ApplyUpdate(ctx_, target_, nullptr, art_, "2.0", &failure);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.message().starts_with(c.error)) << e.message();
      EXPECT_EQ(e.errnum(), EIO) << e.message();
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_EQ(slot("a"), "old a");
    const bool old_b = c.left == Untouched || c.left == Marked;
    EXPECT_EQ(slot("b"), old_b ? "old b" : build_);
    EXPECT_EQ(version("b"), old_b || c.left == BuildInSlot ? "<missing>" : "2.0\n");
    EXPECT_EQ(state(), c.left == StateSwitched || c.left == Switched ? kAfter : c.left == Untouched ? kBefore : kMarked);
    EXPECT_EQ(current(), c.left == Switched ? "slots/b" : "slots/a");
    EXPECT_EQ(signals_.load(), c.error.empty() ? 1 : 0);  // no stop after any failure
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

// A build that arrived whole and was refused spends the release; one cut short does not.
TEST_F(ApplyFaultTest, RefusedBuildsAreSpentShortOnesRetried) {
  struct Case {
    const char* name;
    std::string response;
    ApplyFailure failure;
    bool kept;  // what arrived stays for a resume
  } cases[] = {
      {"one byte long", Ok(build_ + "x"), ApplyFailure::Spent, false},
      {"other bytes, same size", Ok(std::string(build_.size(), 'x')), ApplyFailure::Spent, false},
      {"one byte short", Ok(build_.substr(1)), ApplyFailure::Retry, true},
      {"cut mid-body", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", build_.size(), build_.substr(0, 5)),
       ApplyFailure::Retry, true},
      {"503", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", ApplyFailure::Retry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layOut();
    routes_.set("/agent", c.response);
    ApplyFailure failure = c.failure == ApplyFailure::Retry ? ApplyFailure::Spent : ApplyFailure::Retry;
    EXPECT_TRUE(ApplyUpdate(ctx_, target_, nullptr, art_, "2.0", &failure));
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(slot("b"), "old b");
    // What arrived of a build cut short is kept, with its record, for a resume.
    const std::vector<std::string> kept = {"slots/b/tavrel-agent.part.json", "slots/b/tavrel-agent.part"};
    EXPECT_EQ(strays(), c.kept ? kept : std::vector<std::string>{});
    RemovePartial(target_.Root + "/slots/b");
  }
}

// The target is checked again under the lock: a slot that became active during the download, or
// that `current` still runs, is not written, and the release stays open.
TEST_F(ApplyFaultTest, TargetCheckedAgainUnderTheLock) {
  struct Case {
    const char* name;
    std::string during_download;  // state.json written while the request is served
    const char* link;             // `current` at that moment
    std::string want;
  } cases[] = {
      {"reverted to b during the download",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9","2.0"],"staged_version":""})", "b",
       "stage 2.0 into slot b: slot b became active during the download"},
      {"record names a, link still on b", kBefore, "b", "stage 2.0 into slot b: current still points at slot b"},
      {"the running build became unproven",
       R"({"active_slot":"a","boot_count":0,"bad_versions":["0.9"],"staged_version":"1.5","unproven_slots":["a"]})", "a",
       "stage 2.0 into slot b: the build running in slot a has not committed yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layOut();
    TestServer changing([&](Peer& p) {
      if (p.ReadHead().empty()) return;
      state(c.during_download);
      ASSERT_FALSE(SwapCurrent(target_.Root, c.link));
      p.Write(Ok(build_));
    });
    const Artifact art{changing.Url("/agent"), art_.SHA256, art_.Size, {}, {}};
    ApplyFailure failure = ApplyFailure::Spent;
    EXPECT_EQ(ApplyUpdate(ctx_, target_, nullptr, art, "2.0", &failure).message(), c.want);
    EXPECT_EQ(failure, ApplyFailure::Retry);
    EXPECT_EQ(state(), c.during_download);
    EXPECT_EQ(current(), std::string("slots/") + c.link);
    EXPECT_EQ(slot("b"), "old b");
    EXPECT_EQ(version("b"), "<missing>");
    EXPECT_EQ(signals_.load(), 0);
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

// A leftover temporary name that is a link must not redirect the download outside the slot.
TEST_F(ApplyFaultTest, StagedTemporaryNameIsNeverFollowed) {
  layOut();
  const std::string outside = dir_.path() + "/outside";
  writeFile(outside, "not to be written");
  fs::create_symlink(outside, target_.Root + "/slots/b/tavrel-agent.tmp");
  fs::create_symlink(outside, target_.Root + "/slots/b/version.tmp");
  ASSERT_FALSE(ApplyUpdate(ctx_, target_, nullptr, art_, "2.0"));
  EXPECT_EQ(ReadFile(outside).value(), "not to be written");
  EXPECT_EQ(slot("b"), build_);
  EXPECT_EQ(version("b"), "2.0\n");
  struct stat st {};
  ASSERT_EQ(::lstat((target_.Root + "/slots/b/tavrel-agent").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// The process dies at each step of an update in turn (a child stopped there, no clean-up run);
// then a fresh supervisor runs the agent once and a later update runs to its end.
TEST_F(ApplyFaultTest, CrashAtEachStepOfAnUpdate) {
  const std::string marks = dir_.path() + "/marks";
  auto agent = [&](const std::string& name) { return "#!/bin/sh\necho " + name + " >> " + marks + "\n"; };
  const std::string old_a = agent("a"), old_b = agent("b"), new_build = agent("new"), third = agent("third");
  routes_.set("/agent", Ok(new_build));
  routes_.set("/third", Ok(third));
  const Artifact art{server_.Url("/agent"), sha256Hex(new_build), static_cast<int64_t>(new_build.size()), {}, {}};
  const Artifact art3{server_.Url("/third"), sha256Hex(third), static_cast<int64_t>(third.size()), {}, {}};

  layOut(old_a, old_b, "1.0\n");
  FaultPlan::Get().Reset(target_.Root);
  ASSERT_FALSE(ApplyUpdate(ctx_, target_, nullptr, art, "2.0"));
  const std::vector<std::string> clean = steps();

  for (int k = 0; k < static_cast<int>(clean.size()); ++k) {
    SCOPED_TRACE(::testing::Message() << "crash at step " << k << ": " << clean[k]);
    layOut(old_a, old_b, "1.0\n");
    fs::remove(marks);
    ASSERT_TRUE(CrashedAtStep(target_.Root, k, [&] { (void)ApplyUpdate(ctx_, target_, nullptr, art, "2.0"); }));

    // What the crash left: a record that loads, the running build untouched, a slot that the
    // record names holding the build and version it claims, and slot b never counted as proven
    // with the new build nor holding a version file of another build than its executable.
    auto st = LoadState(StatePath(target_.Root));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(slot("a"), old_a);
    if (st->ActiveSlot == "b") {
      EXPECT_EQ(*st, (State{"b", 0, std::vector<std::string>{"0.9"}, "2.0", {"b"}}));
      EXPECT_EQ(slot("b"), new_build);
      EXPECT_EQ(version("b"), "2.0\n");
    } else {
      EXPECT_THAT(state(), ::testing::AnyOf(kBefore, kMarked));
      if (slot("b") == new_build) {
        EXPECT_EQ(state(), kMarked);
      }
    }
    const std::string vb = version("b");
    EXPECT_TRUE(vb == "<missing>" || (vb == "1.0\n" && slot("b") == old_b) || (vb == "2.0\n" && slot("b") == new_build))
        << "slot b: version " << vb << " beside build " << slot("b");
    const std::vector<std::string> left = strays();
    for (const auto& name : left)
      EXPECT_TRUE(name == "slots/b/tavrel-agent.tmp" || name == "slots/b/version.tmp" || name == "current.tmp" ||
                  name.starts_with(".state.json.") || name == "slots/b/tavrel-agent.part" ||
                  name.starts_with("slots/b/.tavrel-agent.part.json.") || name == "slots/b/tavrel-agent.part.json")
          << name;

    // A fresh supervisor clears what the crash left, repairs `current` from the record, and runs
    // and counts the record's build.
    Supervisor sup;
    sup.Root = target_.Root;
    sup.SockPath = dir_.path() + "/run/supervisor.sock";
    if (auto lock = SlotStateLock::Acquire(target_.Root)) (void)RemoveTemporaries(target_.Root);
    // No release is open here: the update checker's start drops any kept download.
    (void)RemoveStalePartials(target_.Root, [](const std::string&, const PartialDownload&) { return false; });
    EXPECT_EQ(strays(), std::vector<std::string>{});
    RunOutcome r = sup.RunOnce(ctx_);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(current(), "slots/" + st->ActiveSlot);
    EXPECT_EQ(ReadFile(marks).value_or(""), st->ActiveSlot == "a" ? "a\n" : "new\n");
    auto after_run = LoadState(StatePath(target_.Root));
    ASSERT_TRUE(after_run.has_value());
    EXPECT_EQ(after_run->ActiveSlot, st->ActiveSlot);
    EXPECT_GT(after_run->BootCount, st->BootCount);

    // The next update goes to the slot the record does not name, and the active build survives it,
    // once that build has proven itself (it refuses before).
    const std::string active = after_run->ActiveSlot;
    const std::string active_build = slot(active);
    const std::string other = active == "a" ? "b" : "a";
    target_.Ops = nullptr;
    if (!after_run->Proven(active)) {
      EXPECT_EQ(ApplyUpdate(ctx_, target_, nullptr, art3, "3.0").message(),
                "stage 3.0 into slot " + other + ": the build running in slot " + active + " has not committed yet");
      after_run->SetProven(active, true);
      ASSERT_FALSE(SaveState(StatePath(target_.Root), *after_run));
    }
    ASSERT_FALSE(ApplyUpdate(ctx_, target_, nullptr, art3, "3.0"));
    target_.Ops = &FaultPlan::Ops();
    EXPECT_EQ(slot(active), active_build);
    EXPECT_EQ(slot(other), third);
    EXPECT_EQ(current(), "slots/" + other);
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
}

// The process dies at each step of a whole check that installs a release (the update-state saves
// included); a fresh start then checks again. The release is never lost (installed by that check,
// or found installed), never installed twice, and last_seq never falls.
TEST_F(ApplyFaultTest, CrashAtEachStepOfACheck) {
  const std::string new_build = "#!/bin/sh\nexit 0\n# 2.0\n";
  const std::string closed = R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":""})";
  auto fresh = [&] {
    layOut("old a", "old b", "1.0\n");
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {5, "1.0", ""}));
    publish(7, "2.0", new_build);
  };
  fresh();
  FaultPlan::Get().Reset(target_.Root);
  ASSERT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
  const std::vector<std::string> clean = steps();
  ASSERT_EQ(ReadFile(deps_.UpdateStatePath).value(), closed);

  for (int k = 0; k < static_cast<int>(clean.size()); ++k) {
    SCOPED_TRACE(::testing::Message() << "crash at step " << k << ": " << clean[k]);
    fresh();
    target_.Ops = &FaultPlan::Ops();
    ASSERT_TRUE(CrashedAtStep(target_.Root, k, [&] { (void)CheckAndApply(ctx_, target_, deps_); }));
    auto us = LoadUpdateState(deps_.UpdateStatePath);
    ASSERT_TRUE(us.has_value()) << us.error().message();
    EXPECT_TRUE(us->LastSeq == 5 || us->LastSeq == 7) << us->LastSeq;
    auto st = LoadState(StatePath(target_.Root));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const bool switched = st->ActiveSlot == "b";

    // A fresh start: leftovers removed and `current` made to follow the record, as the run loop
    // does; then the next check.
    target_.Ops = nullptr;
    {
      auto lock = SlotStateLock::Acquire(target_.Root);
      ASSERT_TRUE(lock.has_value());
      (void)RemoveTemporaries(target_.Root);
      ASSERT_FALSE(SwapCurrent(target_.Root, st->ActiveSlot));
    }
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    signals_ = 0;
    EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
    if (switched) {
      EXPECT_EQ(lines().back(), "update: no-op action=skip reason=seq_not_new");
      EXPECT_EQ(signals_.load(), 0) << "installed twice";
    } else {
      EXPECT_EQ(lines(), std::vector<std::string>{"TAVREL_UPDATE staged version=2.0 slot=b"});
      EXPECT_EQ(signals_.load(), 1);
    }
    EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), closed);
    EXPECT_EQ(state(), kAfter);
    EXPECT_EQ(current(), "slots/b");
    EXPECT_EQ(slot("a"), "old a");
    EXPECT_EQ(slot("b"), new_build);
    EXPECT_EQ(version("b"), "2.0\n");
    // And the check after it has nothing left to do.
    signals_ = 0;
    EXPECT_FALSE(CheckAndApply(ctx_, target_, deps_).Err);
    EXPECT_EQ(lines().back(), "update: no-op action=skip reason=seq_not_new");
    EXPECT_EQ(signals_.load(), 0);
  }
}

}  // namespace
}  // namespace tavrel
