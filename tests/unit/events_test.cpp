// The device's event log: adding (repeats, capacity), the file's form, hostile files, failed
// saves, a damaged file, and writers on several threads.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/status/events.h"
#include "tests/support.h"
#include "tests/unit/fault_ops.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

// Tests an event log on two layers: functions that work on an EventLog value in memory (adding,
// encoding, decoding), and an EventRecorder that loads, changes and saves the log as a file for
// each call. The value tests are mostly tables whose rows give an input and the ids, counts or
// error text expected. The recorder tests use a fresh temporary directory and read the file back
// to see what was really stored. Tests that need a fixed clock or failing file operations go
// through FaultPlan::Get(), which is shared state, so they reset it before reading results.
constexpr int64_t kSec = 1'000'000'000;
// Base time for the expected values, in nanoseconds; the encoding test shows it as
// 2026-12-16T05:46:40Z. MakeEvent uses it when no time is passed, which is why several rows below
// expect exactly kT0.
constexpr int64_t kT0 = kEventTime;

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// read sees the whole content. Existing content is replaced, and a failure to open goes
// unreported.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A failed read comes back as its message in angle brackets, so a comparison in a test fails with
// the cause in its output instead of dereferencing an empty result.
std::string readAll(const std::string& path) {
  auto b = ReadFile(path);
  return b ? *b : "<" + b.error().message() + ">";
}

// A log of `n` events as AddEvent would have made them: ids 1..n, all of `kind`, versions "v1".."vN".
EventLog fullLog(size_t n, EventKind kind) {
  EventLog log;
  // Each version differs, so no event is folded into the one before it. As long as n is within
  // capacity, the event with id i therefore sits at index i - 1, which the eviction test relies
  // on.
  for (size_t i = 1; i <= n; ++i) AddEvent(log, MakeEvent(kind, "v" + std::to_string(i)));
  return log;
}

std::vector<uint64_t> ids(const EventLog& log) {
  std::vector<uint64_t> out;
  for (const Event& e : log.Events) out.push_back(e.Id);
  return out;
}

