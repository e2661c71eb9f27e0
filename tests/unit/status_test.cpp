// The supervisor's status: the file's form, the one-line summary, how often the file is written,
// the retry delay after failed checks, and tavrelctl's status and check-now commands.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/device/status.h"
#include "internal/supervise/slots.h"
#include "internal/status/status.h"
#include "internal/update/checker.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

constexpr int64_t kT0 = 1'800'000'000 * kSecond;  // 2027-01-15T08:00:00Z

void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

StatusSnapshot full() {
  StatusSnapshot s;
  s.Pid = 4242;
  s.PidStart = 987654;
  s.Started = kT0;
  s.CheckerEnabled = true;
  s.ActiveSlot = "b";
  s.RunningVersion = "2.0.1";
  s.Committed = true;
  s.BootCount = 1;
  s.BadVersions = std::vector<std::string>{"1.9", "<x>"};
  s.AgentPid = 4300;
  s.AgentStarted = kT0 + kSecond;
  s.LastReport = kT0 + 20 * kSecond;
  s.LastCheck = CheckRecord{kT0 + 60 * kSecond, "skip", "not_in_rollout", ""};
  s.NextCheck = kT0 + 6 * 3600 * kSecond;
  s.LastUpdate = UpdateRecord{kT0 - 3600 * kSecond, "2.0.1"};
  return s;
}

TEST(RetryDelay, DoublesPerFailureUpToTheInterval) {
  const int64_t min5 = 5 * 60 * kSecond, six_h = 6 * 3600 * kSecond;
  struct Case {
    int failures;
    int64_t base, interval, want;
  } cases[] = {
      {0, min5, six_h, six_h},               // success: the normal interval
      {1, min5, six_h, min5},                // first failure: the base
      {2, min5, six_h, 2 * min5},
      {4, min5, six_h, 8 * min5},
      {7, min5, six_h, 64 * min5},           // 5 h 20 min
      {8, min5, six_h, six_h},               // 10 h 40 min is capped
      {1000, min5, six_h, six_h},            // no overflow for long outages
      {1, 0, six_h, min5},                   // unset base: 5 min
      {3, kMillisecond, six_h, 4 * kMillisecond},
      {1, six_h, 3600 * kSecond, 3600 * kSecond},  // never later than the interval
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures, base " << c.base);
    EXPECT_EQ(RetryDelay(c.failures, c.base, c.interval), c.want);
  }
}

// full() after a revert, with the watchdog armed and kept alive.
StatusSnapshot withHistory() {
  StatusSnapshot s = full();
  s.LastRevert = RevertShown{kT0 + 120 * kSecond, "2.0.1", "killed_by_signal"};
  Event e;
  e.Kind = EventKind::Reverted;
  e.Time = kT0 + 120 * kSecond;
  e.Version = "2.0.1";
  e.Seq = 12;
  e.Reason = "killed_by_signal";
  e.Count = 2;
  e.Id = 9;
  s.LastEvent = e;
  s.WatchdogUsec = 90'000'000;
  s.LastKeepAlive = kT0 + 90 * kSecond;
  s.APIBase = "https://updates.example.com";
  return s;
}

