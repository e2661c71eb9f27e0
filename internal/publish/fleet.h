// What the fleet reports: devices send one GET per event of their history to the manifest's
// report_url, and the web server's access log is the collection. This reads such logs (nginx and
// Apache "combined" and "common" formats, plain or gzip-compressed, streamed) and counts, per
// version, the distinct devices that installed, committed, reverted, failed and refused it, for
// `tavrelctl fleet` and the health gate of `tavrelctl rollout`.
//
// A log is outside input: anyone who can reach the report URL can write a line, and a log may hold
// anything. So a line that is not a log line is skipped and counted, never fatal; a report whose
// values are not a device's (a device that is not 16 hex digits, an unknown event, a version with
// bytes a terminal would not show as they are, a key given twice, broken percent-encoding) is skipped and counted
// apart; unknown reason words count as "other"; and memory stays bounded whatever the log holds.
// What a report says is only as true as whoever sent it: the counts are the publisher's evidence,
// not proof.
//
// Choices:
//   - Any status counts. The report is the request itself: a server without the report location
//     answers 404 and still logs it; a device resends after a 5xx, and distinct-device counting
//     takes the repeat once.
//   - Only GET requests count (a device sends nothing else); any path, so the report location may
//     be anywhere.
//   - --since compares the server's time stamp of the line, not the report's `t`: the server's
//     clock is one clock, a device's may be wrong, and a report kept in a device's outbox arrives
//     late but arrives inside the window of the rollout step that caused it.
//   - "+" in a query is a plus, not a space: devices percent-encode every other byte, and versions
//     may hold "+".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/status/events.h"

namespace tavrel::publish {

// One request line of an access log.
struct AccessLine {
  int64_t Time = 0;    // the server's time stamp, unix seconds
  std::string Method;  // empty when the request was not one ("-", or garbage the server logged)
  std::string Target;  // the request target, the log's escapes undone
  int Status = 0;
};

// `line` (without its line feed; a trailing CR is ignored) in "combined" or "common" format, or
// the nginx/Apache variants with more fields after the user agent:
//   HOST IDENT USER [10/Oct/2000:13:55:36 -0700] "GET /path?query HTTP/1.1" 200 2326 ["REF" "UA" ...]
// Nothing before the time stamp is read, so hosts (IPv6 ones too) and users with spaces or brackets
// do not matter. Inside the quoted request, \" \\ and \xHH are undone (Apache's and nginx's
// escapes); an unescaped quote ends the request only where a status follows it. nullopt when the
// line is not of that form.
std::optional<AccessLine> ParseAccessLine(std::string_view line);

// A device's report, from a request target.
struct Report {
  uint64_t Device = 0;  // the 16 hex digits
  EventKind Kind = EventKind::Installed;
  std::string Version;  // may be empty: the event names no version
  std::string Reason;   // a ReasonWords() word, "other", or empty
  bool operator==(const Report&) const = default;
};

enum class ReportParse {
  NotReport,  // the query lacks `device` or `event`: some other request
  Invalid,    // a report whose values no device sends
  Ok,
};
// The report in `target`'s query, when it carries the `device` and `event` keys. Keys other than
// device, event, version, seq, running, reason and t are ignored (a later release may add some).
// Invalid: a known key given twice, broken percent-encoding, a device that is not 16 hex digits,
// an unknown event, a version longer than kMaxVersionBytes (128) or with a byte that is not
// printable ASCII (spaces and control bytes included).
ReportParse ParseReport(std::string_view target, Report& out);

// The distinct (version, event, device) entries a tally holds at most. Each costs at most 24 bytes
// (a slot of 8 in a table at least a third full), so a tally stays under about 400 MB whatever a
// log holds; a million devices reporting two events on each of eight versions fit.
inline constexpr int64_t kFleetMaxEntries = int64_t{1} << 24;
// The distinct versions a tally holds at most; reports of further versions are not counted.
inline constexpr size_t kFleetMaxVersions = 1000;

struct VersionCounts {
  // Distinct devices per event.
  int64_t Installed = 0, Committed = 0, Reverted = 0, Failed = 0, Refused = 0;
  // Distinct devices that installed or reverted it: the base of the reverted share (a device that
  // reverted installed it, even when that report fell outside the logs or --since).
  int64_t Tried = 0;
  // Distinct devices per reason word ("other" for words this release does not know).
  std::map<std::string, int64_t> Reasons;
  bool operator==(const VersionCounts&) const = default;
  // Reverted among Tried, in percent; nullopt when nobody tried it.
  std::optional<double> RevertedPercent() const;
};

struct FleetSummary {
  std::map<std::string, VersionCounts> Versions;  // by version text
  int64_t Lines = 0;          // lines read (blank ones included)
  int64_t Reports = 0;        // reports counted
  int64_t Malformed = 0;      // lines that are not access-log lines (or longer than 64 KiB)
  int64_t InvalidReports = 0; // reports with values no device sends
  int64_t OtherRequests = 0;  // requests that are not reports (manifest and artifact fetches, ...)
  int64_t BeforeSince = 0;    // lines older than --since
  int64_t Uncounted = 0;      // reports not counted because a bound was reached
};

// Counts reports: distinct devices per version and event and per version and reason, within
// kFleetMaxEntries and kFleetMaxVersions (beyond them a report of a new entry is counted in
// Uncounted instead). Hash tables are seeded at random, so a log cannot be made to collide.
class FleetTally {
 public:
  explicit FleetTally(int64_t max_entries = kFleetMaxEntries);
  ~FleetTally();
  FleetTally(const FleetTally&) = delete;
  FleetTally& operator=(const FleetTally&) = delete;
  // False when a bound kept it from being counted.
  bool Add(const Report& r);
  std::map<std::string, VersionCounts> Counts() const;