// The ids 1..n without `gone`, then `added`.
std::vector<uint64_t> idsWithout(size_t n, std::set<uint64_t> gone, std::vector<uint64_t> added = {}) {
  std::vector<uint64_t> out;
  for (uint64_t i = 1; i <= n; ++i)
    if (!gone.count(i)) out.push_back(i);
  // The added ids go last, without sorting, because a new event is appended behind those that
  // survive.
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

// An event is folded into the newest one only when kind, version, seq and reason all match; a
// different time does not make it new. The rows change one of the four at a time to show that each
// one counts.
TEST(EventLog, AddEventRepeatsAndNewEvents) {
  struct Case {
    const char* name;
    std::vector<Event> before;  // added one by one to an empty log
    bool newest_sent;           // the newest of `before` was reported
    Event add;
    std::vector<uint64_t> want_ids;
    int64_t want_newest_count;
    bool want_newest_sent;
    // A repeat moves the time forward: a refusal at kT0 repeated at kT0 + 60 s leaves one event
    // with count 2 and time kT0 + 60 s.
    int64_t want_newest_time;
  };
  // Carries bookkeeping values that must not survive adding: id 99, sent and count 40 have to
  // become id 1, unsent and count 1, while the time kT0 + 9 s is kept.
  Event stray = MakeEvent(EventKind::Reverted, "2.0", 7, std::string(reason::kExitStatus), kT0 + 9 * kSec);
  stray.Id = 99;
  stray.Sent = true;
  stray.Count = 40;
  const std::vector<Case> cases = {
      {"first event: id 1, unsent, counted once", {}, false, stray, {1}, 1, false, kT0 + 9 * kSec},
      {"same kind, version, seq, reason: counted",
       {MakeEvent(EventKind::Refused, "2.0", 7, "rollback_manifest")}, false,
       MakeEvent(EventKind::Refused, "2.0", 7, "rollback_manifest", kT0 + 60 * kSec), {1}, 2, false, kT0 + 60 * kSec},
      {"a sent event repeated is counted, not sent again",
       {MakeEvent(EventKind::Refused, "2.0", 7, "stale_manifest")}, true,
       MakeEvent(EventKind::Refused, "2.0", 7, "stale_manifest", kT0 + 5 * kSec), {1}, 2, true, kT0 + 5 * kSec},
      {"another seq is a new event",
       {MakeEvent(EventKind::Refused, "2.0", 7, "rollback_manifest")}, false,
       MakeEvent(EventKind::Refused, "2.0", 8, "rollback_manifest"), {1, 2}, 1, false, kT0},
      {"another reason is a new event",
       {MakeEvent(EventKind::Reverted, "2.0", 7, "exit_status")}, false,
       MakeEvent(EventKind::Reverted, "2.0", 7, "killed_by_signal"), {1, 2}, 1, false, kT0},
      {"another kind is a new event",
       {MakeEvent(EventKind::Installed, "2.0", 7)}, false, MakeEvent(EventKind::Committed, "2.0", 7), {1, 2}, 1, false, kT0},
      {"another version is a new event",
       {MakeEvent(EventKind::Failed, "2.0", 7, "digest")}, false, MakeEvent(EventKind::Failed, "2.1", 7, "digest"), {1, 2}, 1,
       false, kT0},
      {"only the newest is compared",
       {MakeEvent(EventKind::Failed, "2.0", 7, "digest"), MakeEvent(EventKind::Refused, "2.0", 7, "below_floor")}, false,
       MakeEvent(EventKind::Failed, "2.0", 7, "digest"), {1, 2, 3}, 1, false, kT0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    for (const Event& e : c.before) AddEvent(log, e);
    // Needs a non-empty `before`, since back() on an empty vector is undefined; a row that sets
    // newest_sent must list at least one event.
    if (c.newest_sent) log.Events.back().Sent = true;
    AddEvent(log, c.add);
    EXPECT_EQ(ids(log), c.want_ids);
    ASSERT_FALSE(log.Events.empty());
    const Event& newest = log.Events.back();
    EXPECT_EQ(newest.Count, c.want_newest_count);
    EXPECT_EQ(newest.Sent, c.want_newest_sent);
    EXPECT_EQ(newest.Time, c.want_newest_time);
    // Checks that a repeat uses up no id: with one stored event the next id stays 2, however often
    // that event was counted.
    EXPECT_EQ(log.NextId, c.want_ids.back() + 1);
  }
}

// Adding to a full log drops one event, picked in this order: the oldest one already sent, then
// the oldest unsent failure or refusal, then the oldest of the rest. The new event takes part in
// the choice, so it can be the one dropped.
TEST(EventLog, CapacityEvictionOrder) {
  const size_t n = kEventLogCapacity;
  struct Case {
    const char* name;
    EventKind kind;                           // of the full log's events
    std::vector<std::pair<size_t, EventKind>> kinds;  // events (by id) of another kind
    std::set<uint64_t> sent;                  // events (by id) already reported
    Event add;
    std::vector<uint64_t> want_ids;
  };
  // The id the added event receives, as fullLog has used 1 to n.
  const uint64_t next = n + 1;
  const std::vector<Case> cases = {
      {"all alike: the oldest goes", EventKind::Reverted, {}, {}, MakeEvent(EventKind::Installed, "new"),
       idsWithout(n, {1}, {next})},
      {"a sent event goes before an older unsent refusal", EventKind::Reverted,
       {{3, EventKind::Refused}}, {10, 20}, MakeEvent(EventKind::Installed, "new"), idsWithout(n, {10}, {next})},
      {"an unsent failure goes before older unsent installs", EventKind::Installed,
       {{30, EventKind::Failed}, {40, EventKind::Refused}}, {}, MakeEvent(EventKind::Committed, "new"),
       idsWithout(n, {30}, {next})},
      {"reverted and committed are kept over a refusal", EventKind::Committed,
       {{1, EventKind::Reverted}, {2, EventKind::Installed}, {50, EventKind::Refused}}, {},
       MakeEvent(EventKind::Reverted, "new"), idsWithout(n, {50}, {next})},
      {"a new refusal into a log of unsent reverts is the one that goes", EventKind::Reverted, {}, {},
       MakeEvent(EventKind::Refused, "new", 9, "rollback_manifest"), idsWithout(n, {})},
      {"a sent revert goes before an unsent failure", EventKind::Failed, {{5, EventKind::Reverted}}, {5},
       MakeEvent(EventKind::Failed, "new"), idsWithout(n, {5}, {next})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log = fullLog(n, c.kind);
    // Kinds and sent flags are edited after the log is filled, so they cannot influence the
    // filling. Ids map to index id - 1, and the rows name ids up to 50, so the capacity must not
    // fall below that.
    for (auto [id, kind] : c.kinds) log.Events[id - 1].Kind = kind;
    for (uint64_t id : c.sent) log.Events[id - 1].Sent = true;
    AddEvent(log, c.add);
    EXPECT_EQ(log.Events.size(), n);
    EXPECT_EQ(ids(log), c.want_ids);
    // The id counter moves on even when the new event is itself dropped, so its id is not handed
    // out again: after n events and one more, the next id is n + 2.
    EXPECT_EQ(log.NextId, next + 1);
  }
}

// The exact string pins key order, time format and escaping, so a change to the encoder that still
// decodes well fails here all the same.
TEST(EventLog, EncodesFixedFormAndRoundTrips) {
  EventLog log;
  log.ReportURL = "https://updates.example/r?x=1&y=<2>";
  AddEvent(log, MakeEvent(EventKind::Installed, "2.1", 12, "", kT0));
  log.Events.back().Replaced = "2.0";
  AddEvent(log, MakeEvent(EventKind::Refused, "1.9", 11, "rollback_manifest", kT0 + kSec));
  // Same kind, version, seq and reason as the event before, one second later. It is counted there,
  // hence the expected two events, next_id 3, count 2 and a time ending in :42.
  AddEvent(log, MakeEvent(EventKind::Refused, "1.9", 11, "rollback_manifest", kT0 + 2 * kSec));
  log.Events.front().Sent = true;
  EXPECT_EQ(EncodeEventLog(log),
            R"({"report_url":"https://updates.example/r?x=1\u0026y=\u003c2\u003e","next_id":3,"events":[)"
            R"({"kind":"installed","time":"2026-12-16T05:46:40Z","version":"2.1","seq":12,"reason":"",)"
            R"("replaced":"2.0","count":1,"sent":true,"id":1},)"
            R"({"kind":"refused","time":"2026-12-16T05:46:42Z","version":"1.9","seq":11,)"
            R"("reason":"rollback_manifest","replaced":"","count":2,"sent":false,"id":2}]})");

  // Every kind, odd strings, extreme numbers, an unknown time.
  EventLog odd;
  // A line separator character outside ASCII; only the round trip is checked for it, not how it is
  // written.
  odd.ReportURL = "http://h/\u2028";
  for (EventKind k : {EventKind::Installed, EventKind::Committed, EventKind::Reverted, EventKind::Failed,
                      EventKind::Refused})
    AddEvent(odd, MakeEvent(k, "v\"\\\n", INT64_MAX, "counted_at_start", kT0));
  odd.Events[1].Time = 0;
  // The ends of the 64-bit range would be altered by a decoder that went through a double, which
  // cannot hold INT64_MAX exactly.
  odd.Events[2].Seq = INT64_MIN;
  odd.Events[3].Count = INT64_MAX;
  for (const EventLog& l : {log, odd, EventLog{}}) {
    auto back = DecodeEventLog(EncodeEventLog(l));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Compares the whole log, so a field that is encoded but not read back, or the reverse, shows
    // up as soon as it holds a non-default value. The empty log is among the inputs.
    EXPECT_EQ(*back, l);
  }
}

// Splits input into what is tolerated and what is refused. Unknown keys, unknown kinds, nulls and
// a next_id that is too low are put right, while a value of the wrong type or out of range fails
// the whole decode with the path to the field.
TEST(EventLog, DecodeTable) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // nullptr: decodes
    size_t want_events = 0;
    // 1 is the next id of an empty log, so rows without events can leave it out.
    uint64_t want_next = 1;
  };
  // Claims next_id 2 while holding ids 1 to 100, so one row checks both the trimming and the
  // raising of next_id to 101.
  std::string many = R"({"next_id":2,"events":[)";
  for (int i = 1; i <= 100; ++i) many += std::string(i > 1 ? "," : "") + R"({"kind":"failed","id":)" + std::to_string(i) + "}";
  many += "]}";
  const std::vector<Case> cases = {
      {"literal null", "null", nullptr},
      {"empty object", "{}", nullptr},
      {"unknown keys and other letter case",
       R"({"Next_ID":5,"later":{"x":[1]},"EVENTS":[{"KIND":"reverted","id":4,"new_field":true}]})", nullptr, 1, 5},
      {"unknown kind dropped, the rest kept",
       R"({"next_id":3,"events":[{"kind":"teleported","id":1},{"kind":"committed","id":2}]})", nullptr, 1, 3},
      {"nulls are zero values",
       R"({"report_url":null,"next_id":null,"events":[{"kind":"installed","time":null,"seq":null,"count":null}]})",
       nullptr, 1, 1},
      {"an id at or past next_id raises it", R"({"next_id":2,"events":[{"kind":"installed","id":9}]})", nullptr, 1, 10},
      {"over capacity: trimmed to the newest", many, nullptr, kEventLogCapacity, 101},
      {"empty file", "", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
                         "input; expected '[', '{', or a literal"},
      {"array at the top", "[]", "want a JSON object, got array"},
      {"events not an array", R"({"events":{}})", "field events: want an array, got object"},
      {"event not an object", R"({"events":[{"kind":"installed"},7]})", "field events[1]: want an object, got number"},
      {"count zero", R"({"events":[{"kind":"installed","count":0}]})", "field events[0]: field count: must be 1 or more, got 0"},
      {"count as a string", R"({"events":[{"count":"2"}]})",
       "field events[0]: field count: want an integer, got string"},
      {"negative id", R"({"events":[{"id":-1}]})", "field events[0]: field id: must be 0 or more, got -1"},
      {"negative next_id", R"({"next_id":-5})", "field next_id: must be 0 or more, got -5"},
      {"seq with a fraction", R"({"events":[{"seq":1.5}]})", "field events[0]: field seq: 1.5 is not a 64-bit integer"},
      {"sent as a string", R"({"events":[{"sent":"yes"}]})", "field events[0]: field sent: want a boolean, got string"},
      {"time as a number", R"({"events":[{"time":1797400000}]})", "field events[0]: field time: want a string, got number"},
      {"time not a date", R"({"events":[{"time":"yesterday"}]})",
       "field events[0]: field time: \"yesterday\" is not an RFC 3339 date-time from 1677 to 2262"},
      {"time past 2262", R"({"events":[{"time":"2300-01-01T00:00:00Z"}]})",
       "field events[0]: field time: \"2300-01-01T00:00:00Z\" is not an RFC 3339 date-time from 1677 to 2262"},
      {"kind as a number", R"({"events":[{"kind":3}]})", "field events[0]: field kind: want a string, got number"},
      {"report_url as an array", R"({"report_url":["x"]})", "field report_url: want a string, got array"},
      {"invalid UTF-8", "{\"report_url\":\"\xff\"}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
       "last read: '\"\xff'"},
      {"data after the object", R"({} {})",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeEventLog(c.content);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // A refused input has no value to look at, so the checks below are for rows that decode.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Events.size(), c.want_events);
    EXPECT_EQ(got->NextId, c.want_next);
    // The rule behind the raised next_id: a stored id must lie below it, or a later event could
    // receive an id already in use. With id 9 and next_id 2 the result is 10.
    for (const Event& e : got->Events) EXPECT_LT(e.Id, got->NextId);
  }
}

// Three outcomes must stay apart: a missing file is an empty log, bad content is an error marked
// kEventLogDamaged, and a failed read is an error without that mark. The recorder sets a file
// aside only in the damaged case.
TEST(EventLog, LoadMissingDamagedAndUnreadable) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  auto none = LoadEventLog(path);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, EventLog{});

  // Valid JSON of the wrong shape, so damage covers more than syntax errors.
  writeFile(path, R"({"events":7})");
  auto bad = LoadEventLog(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse " + path + ": field events: want an array, got number");
  EXPECT_TRUE(Is(bad.error(), kEventLogDamaged));

  // One byte over the size limit, which counts as damage and not as a read error.
  writeFile(path, std::string(kStateFileMaxBytes + 1, ' '));
  auto big = LoadEventLog(path);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), kEventLogDamaged)) << big.error().message();

  // A directory in place of the file makes the read itself fail, whatever user runs the test;
  // removing read permission would not stop root.
  auto dirRead = LoadEventLog(dir.path());
  ASSERT_FALSE(dirRead.has_value());
  EXPECT_EQ(dirRead.error().message(), "read " + dir.path() + ": Is a directory");
  EXPECT_FALSE(Is(dirRead.error(), kEventLogDamaged));
}