TEST(StatusFile, EncodesAndDecodesEveryField) {
  struct Case {
    const char* name;
    StatusSnapshot s;
  } cases[] = {{"full", full()}, {"fresh", StatusSnapshot{}}, {"with history", withHistory()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = EncodeStatus(c.s);
    auto back = DecodeStatus(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.s) << bytes;
  }
  EXPECT_EQ(EncodeStatus(full()),
            R"({"pid":4242,"pid_start":987654,"started":"2027-01-15T08:00:00Z","checker":"enabled","active_slot":"b",)"
            R"("running_version":"2.0.1","committed":true,"boot_count":1,"bad_versions":["1.9","\u003cx\u003e"],)"
            R"("agent":{"pid":4300,"started":"2027-01-15T08:00:01Z"},"last_report":"2027-01-15T08:00:20Z",)"
            R"("last_check":{"time":"2027-01-15T08:01:00Z","action":"skip","reason":"not_in_rollout","error":""},)"
            R"("next_check":"2027-01-15T14:00:00Z","last_update":{"time":"2027-01-15T07:00:00Z","version":"2.0.1"},)"
            R"("last_revert":null,"last_event":null,"watchdog":{"armed":false,"usec":0,"last_keepalive":null},)"
            R"("api_base":""})"
            "\n");
  EXPECT_NE(EncodeStatus(withHistory())
                .find(R"("last_revert":{"time":"2027-01-15T08:02:00Z","version":"2.0.1","reason":"killed_by_signal"},)"
                      R"("last_event":{"kind":"reverted","time":"2027-01-15T08:02:00Z","version":"2.0.1","seq":12,)"
                      R"("reason":"killed_by_signal","replaced":"","count":2,"sent":false,"id":9},)"
                      R"("watchdog":{"armed":true,"usec":90000000,"last_keepalive":"2027-01-15T08:01:30Z"},)"
                      R"("api_base":"https://updates.example.com"})"),
            std::string::npos)
      << EncodeStatus(withHistory());
  const char* bad[] = {R"([])", R"({"pid":"1"})", R"({"last_event":{"kind":"reverted","count":0}})",
                       R"({"watchdog":{"usec":"90"}})", R"({"last_revert":{"time":"soon"}})", R"({"committed":1})", R"({"next_check":"tomorrow"})",
                       R"({"last_check":[]})", R"({"agent":{"pid":true}})", "{",
                       // Beyond what nanoseconds since the epoch can hold.
                       R"({"started":"2262-04-12T00:00:00Z"})", R"({"last_update":{"time":"9999-12-31T23:59:59Z"}})",
                       R"({"agent":{"pid":1,"started":"1677-09-21T00:00:00Z"}})"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DecodeStatus(b));
  }
}

TEST(StatusFile, OneLineSummary) {
  StatusSnapshot failed = full();
  failed.LastCheck = CheckRecord{kT0 + 60 * kSecond, "", "", "get manifest: status 503"};
  StatusSnapshot stopped = full();
  stopped.AgentPid = 0;
  StatusSnapshot off = full();
  off.CheckerEnabled = false;
  StatusSnapshot unknown = full();
  unknown.RunningVersion = "unknown";
  StatusSnapshot starting = full();
  starting.ActiveSlot = "";
  starting.AgentPid = 0;
  starting.CheckerEnabled = false;
  StatusSnapshot fresh = full();
  fresh.LastCheck.reset();
  fresh.Committed = false;
  // An error that would end the STATUS= field early and set another, and one of a megabyte.
  StatusSnapshot forged = full();
  forged.LastCheck = CheckRecord{kT0 + 60 * kSecond, "", "", "x\nWATCHDOG=1\nMAINPID=1"};
  StatusSnapshot huge = full();
  huge.LastCheck = CheckRecord{kT0 + 60 * kSecond, "", "", std::string(1 << 20, '9')};
  struct Case {
    const char* name;
    StatusSnapshot s;
    int64_t now;
    std::string want;
  } cases[] = {
      {"running", full(), kT0,
       "agent 2.0.1 (slot b, committed) running; last check 2027-01-15T08:01:00Z skip/not_in_rollout; next check "
       "2027-01-15T14:00:00Z"},
      {"failed check", failed, kT0,
       "agent 2.0.1 (slot b, committed) running; last check 2027-01-15T08:01:00Z failed: get manifest: status 503; "
       "next check 2027-01-15T14:00:00Z"},
      {"agent down", stopped, kT0,
       "agent 2.0.1 (slot b) not running; last check 2027-01-15T08:01:00Z skip/not_in_rollout; next check "
       "2027-01-15T14:00:00Z"},
      {"checker off", off, kT0, "agent 2.0.1 (slot b, committed) running; update checks off"},
      {"slot without a version file", unknown, kT0,
       "agent of unknown version (slot b, committed) running; last check 2027-01-15T08:01:00Z skip/not_in_rollout; "
       "next check 2027-01-15T14:00:00Z"},
      {"before the slot state is loaded", starting, kT0, "starting; update checks off"},
      {"no check yet, next one past", fresh, kT0 + 7 * 3600 * kSecond, "agent 2.0.1 (slot b, not committed) running"},
      {"line feeds in the error", forged, kT0,
       "agent 2.0.1 (slot b, committed) running; last check 2027-01-15T08:01:00Z failed: x\\nWATCHDOG=1\\nMAINPID=1; "
       "next check 2027-01-15T14:00:00Z"},
      {"a megabyte of error", huge, kT0,
       "agent 2.0.1 (slot b, committed) running; last check 2027-01-15T08:01:00Z failed: " +
           std::string(kErrorTextMaxBytes, '9') + "...(" + std::to_string((1 << 20) - kErrorTextMaxBytes) +
           " more bytes); next check 2027-01-15T14:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusLine(c.s, c.now), c.want);
  }
}

TEST(StatusFile, SlotVersionAndProcessStart) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir.path() + "/slots/a", 0755));
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string want;
  } cases[] = {{"missing", std::nullopt, "unknown"},
               {"with line feed", "2.0.1\n", "2.0.1"},
               {"blank", " \n", "unknown"},
               {"two lines", "2.0\n3.0\n", "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() + "/slots/a/version");
    if (c.content) write(dir.path() + "/slots/a/version", *c.content);
    EXPECT_EQ(SlotVersionShown(dir.path(), "a"), c.want);
  }
  const int64_t mine = ProcessStartTicks(::getpid());
  EXPECT_GT(mine, 0);
  EXPECT_EQ(ProcessStartTicks(::getpid()), mine);
  EXPECT_EQ(ProcessStartTicks(0), 0);
  EXPECT_EQ(ProcessStartTicks(-1), 0);
}