 private:
  struct Impl;
  Impl* impl_;
};

struct FleetOptions {
  std::vector<std::string> Logs;    // paths; "-" is standard input
  std::optional<int64_t> SinceUnix; // only lines stamped at or after this (unix seconds)
};

// Reads every log in order, streaming (gzip recognised by its magic, concatenated members too).
// Errors name the file: "open LOG: ...", "read LOG: ...", "LOG: gzip: <what is wrong>" (a
// truncated or damaged file is an error, not a partial count: the health gate must not pass on half
// a log).
Result<FleetSummary> ReadFleet(const FleetOptions& opts);

// --since: an RFC 3339 date-time, or a duration back from `now_nanos` ("24h", "30m", "7d", "90s").
// Unix seconds. Errors: "--since \"X\": want an RFC 3339 time or a duration such as 24h, 30m or 7d".
Result<int64_t> ParseSince(std::string_view text, int64_t now_nanos);

// A share in percent, "5%" or "5" or "2.5%", 0 to 100. Errors: "--max-reverted \"X\": want a
// percentage from 0 to 100, e.g. 5%".
Result<double> ParseShare(std::string_view text);

// The report for a person: a table (version, installed, committed, reverted, reverted share,
// failed, refused, reasons), versions in version order.
std::string FormatFleetText(const FleetSummary& r);
// {"versions": {"2.1": {"installed": N, "committed": N, "reverted": N, "failed": N, "refused": N,
// "reverted_percent": X|null, "reasons": {...}}}, "lines": N, "reports": N, "malformed": N,
// "invalid_reports": N, "other_requests": N, "before_since": N, "uncounted": N}, one line.
std::string FormatFleetJSON(const FleetSummary& r);
// What was skipped, for standard error: "N malformed lines, M invalid reports skipped (of L
// lines)"; empty when nothing was.
std::string FleetSkippedNote(const FleetSummary& r);

// The health gate on raising a rollout.
struct HealthGate {
  std::vector<std::string> Logs;
  double MaxRevertedPercent = 5;
  int64_t MinCommitted = 0;
  std::optional<int64_t> SinceUnix;
};

// Reads the gate's logs and judges `version`: an error naming the figures when more than the
// allowed share of the devices that tried it reverted, or fewer than MinCommitted committed it;
// else one line of the figures for the operator. Errors of ReadFleet read "--health: <error>".
Result<std::string> CheckHealth(const HealthGate& gate, std::string_view version);

}  // namespace tavrel::publish