TEST(EventRecorder, RecordsWithModeAndNotifies) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  EventRecorder rec(path);
  int changes = 0;
  rec.OnChange([&] { ++changes; });
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Installed, "2.1", 3)));
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Installed, "2.1", 3)));
  ASSERT_FALSE(rec.SetReportURL("https://r.example/e"));
  // Three calls, three notices: the repeated event counts as a change too, since it raises the
  // stored count.
  EXPECT_EQ(changes, 3);
  // Nothing to change: nothing written, nobody woken.
  ASSERT_FALSE(rec.SetReportURL("https://r.example/e"));
  // Only id 1 exists at this point, so marking 42 changes nothing and is not an error.
  const uint64_t unknown[] = {42};
  ASSERT_FALSE(rec.MarkSent(unknown));
  EXPECT_EQ(changes, 3);
  const uint64_t first[] = {1};
  ASSERT_FALSE(rec.MarkSent(first));
  // Marking an event that is already sent is no change, so the two calls add one notice and the
  // total goes from 3 to 4.
  ASSERT_FALSE(rec.MarkSent(first));
  EXPECT_EQ(changes, 4);

  auto log = rec.Load();
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ(log->Events.size(), 1u);
  EXPECT_EQ(log->Events[0].Count, 2);
  EXPECT_TRUE(log->Events[0].Sent);
  EXPECT_EQ(log->ReportURL, "https://r.example/e");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type from st_mode but keeps the setuid, setgid and sticky bits, so a
  // stray one of those would fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A commit or revert is told under the seq of its build's newest install: a reinstall under a