TEST(StatusBoard, WritesOnChangeAndNotifiesOnNewLines) {
  TempDir dir;
  const std::string path = dir.path() + "/run/status.json";
  std::vector<std::string> sent;
  StatusBoard board(path, [&](std::string_view d) { sent.emplace_back(d); }, nullptr);
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  board.Change([](StatusSnapshot& s) {
    s.ActiveSlot = "a";
    s.RunningVersion = "1.0";
  });
  auto first = ReadFile(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(DecodeStatus(*first)->RunningVersion, "1.0");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0004, 0004u) << "readable beyond the owner";
  EXPECT_EQ(st.st_mode & 0022, 0u) << "writable by the owner alone";
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_EQ(sent, std::vector<std::string>{"STATUS=agent 1.0 (slot a) not running; update checks off"});

  // The same content again: no write (the file keeps its inode), no datagram.
  const auto ino = inode();
  board.Change([](StatusSnapshot& s) { s.RunningVersion = "1.0"; });
  EXPECT_EQ(inode(), ino);
  EXPECT_EQ(sent.size(), 1u);

  // Status reports alone: the first is written, the next ones wait for the gap or a real change.
  board.Change([](StatusSnapshot& s) { s.LastReport = kT0; }, true);
  EXPECT_EQ(DecodeStatus(ReadFile(path).value())->LastReport, kT0);
  board.Change([](StatusSnapshot& s) { s.LastReport = kT0 + 20 * kSecond; }, true);
  board.Change([](StatusSnapshot& s) { s.LastReport = kT0 + 40 * kSecond; }, true);
  EXPECT_EQ(DecodeStatus(ReadFile(path).value())->LastReport, kT0);
  EXPECT_EQ(sent.size(), 1u);
  board.Change([](StatusSnapshot& s) { s.Committed = true; });
  auto now = DecodeStatus(ReadFile(path).value());
  EXPECT_EQ(now->LastReport, kT0 + 40 * kSecond);
  EXPECT_TRUE(now->Committed);

  // A later supervisor on the same boot keeps the last check and update, nothing else.
  board.Change([](StatusSnapshot& s) {
    s.LastCheck = CheckRecord{kT0, "update", "new_version", ""};
    s.LastUpdate = UpdateRecord{kT0, "2.0"};
    s.AgentPid = 77;
  });
  StatusBoard next(path, nullptr, nullptr);
  next.CarryOver();
  StatusSnapshot want;
  want.LastCheck = CheckRecord{kT0, "update", "new_version", ""};
  want.LastUpdate = UpdateRecord{kT0, "2.0"};
  EXPECT_EQ(next.Snapshot(), want);
}

