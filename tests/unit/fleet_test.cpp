// Reading the fleet's reports out of access logs: the line parser against the formats and what a
// hostile client can put into a line, the report's fields, distinct-device counting and its bounds,
// streaming plain and gzip logs, and the health gate's arithmetic.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/publish/fleet.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

// Feeds hand-written log lines, report targets and temporary log files to the fleet code and
// compares the results with exact values. The tests climb the path the data takes: a line becomes
// a time, method, target and status, a target becomes a Report, a tally counts Reports by device,
// ReadFleet runs all of that over files, and CheckHealth judges the totals. rep() builds a Report
// for the tally tests directly, while line() and the FleetLogs fixture build whole logs, so a
// failure in an early test often explains those after it. This constant, in Unix seconds, is the
// instant nearly all lines carry.
constexpr int64_t k20261230T100000Z = 1798624800;  // 2026-12-30T10:00:00Z

// The table pairs a line with either its four parsed values or ok = false. Where a value is
// escaped in the log, the expected target is the decoded one.
TEST(FleetLine, Formats) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    // The defaults from here on let a row stop early; a refused line has no values to compare, so
    // its zeros and empty strings are never looked at.
    int64_t time = 0;
    std::string method, target;
    int status = 0;
  };
  const std::string q = "/r?device=0123456789abcdef&event=installed&version=2.1";
  // The offset rows all name one instant: 11:30 at +0130 is 11:30 less 90 minutes, 10:00 UTC, and
  // 23:00 on the 29th at -1100 is eleven hours later, 10:00 UTC on the 30th. In the bracket row
  // the user name holds a time of its own, and the later one must win. In the raw quote row the
  // first quote does not end the request, as no status follows it. The NUL row is joined from
  // pieces because a plain literal would end at the NUL when made into a string.
  const Case cases[] = {
      {"combined", "192.0.2.1 - - [30/Dec/2026:10:00:00 +0000] \"GET " + q + " HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"",
       true, k20261230T100000Z, "GET", q, 204},
      {"common", "192.0.2.1 - - [30/Dec/2026:10:00:00 +0000] \"GET " + q + " HTTP/1.1\" 404 153", true,
       k20261230T100000Z, "GET", q, 404},
      {"offset east", "h - - [30/Dec/2026:11:30:00 +0130] \"GET / HTTP/1.1\" 200 1", true, k20261230T100000Z, "GET",
       "/", 200},
      {"offset west, day before", "h - - [29/Dec/2026:23:00:00 -1100] \"GET / HTTP/1.1\" 200 1", true,
       k20261230T100000Z, "GET", "/", 200},
      {"more fields after the agent", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/2.0\" 200 5 \"-\" \"ua\" 0.003 \"x\"",
       true, k20261230T100000Z, "GET", "/", 200},
      {"IPv6 host", "2001:db8::1 - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 -", true, k20261230T100000Z,
       "GET", "/", 200},
      {"user with spaces and a bracket",
       "h - a [b] \"c [01/Jan/2000:00:00:00 +0000] [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1", true,
       k20261230T100000Z, "GET", "/", 200},
      {"Apache's escaped quote", R"(h - - [30/Dec/2026:10:00:00 +0000] "GET /a\"b?x=\\ HTTP/1.1" 400 1)", true,
       k20261230T100000Z, "GET", "/a\"b?x=\\", 400},
      {"nginx's hex escapes", R"(h - - [30/Dec/2026:10:00:00 +0000] "GET /a\x22b\x0A HTTP/1.1" 400 1)", true,
       k20261230T100000Z, "GET", "/a\"b\n", 400},
      {"raw quote inside the request", "h - - [30/Dec/2026:10:00:00 +0000] \"GET /a\" 2b HTTP/1.1\" 200 1", true,
       k20261230T100000Z, "GET", "/a\"", 200},
      {"HTTP/0.9, no protocol", "h - - [30/Dec/2026:10:00:00 +0000] \"GET /x\" 200 1", true, k20261230T100000Z, "GET",
       "/x", 200},
      {"no request", "h - - [30/Dec/2026:10:00:00 +0000] \"-\" 400 0 \"-\" \"-\"", true, k20261230T100000Z, "", "",
       400},
      {"CRLF", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1\r", true, k20261230T100000Z, "GET", "/",
       200},
      {"leap day", "h - - [29/Feb/2028:00:00:00 +0000] \"GET / HTTP/1.1\" 200 1", true, 1835395200, "GET", "/", 200},
      {"empty", "", false, 0, "", "", 0},
      {"not a log line", "GET /r?device=0123456789abcdef&event=installed", false, 0, "", "", 0},
      {"no status", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\"", false, 0, "", "", 0},
      {"no size", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200", false, 0, "", "", 0},
      {"size not a number", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1x", false, 0, "", "", 0},
      {"status of two digits", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 20 1", false, 0, "", "", 0},
      {"unclosed request", "h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1 200 1", false, 0, "", "", 0},
      {"30 February", "h - - [30/Feb/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1", false, 0, "", "", 0},
      {"29 February of a common year", "h - - [29/Feb/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1", false, 0, "", "", 0},
      {"unknown month", "h - - [30/Dez/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 1", false, 0, "", "", 0},
      {"hour 24", "h - - [30/Dec/2026:24:00:00 +0000] \"GET / HTTP/1.1\" 200 1", false, 0, "", "", 0},
      {"no offset", "h - - [30/Dec/2026:10:00:00] \"GET / HTTP/1.1\" 200 1", false, 0, "", "", 0},
      {"ISO time", "h - - [2026-12-30T10:00:00Z] \"GET / HTTP/1.1\" 200 1", false, 0, "", "", 0},
      {"NUL in the status", std::string("h - - [30/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 2") + '\0' + "0 1", false, 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ParseAccessLine(c.line);
    // ASSERT and not EXPECT, since the checks below dereference the result; a mismatch here ends
    // the whole test, so the later rows do not run.
    ASSERT_EQ(l.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(l->Time, c.time);
    EXPECT_EQ(l->Method, c.method);
    EXPECT_EQ(l->Target, c.target);
    EXPECT_EQ(l->Status, c.status);
  }
}

// Three outcomes are told apart: NotReport for a target without both a device and an event in its
// query, Invalid for one that has them but breaks a rule, and Ok. The split matters because the
// log reader counts the two kinds of rejects separately.
TEST(FleetReport, Fields) {
  struct Case {
    const char* target;
    ReportParse want;
    // Stays empty in the rows that are not Ok, where it is not compared.
    Report report = {};
  };
  const uint64_t dev = 0x0123456789abcdefULL;
  // A broken escape spoils a report only in a key that is read: later_key=%zz passes, reason=%
  // does not. Values are decoded before they are judged, so %30 supplies the leading 0 of a
  // sixteen-digit device, and a literal + stays a + and does not turn into a space. An unknown
  // reason becomes "other", even one that decodes to a terminal escape, whereas a version with a
  // space or control character makes the report Invalid. Quotes and backslashes in a version are
  // accepted, so whatever prints it has to escape them.
  const Case cases[] = {
      {"/r?device=0123456789abcdef&event=reverted&version=2.1&seq=3&running=2.0&reason=exit_status&t=1798624800",
       ReportParse::Ok, {dev, EventKind::Reverted, "2.1", "exit_status"}},
      {"/any/path/at/all?device=0123456789ABCDEF&event=installed&version=2.1", ReportParse::Ok,
       {dev, EventKind::Installed, "2.1", ""}},
      {"/r?x=1&event=committed&device=0123456789abcdef&version=2.1&later_key=%zz#frag", ReportParse::Ok,
       {dev, EventKind::Committed, "2.1", ""}},
      {"/r?device=%30123456789abcdef&event=failed&version=2.1%2Bb&reason=download", ReportParse::Ok,
       {dev, EventKind::Failed, "2.1+b", "download"}},
      {"/r?device=0123456789abcdef&event=failed&version=2.1+b&reason=", ReportParse::Ok,
       {dev, EventKind::Failed, "2.1+b", ""}},
      {"/r?device=0123456789abcdef&event=refused&version=&reason=stale_manifest", ReportParse::Ok,
       {dev, EventKind::Refused, "", "stale_manifest"}},
      {"/r?device=0123456789abcdef&event=reverted&version=2.1&reason=cosmic_ray", ReportParse::Ok,
       {dev, EventKind::Reverted, "2.1", "other"}},
      {"/r?device=0123456789abcdef&event=reverted&version=2.1&reason=%1b%5b31m", ReportParse::Ok,
       {dev, EventKind::Reverted, "2.1", "other"}},
      {"/r?device=0123456789abcdef&event=installed&&&version=2.1&", ReportParse::Ok,
       {dev, EventKind::Installed, "2.1", ""}},
      {"/v1/update/manifest.json", ReportParse::NotReport, {}},
      {"/r?event=installed&version=2.1", ReportParse::NotReport, {}},
      {"/r?device=0123456789abcdef&version=2.1", ReportParse::NotReport, {}},
      {"/r#?device=0123456789abcdef&event=installed", ReportParse::NotReport, {}},
      {"/r?device=0123456789abcdef&event=installed&device=1111111111111111&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1&version=2.2", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.%1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1&reason=%", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcde&event=installed&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef0&event=installed&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdeg&event=installed&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0x23456789abcdef&event=installed&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=Installed&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=exploded&version=2.1", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1%20evil", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=%1b%5b2J", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1%00", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1%C2%9B", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1%7F", ReportParse::Invalid, {}},
      {"/r?device=0123456789abcdef&event=installed&version=2.1%22,%22x%5C", ReportParse::Ok,
       {dev, EventKind::Installed, "2.1\",\"x\\", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Report r;
    ASSERT_EQ(ParseReport(c.target, r), c.want);
    // For the other two outcomes nothing is claimed about what r holds.
    if (c.want == ReportParse::Ok) {
      EXPECT_EQ(r, c.report);
    }
  }
  // The longest version a device takes, and one byte more.
  Report r;
  // The limit is inclusive: 128 bytes pass, and the extra "9" below makes 129, which does not. The
  // version is checked between the two calls because both write to the same r.
  const std::string longest(128, '9');
  EXPECT_EQ(ParseReport("/r?device=0123456789abcdef&event=installed&version=" + longest, r), ReportParse::Ok);
  EXPECT_EQ(r.Version, longest);
  EXPECT_EQ(ParseReport("/r?device=0123456789abcdef&event=installed&version=9" + longest, r), ReportParse::Invalid);
}

// Shorthand for a parsed report; the defaults suit the events that carry no reason.
Report rep(uint64_t dev, EventKind k, const char* version = "2.1", const char* reason = "") {
  return Report{dev, k, version, reason};
}

TEST(FleetTally, DistinctDevicesPerVersionEventAndReason) {
  FleetTally t;
  // Device 1: installed twice (a resend after a 5xx), reverted by exit status twice.
  // Device 2: installed, committed. Device 3: reverted without its installed report (outside
  // the window). Device 0 is a value like any other. Device 4: failed on 2.2 (download).
  for (const Report& r : {rep(1, EventKind::Installed), rep(1, EventKind::Installed),
                          rep(1, EventKind::Reverted, "2.1", "exit_status"),
                          rep(1, EventKind::Reverted, "2.1", "exit_status"), rep(2, EventKind::Installed),
                          rep(2, EventKind::Committed), rep(3, EventKind::Reverted, "2.1", "commit_deadline"),
                          rep(0, EventKind::Installed), rep(0, EventKind::Committed),
                          rep(4, EventKind::Failed, "2.2", "download"), rep(4, EventKind::Failed, "2.2", "digest")})
    EXPECT_TRUE(t.Add(r));
  auto counts = t.Counts();
  // Just the two versions that were reported, 2.1 and 2.2, may appear.
  ASSERT_EQ(counts.size(), 2u);
  const VersionCounts& a = counts.at("2.1");
  EXPECT_EQ(a.Installed, 3);
  EXPECT_EQ(a.Committed, 2);
  EXPECT_EQ(a.Reverted, 2);
  // Tried is the union of devices that installed and devices that reverted, not the installed
  // count of 3. With device 3 in it the share is 2 of 4, or 50 %; dividing by the installs would
  // give 66.7 %, and could exceed 100 % when a log starts after the installs.
  EXPECT_EQ(a.Tried, 4);  // 0, 1, 2, and 3 who reverted
  ASSERT_TRUE(a.RevertedPercent().has_value());
  EXPECT_DOUBLE_EQ(*a.RevertedPercent(), 50.0);
  EXPECT_EQ(a.Reasons, (std::map<std::string, int64_t>{{"commit_deadline", 1}, {"exit_status", 1}}));
  const VersionCounts& b = counts.at("2.2");
  EXPECT_EQ(b.Failed, 1);
  EXPECT_EQ(b.Tried, 0);
  // A failed download is not a try, so there is nothing to divide by, and the share is absent
  // rather than 0.
  EXPECT_FALSE(b.RevertedPercent().has_value());
  // Reasons are counted per device and reason, so device 4 appears under both while Failed stays
  // 1. The reasons can therefore add up to more than the events they explain.
  EXPECT_EQ(b.Reasons, (std::map<std::string, int64_t>{{"digest", 1}, {"download", 1}}));
}

// The second loop resends half of the devices, 100000 of them, and the count must not move. The
// counter is 64 bits wide because the shift needs it: 4096 << 20 is already 2^32.
TEST(FleetTally, ManyDevicesCountExactly) {
  FleetTally t;
  // Values that share their low bits, as a log could choose them: still exact, still quick.
  for (uint64_t i = 0; i < 200000; ++i) ASSERT_TRUE(t.Add(rep(i << 20, EventKind::Installed)));
  for (uint64_t i = 0; i < 200000; i += 2) ASSERT_TRUE(t.Add(rep(i << 20, EventKind::Installed)));
  EXPECT_EQ(t.Counts().at("2.1").Installed, 200000);
}

TEST(FleetTally, BoundsKeepNewEntriesOut) {
  // The argument caps the entries held. The install takes one and the revert with its reason two,
  // so the tally is full at 3 before device 2 comes.
  FleetTally t(3);
  EXPECT_TRUE(t.Add(rep(1, EventKind::Installed)));
  EXPECT_TRUE(t.Add(rep(1, EventKind::Reverted, "2.1", "exit_status")));  // two entries: event and reason
  EXPECT_FALSE(t.Add(rep(2, EventKind::Installed, "2.2")));
  EXPECT_TRUE(t.Add(rep(1, EventKind::Installed))) << "a device already counted costs nothing";
  const auto c = t.Counts();
  EXPECT_EQ(c.at("2.1").Installed, 1);
  // The version is listed with a zero although its only report was turned away; at() would throw
  // if it were absent.
  EXPECT_EQ(c.at("2.2").Installed, 0);

  // A separate cap applies to the number of versions. Once it is reached, a new version is
  // refused, but a known one still takes new devices.
  FleetTally versions;
  for (size_t i = 0; i < kFleetMaxVersions; ++i)
    ASSERT_TRUE(versions.Add(rep(1, EventKind::Installed, fmt::format("1.{}", i).c_str())));
  EXPECT_FALSE(versions.Add(rep(1, EventKind::Installed, "9.9")));
  EXPECT_TRUE(versions.Add(rep(2, EventKind::Installed, "1.0")));
  // Unlike 2.2 above, a version refused by this cap leaves no row behind.
  EXPECT_EQ(versions.Counts().size(), kFleetMaxVersions);
}

// Gives one complete log line with its line feed. The reason key is present even when empty, and
// t=1 is far from the bracketed time, so a reader that took the device's own time for the server's
// would be noticed by the --since check. Values go in unescaped, so callers pass only text that
// needs no escaping.
std::string line(const char* time, const char* device, const char* event, const char* version,
                 const char* reason = "") {
  return fmt::format("192.0.2.7 - - [{}] \"GET /report?device={}&event={}&version={}&seq=4&running=2.0&reason={}&t=1 "
                     "HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n",
                     time, device, event, version, reason);
}

// Gives each test its own temporary directory, so the same log names can be used again in another
// test.
class FleetLogs : public ::testing::Test {
 protected:
  // Returns the path to read, which is not always the one written: gzip replaces the file with one
  // ending in .gz. The path goes into the command unquoted, so names must hold no spaces or shell
  // characters. The checks are EXPECT because an ASSERT cannot be used in a function that returns
  // a value.
  std::string write(const std::string& name, const std::string& text, bool gz = false) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_FALSE(put(path, text));
    if (gz) {
      EXPECT_EQ(RunCommand("gzip -n " + path), 0);
    }
    return gz ? path + ".gz" : path;
  }
  static Error put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Error::Errno(errno, path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return {};
  }
  TempDir dir;
};

TEST_F(FleetLogs, PlainGzipAndJoinedGzipAlike) {
  const char* t0 = "30/Dec/2026:10:00:00 +0000";
  const char* t1 = "30/Dec/2026:12:00:00 +0000";
  // Seven lines: two good reports from device a, one malformed line, one blank, two other requests
  // (a manifest fetch and a POST, which is not a report whatever its query says) and one invalid
  // report, as z is no hex digit.
  const std::string old_part = line(t0, "000000000000000a", "installed", "2.1") +
                               line(t0, "000000000000000a", "reverted", "2.1", "killed_by_signal") +
                               "garbage line\n\n" +
                               "192.0.2.7 - - [30/Dec/2026:10:00:00 +0000] \"GET /v1/update/manifest.json HTTP/1.1\" 200 9\n" +
                               "192.0.2.7 - - [30/Dec/2026:10:00:00 +0000] \"POST /report?device=000000000000000c&"
                               "event=installed&version=2.1 HTTP/1.1\" 204 0\n" +
                               line(t0, "000000000000000z", "installed", "2.1");
  // Three good reports two hours later, the last a resend by device a, which raises the report
  // count but not the installs.
  const std::string new_part = line(t1, "000000000000000b", "installed", "2.1") +
                               line(t1, "000000000000000b", "committed", "2.1") +
                               line(t1, "000000000000000a", "installed", "2.1");
  const std::string plain = write("access.log", old_part + new_part);
  const std::string gz = write("access.log.1", old_part + new_part, true);
  // Two gzip members in one file, as `cat a.gz b.gz` makes; the last line without its line feed.
  const std::string a = write("a", old_part, true), b = write("b", new_part.substr(0, new_part.size() - 1), true);
  const std::string joined = dir.path() + "/joined.gz";
  ASSERT_EQ(RunCommand(fmt::format("cat {} {} > {}", a, b, joined)), 0);

  for (const std::string& log : {plain, gz, joined}) {
    SCOPED_TRACE(log);
    auto r = ReadFleet(FleetOptions{{log}, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The totals of each log: 5 reports + 1 malformed + 1 invalid + 2 other requests = 9 of 10
    // lines. The blank line is the tenth; it counts as a line and as nothing else. Devices a and b
    // tried 2.1 and a reverted, hence 50.00.
    EXPECT_EQ(FormatFleetJSON(*r),
              R"({"versions":{"2.1":{"installed":2,"committed":1,"reverted":1,"failed":0,"refused":0,)"
              R"("reverted_percent":50.00,"reasons":{"killed_by_signal":1}}},"lines":10,"reports":5,"malformed":1,)"
              R"("invalid_reports":1,"other_requests":2,"before_since":0,"uncounted":0})"
              "\n");
  }
  // --since by the server's time stamp: only the later part.
  auto since = ReadFleet(FleetOptions{{plain, gz}, k20261230T100000Z + 3600});
  ASSERT_TRUE(since.has_value()) << since.error().message();
  // The cut is at 11:00, between the two parts. Five of the seven older lines have a readable
  // time, and the log is read twice, once plain and once as gzip.
  EXPECT_EQ(since->BeforeSince, 2 * 5);  // not the malformed line, whose time is unknown
  const VersionCounts& c = since->Versions.at("2.1");
  // Still 2 although both files report the same devices: the tally spans all logs of a run, so
  // overlapping logs do not inflate it.
  EXPECT_EQ(c.Installed, 2);
  EXPECT_EQ(c.Reverted, 0);
  EXPECT_EQ(FormatFleetText(*since),
            "VERSION          INSTALLED COMMITTED REVERTED    SHARE FAILED REFUSED  REASONS\n"
            "2.1                      2         1        0     0.0%      0       0  -\n");
  // No invalid report is mentioned here because both copies of it are older than the cut, and the
  // time is judged first. Without the cut, below, it shows up.
  EXPECT_EQ(FleetSkippedNote(*since), "2 malformed lines skipped (of 20 lines)");
  auto all = ReadFleet(FleetOptions{{plain}, std::nullopt});
  EXPECT_EQ(FleetSkippedNote(*all), "1 malformed line skipped, 1 invalid report skipped (of 10 lines)");
}

TEST_F(FleetLogs, LongLinesAndDamagedFiles) {
  const char* t0 = "30/Dec/2026:10:00:00 +0000";
  // A line of a megabyte is one malformed line, and the line after it still counts.
  const std::string log = write("long.log", line(t0, "0000000000000001", "installed", "2.1") + std::string(1 << 20, 'x') +
                                                "\n" + line(t0, "0000000000000002", "installed", "2.1"));
  auto r = ReadFleet(FleetOptions{{log}, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Lines, 3);
  EXPECT_EQ(r->Malformed, 1);
  EXPECT_EQ(r->Versions.at("2.1").Installed, 2);

  std::string many;
  for (int i = 0; i < 2000; ++i) many += line(t0, fmt::format("{:016x}", i).c_str(), "installed", "2.1");
  const std::string gz = write("many.log", many, true);
  const std::string cut = dir.path() + "/cut.gz";
  // The cut works only while the compressed log is longer than 2000 bytes; a shorter one would be
  // copied whole and read without error.
  ASSERT_EQ(RunCommand(fmt::format("head -c 2000 {} > {}", gz, cut)), 0);
  const std::string junk = write("junk.gz", "\x1f\x8b\x08\x00garbage that is not deflate");
  struct Case {
    std::string path, err;
  };
  const Case cases[] = {
      {cut, cut + ": gzip: unexpected end of file (truncated?)"},
      {junk, junk + ": gzip: "},
      {dir.path() + "/missing", "open " + dir.path() + "/missing: No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The readable log comes first on purpose: one bad file must fail the whole run, not yield
    // counts from the logs read before it.
    auto bad = ReadFleet(FleetOptions{{log, c.path}, std::nullopt});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with(c.err)) << bad.error().message();
  }
}

TEST(FleetOptions, SinceAndShare) {
  // The clock is finer than a second, but results are whole seconds, so the extra 123 must vanish:
  // "24h" gives the constant + 7 - 86400.
  const int64_t now = (k20261230T100000Z + 7) * kSecond + 123;
  struct SinceCase {
    const char* text;
    std::optional<int64_t> want;
  };
  // A duration needs a positive number and a unit of s, m, h or d; a bare "24", a zero, a negative
  // or a week is refused. A time needs its offset, and +01:30 is taken off to reach UTC.
  const SinceCase since[] = {
      {"24h", k20261230T100000Z + 7 - 86400},
      {"30m", k20261230T100000Z + 7 - 1800},
      {"7d", k20261230T100000Z + 7 - 7 * 86400},
      {"90s", k20261230T100000Z + 7 - 90},
      {"2026-12-30T10:00:00Z", k20261230T100000Z},
      {"2026-12-30T11:30:00+01:30", k20261230T100000Z},
      {"", std::nullopt},
      {"24", std::nullopt},
      {"-1h", std::nullopt},
      {"0h", std::nullopt},
      {"1w", std::nullopt},
      {"2026-12-30", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const SinceCase& c : since) {
    SCOPED_TRACE(c.text);
    auto got = ParseSince(c.text, now);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), fmt::format("--since \"{}\": want an RFC 3339 time or a duration such as 24h, "
                                                   "30m or 7d",
                                                   c.text));
    }
  }
  struct ShareCase {
    const char* text;
    std::optional<double> want;
  };
  // The result is in percent, not a fraction, with the sign optional and both 0 and 100 allowed.
  // "nan" has to be refused because a comparison with NaN is false, so no share would ever count
  // as above such a limit.
  const ShareCase shares[] = {{"5%", 5}, {"5", 5}, {"2.5%", 2.5}, {"0%", 0}, {"100%", 100}, {"", std::nullopt},
                              {"%", std::nullopt}, {"-1%", std::nullopt}, {"101%", std::nullopt},
                              {"5%%", std::nullopt}, {"nan", std::nullopt}, {"five", std::nullopt}};
  for (const ShareCase& c : shares) {
    SCOPED_TRACE(c.text);
    auto got = ParseShare(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST_F(FleetLogs, HealthGate) {
  const char* t0 = "30/Dec/2026:10:00:00 +0000";
  // 2.1: 20 devices installed, 1 of them reverted (5 %), 19 committed.
  std::string text;
  // Devices are numbered from 1 to 20, and only the first reverts; it has no committed report,
  // which leaves 19.
  for (int i = 0; i < 20; ++i) {
    const std::string dev = fmt::format("{:016x}", i + 1);
    text += line(t0, dev.c_str(), "installed", "2.1");
    text += i == 0 ? line(t0, dev.c_str(), "reverted", "2.1", "exit_status") : line(t0, dev.c_str(), "committed", "2.1");
  }
  const std::string log = write("access.log", text);
  struct Case {
    const char* version;
    double max;
    int64_t min_committed;
    std::string result;  // "ok: ..." or the error
  };
  // Both limits are inclusive: 1 of 20 is exactly 5 % and passes at 5 but not at 4.9, and 19
  // commits miss a minimum of 20. With no devices there is no share to compare, so 2.2 passes even
  // at 0 % allowed.
  const Case cases[] = {
      {"2.1", 5, 0,
       "ok: health: 2.1 reverted on 1 of 20 devices that installed it (5.0%), 19 committed (allowed: 5.0% reverted, 0 "
       "committed at least)"},
      {"2.1", 4.9, 0,
       "health gate: 2.1 reverted on 1 of 20 devices that installed it (5.0%), 19 committed: more than the allowed "
       "4.9% reverted"},
      {"2.1", 5, 20,
       "health gate: 2.1 reverted on 1 of 20 devices that installed it (5.0%), 19 committed: fewer than the 20 "
       "committed that --min-committed asks for"},
      // Nothing reported yet (the first step of a rollout): only --min-committed can hold it back.
      {"2.2", 0, 0,
       "ok: health: 2.2 reverted on 0 of 0 devices that installed it (no installs), 0 committed (allowed: 0.0% "
       "reverted, 0 committed at least)"},
      {"2.2", 5, 1,
       "health gate: 2.2 reverted on 0 of 0 devices that installed it (no installs), 0 committed: fewer than the 1 "
       "committed that --min-committed asks for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    HealthGate gate;
    gate.Logs = {log};
    gate.MaxRevertedPercent = c.max;
    gate.MinCommitted = c.min_committed;
    auto got = CheckHealth(gate, c.version);
    // Success and failure are folded into one string, so a row also fails when the gate decides
    // the other way with similar words.
    EXPECT_EQ(got ? "ok: " + *got : got.error().message(), c.result);
  }
  // A log that cannot be read stops the check even though the first log alone would pass. The
  // "--health:" prefix separates this from a verdict on the version, which starts with "health
  // gate:".
  HealthGate unreadable;
  unreadable.Logs = {log, dir.path() + "/missing"};
  auto err = CheckHealth(unreadable, "2.1");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "--health: open " + dir.path() + "/missing: No such file or directory");
}

}  // namespace
}  // namespace tavrel::publish