// higher seq wins, another version's install does not count, none gives 0. OnRecord sees each
// event as stored, a repeat with its raised count.
TEST(EventRecorder, InstalledSeqAndOnRecord) {
  TempDir dir;
  EventRecorder rec(dir.path() + "/events.json");
  std::vector<Event> told;
  // Stores copies taken at the moment of each call, so a count raised later does not alter the
  // earlier entries.
  rec.OnRecord([&](const Event& e) { told.push_back(e); });
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Installed, "2.1", 5)));
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Reverted, "2.1", 5, "exit_status")));
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Installed, "2.1", 9)));
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Installed, "2.2", 11)));
  // The 99 passed in must be replaced: the installs of 2.1 have seq 5 and then 9, so 9 is stored.
  // The later install of 2.2 with seq 11 is passed over.
  ASSERT_FALSE(rec.RecordWithInstalledSeq(MakeEvent(EventKind::Committed, "2.1", 99)));
  ASSERT_FALSE(rec.RecordWithInstalledSeq(MakeEvent(EventKind::Reverted, "3.0", 99, "counted_at_start")));
  // Folds into the call before it only if the seq is replaced before the comparison; 99 against
  // the stored 0 would make a seventh event.
  ASSERT_FALSE(rec.RecordWithInstalledSeq(MakeEvent(EventKind::Reverted, "3.0", 99, "counted_at_start")));
  auto log = rec.Load();
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ(log->Events.size(), 6u);
  EXPECT_EQ(log->Events[4].Seq, 9);  // 2.1's newest install
  EXPECT_EQ(log->Events[5].Seq, 0);  // never installed
  EXPECT_EQ(log->Events[5].Count, 2);
  EXPECT_EQ(InstalledSeq(*log, "2.2"), 11);
  EXPECT_EQ(InstalledSeq(*log, "2.1.0"), 0);  // versions match exactly
  // Seven calls but six stored events: told[5] and told[6] are the same event, seen with count 1
  // and then count 2.
  ASSERT_EQ(told.size(), 7u);
  EXPECT_EQ(told[5].Count, 1);
  EXPECT_EQ(told[6], log->Events[5]);
  EXPECT_EQ(told[4], log->Events[4]);
}