// The gap between writes of status reports alone is measured on the monotonic clock: after the
// wall clock steps back an hour, a report 30 s later is written; after it steps forward an hour,
// one a second later is not.
TEST(StatusBoard, ReportWriteGapIgnoresWallClockSteps) {
  constexpr int64_t kHour = 3600 * kSecond;
  struct Case {
    const char* name;
    int64_t wall_step, later;
    bool written;
  } cases[] = {
      {"no step, 29 s", 0, 29 * kSecond, false},
      {"no step, 30 s", 0, 30 * kSecond, true},
      {"an hour back, 30 s", -kHour, 30 * kSecond, true},
      {"an hour back, 29 s", -kHour, 29 * kSecond, false},
      {"an hour forward, 1 s", kHour, kSecond, false},
      {"an hour forward, 30 s", kHour, 30 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/status.json";
    int64_t mono = 100 * kSecond, step = 0;
    StatusBoard board(path, nullptr, nullptr);
    board.Time = {[&] { return kT0 + mono + step; }, [&] { return mono; }};
    board.Change([&](StatusSnapshot& s) { s.LastReport = kT0 + mono + step; }, true);
    ASSERT_EQ(DecodeStatus(ReadFile(path).value())->LastReport, kT0 + mono);
    step = c.wall_step;
    mono += c.later;
    const int64_t report = kT0 + mono + step;
    board.Change([&](StatusSnapshot& s) { s.LastReport = report; }, true);
    EXPECT_EQ(DecodeStatus(ReadFile(path).value())->LastReport, c.written ? report : kT0 + 100 * kSecond);
  }
}

TEST(StatusBoard, AWriteFailureIsLoggedOnceAndTheBoardGoesOn) {
  TempDir dir;
  write(dir.path() + "/file", "x");
  std::vector<std::string> logged;
  auto log = std::make_shared<Logger>([&](std::string_view line) { logged.emplace_back(line.substr(20)); });
  StatusBoard board(dir.path() + "/file/status.json", nullptr, log);
  board.Change([](StatusSnapshot& s) { s.BootCount = 1; });
  board.Change([](StatusSnapshot& s) { s.BootCount = 2; });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("supervisor: status file: mkdir")) << logged[0];
  EXPECT_EQ(board.Snapshot().BootCount, 2);
}

class CtlStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.Root = dir_.path() + "/root";
    opts_.StatusPath = dir_.path() + "/status.json";
    opts_.UpdateStatePath = dir_.path() + "/update-state.json";
    opts_.EventLogPath = dir_.path() + "/events.json";
    opts_.SigningKeysPath = dir_.path() + "/signing-keys.json";
    ASSERT_FALSE(MkdirAll(opts_.Root + "/slots/a", 0755));
    ASSERT_FALSE(MkdirAll(opts_.Root + "/slots/b", 0755));
  }
  void state(const std::string& bytes) { write(StatePath(opts_.Root), bytes); }
  void status(const StatusSnapshot& s) { write(opts_.StatusPath, EncodeStatus(s)); }
  std::string json() {
    auto out = device::ShowStatus(opts_, true, kT0);
    return out ? *out : "error: " + out.error().message();
  }
  TempDir dir_;
  device::StatusViewOptions opts_;
};