// An event passed with time 0 gets the time of the recorder's own clock operation, here pinned to
// kT0 + 3 s so the stored value can be compared exactly.
TEST(EventRecorder, TimeDefaultsToTheClock) {
  TempDir dir;
  FaultPlan::Get().Reset(dir.path());
  FaultPlan::Get().SetClock(kT0 + 3 * kSec, 0);
  EventRecorder rec(dir.path() + "/events.json", FaultPlan::AllOps());
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Committed, "2.1", 3, "", 0)));
  FaultPlan::Get().Reset("");
  auto log = LoadEventLog(dir.path() + "/events.json");
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->Events.size(), 1u);
  EXPECT_EQ(log->Events[0].Time, kT0 + 3 * kSec);
}

// Every step of a save fails in turn: the call reports it, nobody is woken, no temporary is left,
// and the previous file stands unless the step came after the rename. Only the closes of what was
// merely read (the log, the directory after its sync) may fail unnoticed.
TEST(EventRecorder, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  EventRecorder seed(path);
  ASSERT_FALSE(seed.Record(MakeEvent(EventKind::Installed, "2.0", 1)));
  const std::string before = readAll(path);

  // A first run without a failing step lists the file operations of one save; the loop below then
  // fails them one at a time by their index in that list.
  FaultPlan::Get().Reset(dir.path());
  {
    EventRecorder rec(path, FaultPlan::Ops());
    ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Reverted, "2.0", 1, "exit_status")));
  }
  const std::vector<std::string> steps = FaultPlan::Get().Steps();
  const int rename_at = [&] {
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].starts_with("rename ")) return static_cast<int>(i);
    // No rename found gives -1. The check that follows also rejects 0, since a rename as the very
    // first step would mean nothing had been written before it.
    return -1;
  }();
  ASSERT_GT(rename_at, 0);
  // Serves as the reference for later runs. Comparing bytes works because MakeEvent supplies a
  // fixed time, so the same Record call on the same file gives the same content.
  const std::string after = readAll(path);
  ASSERT_NE(after, before);

  std::vector<std::string> ignored;
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    SCOPED_TRACE(steps[i]);
    // Puts the old content back before the fault is armed, so each round starts from the same file
    // and performs the same steps in the same order.
    writeFile(path, before);
    FaultPlan::Get().Reset(dir.path(), i);
    EventRecorder rec(path, FaultPlan::Ops());
    int changes = 0;
    rec.OnChange([&] { ++changes; });
    Error e = rec.Record(MakeEvent(EventKind::Reverted, "2.0", 1, "exit_status"));
    // Disarmed before the checks, so that they look at the directory without the fault in place.
    FaultPlan::Get().Reset("");
    // An Error that tests false means success: the fault went unnoticed, so the save must be
    // complete and its notice given. The step is noted for the comparison after the loop.
    if (!e) {
      ignored.push_back(steps[i]);
      EXPECT_EQ(changes, 1);
      EXPECT_EQ(readAll(path), after);
    } else {
      EXPECT_EQ(changes, 0);
      // A failing rename itself still leaves the old file, hence <=. A later step, such as the
      // sync of the directory, fails when the new content is already in place: the call reports an
      // error although the event is on disk.
      EXPECT_EQ(readAll(path), i <= rename_at ? before : after);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    // Lists the whole directory, so a leftover temporary is found under whatever name it has.
    EXPECT_EQ(names, std::vector<std::string>{"events.json"});
  }
  // A new entry here means that a failure in saving has begun to pass silently.
  EXPECT_EQ(ignored, (std::vector<std::string>{"close events.json", "close ."}));
}

// The first Record finds the damage, moves the file to .bad and starts again; the second finds a
// good file, so it neither logs nor overwrites the copy.
TEST(EventRecorder, DamagedFileIsSetAsideOnceAndLoggedOnce) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  std::vector<std::string> lines;
  auto log = std::make_shared<Logger>([&](std::string_view line) { lines.emplace_back(line); });
  // A copy from earlier damage is already there and must give way to the newer one.
  writeFile(dir.path() + "/events.json.bad", "older damage");
  writeFile(path, "{\"events\":[{\"kind\":\"installed\",");
  EventRecorder rec(path, FileOps::Real(), log);
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Reverted, "2.1", 4, "counted_at_start")));
  ASSERT_FALSE(rec.Record(MakeEvent(EventKind::Committed, "2.0", 4)));
  EXPECT_EQ(readAll(path + ".bad"), "{\"events\":[{\"kind\":\"installed\",");
  ASSERT_EQ(lines.size(), 1u);
  // Searches within the line instead of comparing all of it, as the logger puts a date and time in
  // front.
  EXPECT_NE(lines[0].find("events: parse " + path + ": "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("kept as " + path + ".bad, starting a fresh log"), std::string::npos) << lines[0];
  auto got = LoadEventLog(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Events.size(), 2u);
  // The event whose recording came upon the damage is not lost: it becomes the first of the fresh
  // log, with id 1.
  EXPECT_EQ(got->Events[0].Reason, "counted_at_start");
  EXPECT_EQ(got->Events[0].Id, 1u);
}