TEST_F(CtlStatus, CombinesTheSlotStateWithTheLiveStatus) {
  StatusSnapshot live = full();
  live.Pid = 1 << 30;  // no such process
  StatusSnapshot other_slot = live;
  other_slot.ActiveSlot = "a";
  StatusSnapshot uncommitted = live;
  uncommitted.Committed = false;
  write(opts_.Root + "/slots/b/version", "2.0.1\n");
  write(opts_.Root + "/slots/a/version", "1.9.9\n");
  // No revert, event or keep-alive; the test's own paths hold no event log or signing keys.
  const std::string kNoHistory =
      R"(,"last_revert":null,"last_event":null,"watchdog":{"armed":false,"usec":0,"last_keepalive":null},)"
      R"("api_base":"","signing_keys":{"version":0,"expires":"","error":"none kept"},"reports":null})";
  const std::string tail =
      R"("last_check":{"time":"2027-01-15T08:01:00Z","action":"skip","reason":"not_in_rollout","error":""},)"
      R"("next_check":"2027-01-15T14:00:00Z","last_update":{"time":"2027-01-15T07:00:00Z","version":"2.0.1"},)"
      R"("checker":"enabled","agent":{"pid":4300,"started":"2027-01-15T08:00:01Z"},)"
      R"("last_report":"2027-01-15T08:00:20Z","supervisor":{"pid":1073741824,"running":false,)"
      R"("started":"2027-01-15T08:00:00Z"},)";
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::optional<StatusSnapshot> live;
    std::string want_head;  // up to last_check
    std::string want_sources;
  } cases[] = {
      {"both: the slot state from state.json",
       R"({"active_slot":"b","boot_count":2,"bad_versions":["1.5"],"staged_version":"2.0.1"})", live,
       R"({"active_slot":"b","running_version":"2.0.1","committed":true,"boot_count":2,"bad_versions":["1.5"],)"
       R"("staged_version":"2.0.1",)"
       R"("slots":{"a":{"version":"1.9.9","proven":true},"b":{"version":"2.0.1","proven":true}},"updates_wait":null,"open_release":null,)",
       R"("sources":{"state":"state.json","live":"status file"})"},
      {"staged and not yet committed",
       R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0.1","unproven_slots":["b"]})",
       uncommitted,
       R"({"active_slot":"b","running_version":"2.0.1","committed":false,"boot_count":0,"bad_versions":null,)"
       R"("staged_version":"2.0.1",)"
       R"("slots":{"a":{"version":"1.9.9","proven":true},"b":{"version":"2.0.1","proven":false}},"updates_wait":"the running build 2.0.1 has not committed yet","open_release":null,)",
       R"("sources":{"state":"state.json","live":"status file"})"},
      {"slots switched since the status: version from the slot",
       R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":""})", other_slot,
       R"({"active_slot":"b","running_version":"2.0.1","committed":true,"boot_count":0,"bad_versions":null,)"
       R"("staged_version":"",)"
       R"("slots":{"a":{"version":"1.9.9","proven":true},"b":{"version":"2.0.1","proven":true}},"updates_wait":null,"open_release":null,)",
       R"("sources":{"state":"state.json","live":"status file"})"},
      {"state.json unreadable: all from the status file", std::nullopt, live,
       R"({"active_slot":"b","running_version":"2.0.1","committed":true,"boot_count":1,"bad_versions":["1.9","\u003cx\u003e"],)"
       R"("staged_version":null,"slots":null,"updates_wait":null,"open_release":null,)",
       R"("sources":{"state":"status file","live":"status file"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StatePath(opts_.Root));
    if (c.state) state(*c.state);
    status(*c.live);
    EXPECT_EQ(json(), c.want_head + tail + c.want_sources + kNoHistory + "\n");
  }

  // No status file: the slot state and the slot's version, nothing live.
  std::filesystem::remove(opts_.StatusPath);
  state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  EXPECT_EQ(json(),
            R"({"active_slot":"a","running_version":"1.9.9","committed":true,"boot_count":0,"bad_versions":null,)"
            R"("staged_version":"",)"
            R"("slots":{"a":{"version":"1.9.9","proven":true},"b":{"version":"2.0.1","proven":true}},"updates_wait":null,"open_release":null,)"
            R"("last_check":null,"next_check":null,"last_update":null,"checker":null,)"
            R"("agent":null,"last_report":null,"supervisor":{"pid":0,"running":false,"started":null},)"
            R"("sources":{"state":"state.json","live":"none"},)"
            R"("last_revert":null,"last_event":null,"watchdog":{"armed":false,"usec":0,"last_keepalive":null},)"
            R"("api_base":null,"signing_keys":{"version":0,"expires":"","error":"none kept"},"reports":null})"
            "\n");
  auto text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("version:       1.9.9, committed\n"), std::string::npos) << *text;
  // What needs no supervisor is shown all the same.
  EXPECT_TRUE(text->ends_with("supervisor:    no status file (open " + opts_.StatusPath +
                              ": No such file or directory)\nlast event:    none\nsigning keys:  none kept\n"
                              "reports:       off\n"))
      << *text;
  // Neither: an error naming both.
  std::filesystem::remove(StatePath(opts_.Root));
  auto none = device::ShowStatus(opts_, true, kT0);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("status.json"), std::string::npos) << none.error().message();
  EXPECT_NE(none.error().message().find("state.json"), std::string::npos) << none.error().message();
}

// After a revert the last update reads as given up, not as what runs; the watchdog, its last
// keep-alive, the API base, the newest event (the log's over the status file's copy) and the kept
// signing-keys version are shown.
TEST_F(CtlStatus, ShowsARevertTheWatchdogAndTheHistory) {
  write(opts_.Root + "/slots/b/version", "2.0.1\n");
  write(opts_.Root + "/slots/a/version", "2.1\n");
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":["2.1"],"staged_version":"2.1","unproven_slots":["a"]})");
  StatusSnapshot live = withHistory();
  live.Pid = 1 << 30;
  live.LastUpdate = UpdateRecord{kT0 + 60 * kSecond, "2.1"};
  live.LastRevert = RevertShown{kT0 + 120 * kSecond, "2.1", "exit_status"};
  status(live);
  auto text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("version:       2.0.1, committed\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("api base:      https://updates.example.com\n"
                       "watchdog:      armed (90 s), last keep-alive 2027-01-15T08:01:30Z\n"
                       "last update:   2.1 at 2027-01-15T08:01:00Z, reverted at 2027-01-15T08:02:00Z (exit_status)\n"
                       "last event:    2027-01-15T08:02:00Z reverted 2.0.1 seq 12 killed_by_signal (x2)\n"
                       "signing keys:  none kept\n"),
            std::string::npos)
      << *text;

  // A revert of another build than the last update: both, apart; no watchdog; the log's event
  // and a kept document.
  live.LastRevert = RevertShown{kT0 + 120 * kSecond, "1.8", "counted_at_start"};
  live.WatchdogUsec = 0;
  live.LastKeepAlive = 0;
  status(live);
  EventRecorder rec(opts_.EventLogPath);
  Event committed;
  committed.Kind = EventKind::Committed;
  committed.Version = "2.1";
  committed.Seq = 14;
  committed.Time = kT0 + 300 * kSecond;
  ASSERT_FALSE(rec.Record(committed));
  write(opts_.SigningKeysPath,
        R"({"schema":1,"version":3,"expires":"2028-01-01T00:00:00Z","keys":[],"sig":"ed25519:00:AA=="})");
  text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("watchdog:      not armed (no WATCHDOG_USEC), last keep-alive none\n"
                       "last update:   2.1 at 2027-01-15T08:01:00Z\n"
                       "last revert:   1.8 at 2027-01-15T08:02:00Z (counted_at_start)\n"
                       "last event:    2027-01-15T08:05:00Z committed 2.1 seq 14\n"
                       "signing keys:  version 3, expires 2028-01-01T00:00:00Z\n"),
            std::string::npos)
      << *text;
  const std::string j = json();
  EXPECT_NE(j.find(R"("last_event":{"kind":"committed","time":"2027-01-15T08:05:00Z","version":"2.1","seq":14,)"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("signing_keys":{"version":3,"expires":"2028-01-01T00:00:00Z","error":""},"reports":null})"),
            std::string::npos)
      << j;
  // A document that does not parse says why instead of a version.
  write(opts_.SigningKeysPath, "{");
  text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("signing keys:  parse " + opts_.SigningKeysPath + ": "), std::string::npos) << *text;

  // A failed check's error can quote a server's bytes: shown escaped, on its one line.
  live.LastCheck = CheckRecord{kT0, "", "", "get manifest: \x1b]0;owned\x07\nlast update:   9.9"};
  status(live);
  text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("last check:    2027-01-15T08:00:00Z failed: get manifest: \\x1b]0;owned\\x07\\nlast update:   "
                       "9.9\n"),
            std::string::npos)
      << *text;
}