TEST(EventRecorder, UnreadableFileIsAnErrorNotDamage) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  std::filesystem::create_directory(path);
  EventRecorder rec(path);
  Error e = rec.Record(MakeEvent(EventKind::Installed, "2.1", 4));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "load event log: read " + path + ": Is a directory");
  // A file that cannot be read may still be good, so it stays where it is; moving it aside is only
  // for content known to be damaged.
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
}

// The run loop, the checker and the report sender write from their own threads.
TEST(EventRecorder, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/events.json";
  EventRecorder rec(path);
  constexpr int kThreads = 4;
  // Division rounds down, so all threads together stay within capacity and no event is evicted,
  // which would look like a lost write.
  constexpr int kEach = kEventLogCapacity / kThreads;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, as they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread and round gives its own version, such as "2.7", so no two events are folded
        // together and every write can be counted.
        if (rec.Record(MakeEvent(EventKind::Failed, std::to_string(t) + "." + std::to_string(i), 1, "download"))) ++failures;
        // Only one thread sets the URL, so the final value is known: the one from its last round,
        // kEach - 1.
        if (t == 0 && rec.SetReportURL("https://r.example/" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto log = rec.Load();
  ASSERT_TRUE(log.has_value()) << log.error().message();
  std::set<std::string> versions;
  std::set<uint64_t> seen;
  for (const Event& e : log->Events) {
    versions.insert(e.Version);
    seen.insert(e.Id);
  }
  EXPECT_EQ(versions.size(), static_cast<size_t>(kThreads * kEach));
  // Two writers that loaded the same state would hand out the same id or overwrite each other's
  // event. Either would make one of these sets smaller than the number of writes.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(log->NextId, static_cast<uint64_t>(kThreads * kEach + 1));
  EXPECT_EQ(log->ReportURL, "https://r.example/" + std::to_string(kEach - 1));
}

TEST(EventLog, KindNamesAndReasonWords) {
  for (EventKind k : {EventKind::Installed, EventKind::Committed, EventKind::Reverted, EventKind::Failed,
                      EventKind::Refused}) {
    auto back = ParseEventKind(EventKindName(k));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
  }
  // Names are matched by exact letter case, although the decoder accepts object keys in other
  // case.
  EXPECT_FALSE(ParseEventKind("Installed").has_value());
  // Pins the size of the list, so adding or removing a reason word has to be a deliberate change
  // here too. The set below shrinks if a word appears twice.
  EXPECT_EQ(ReasonWords().size(), 10u);
  std::set<std::string_view> unique(ReasonWords().begin(), ReasonWords().end());
  EXPECT_EQ(unique.size(), ReasonWords().size());
}

}  // namespace
}  // namespace tavrel