// Where reports go and how many events wait, from the event log, with a password in the URL hidden
// and nothing in it that could steer a terminal; a log that cannot be read says why.
TEST_F(CtlStatus, ShowsWhereReportsGoAndHowManyWait) {
  write(opts_.Root + "/slots/a/version", "2.0\n");
  state(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  auto ev = [](EventKind k, bool sent, uint64_t id) {
    Event e;
    e.Kind = k;
    e.Time = kT0 + static_cast<int64_t>(id) * kSecond;
    e.Version = "2." + std::to_string(id);
    e.Seq = static_cast<int64_t>(id);
    e.Reason = k == EventKind::Failed ? std::string(reason::kDownload) : "";
    e.Sent = sent;
    e.Id = id;
    return e;
  };
  const std::vector<Event> mixed = {ev(EventKind::Installed, true, 1), ev(EventKind::Failed, false, 2),
                                    ev(EventKind::Committed, false, 3)};
  struct Case {
    const char* name;
    std::string url;
    std::vector<Event> events;
    std::string want_line;
    std::string want_json;
  } cases[] = {
      {"off: no report_url, though events wait", "", mixed, "reports:       off\n", R"("reports":null})"},
      {"on, two of three waiting", "https://reports.example.com/r?fleet=eu", mixed,
       "reports:       to https://reports.example.com/r?fleet=eu, 2 waiting\n",
       R"("reports":{"url":"https://reports.example.com/r?fleet=eu","waiting":2,"error":""}})"},
      {"on, all sent", "http://10.0.0.1:8080/r", {ev(EventKind::Installed, true, 1)},
       "reports:       to http://10.0.0.1:8080/r, 0 waiting\n",
       R"("reports":{"url":"http://10.0.0.1:8080/r","waiting":0,"error":""}})"},
      {"on, no events yet", "https://reports.example.com/r", {}, "reports:       to https://reports.example.com/r, 0 waiting\n",
       R"("reports":{"url":"https://reports.example.com/r","waiting":0,"error":""}})"},
      {"a password is hidden, the user kept", "https://fleet:s3cret@reports.example.com/r", mixed,
       "reports:       to https://fleet:xxxxx@reports.example.com/r, 2 waiting\n",
       R"("reports":{"url":"https://fleet:xxxxx@reports.example.com/r","waiting":2,"error":""}})"},
      {"a URL that does not parse: its userinfo hidden, its controls escaped",
       "https://fleet:s3cret@rep\x1b[2Jorts/r\n", mixed,
       "reports:       to https://xxxxx@rep\\x1b[2Jorts/r\\n, 2 waiting\n",
       R"("reports":{"url":"https://xxxxx@rep\u001b[2Jorts/r\n","waiting":2,"error":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    log.ReportURL = c.url;
    log.Events = c.events;
    log.NextId = 10;
    ASSERT_FALSE(SaveEventLog(opts_.EventLogPath, log));
    auto text = device::ShowStatus(opts_, false, kT0);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->ends_with("signing keys:  none kept\n" + c.want_line)) << *text;
    EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
    const std::string j = json();
    EXPECT_TRUE(j.ends_with(c.want_json + "\n")) << j;
    EXPECT_EQ(j.find("s3cret"), std::string::npos) << j;
  }

  // A log that cannot be read: not "off" (which would be a guess), but why. Also without a status file.
  std::filesystem::remove(opts_.EventLogPath);
  ASSERT_FALSE(MkdirAll(opts_.EventLogPath, 0755));
  auto text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\nreports:       unknown (read " + opts_.EventLogPath), std::string::npos) << *text;
  const std::string j = json();
  EXPECT_NE(j.find(R"("reports":{"url":null,"waiting":null,"error":"read )" + opts_.EventLogPath), std::string::npos)
      << j;
}

// Why updates wait: the running build has not committed; and the release that waits for it.
TEST_F(CtlStatus, SaysWhyUpdatesWait) {
  write(opts_.Root + "/slots/b/version", "2.0.1\n");
  write(opts_.Root + "/slots/a/version", "1.9.9\n");
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0.1","unproven_slots":["b"]})");
  write(opts_.UpdateStatePath,
        R"({"last_seq":8,"last_version":"3.0","min_agent_version_seen":"","open_release":{"seq":8,"version":"3.0","sha256":"ab"}})");
  const std::string j = json();
  EXPECT_NE(j.find(R"("slots":{"a":{"version":"1.9.9","proven":true},"b":{"version":"2.0.1","proven":false}},)"
                   R"("updates_wait":"the running build 2.0.1 has not committed yet",)"
                   R"("open_release":{"seq":8,"version":"3.0"},)"),
            std::string::npos)
      << j;
  auto text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("slots:         a 1.9.9 (proven), b 2.0.1 (not committed yet)\n"
                       "updates wait:  the running build 2.0.1 has not committed yet\n"
                       "open release:  seq 8, version 3.0\n"),
            std::string::npos)
      << *text;

  // Proven, nothing open: neither line.
  state(R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":""})");
  std::filesystem::remove(opts_.UpdateStatePath);
  text = device::ShowStatus(opts_, false, kT0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->find("updates wait:"), std::string::npos) << *text;
  EXPECT_EQ(text->find("open release:"), std::string::npos) << *text;
  EXPECT_NE(json().find(R"("updates_wait":null,"open_release":null,)"), std::string::npos);
}

TEST_F(CtlStatus, UpdateNowSignalsOnlyTheSupervisorNamed) {
  // A live process that is not a supervisor: never signalled, whatever the status file says.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int64_t ticks = 0;
  for (int i = 0; i < 1000 && ticks == 0; ++i) ticks = ProcessStartTicks(child);
  StatusSnapshot right_start, wrong_start, no_pid;
  right_start.Pid = wrong_start.Pid = child;
  right_start.PidStart = ticks;
  wrong_start.PidStart = ticks + 1;
  struct Case {
    const char* name;
    std::optional<StatusSnapshot> s;
    std::string want_prefix;
  } cases[] = {
      {"another program", right_start, "no running tavrel-supervisor (pid " + std::to_string(child) + "): the process"},
      {"a reused pid", wrong_start, "no running tavrel-supervisor (pid " + std::to_string(child) + "): the process"},
      {"no pid", no_pid, "read status: no supervisor pid"},
      {"no status file", std::nullopt, "read status: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opts_.StatusPath);
    if (c.s) status(*c.s);
    auto r = device::UpdateNow(opts_.StatusPath);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }
  int wstatus = 0;
  EXPECT_EQ(::waitpid(child, &wstatus, WNOHANG), 0) << "the process was signalled";
  ::kill(child, SIGKILL);
  ::waitpid(child, &wstatus, 0);
}

}  // namespace
}  // namespace tavrel
