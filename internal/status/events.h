// The device's own history of what its updates did, and the words both the device and the
// publisher's `tavrelctl fleet` use for it. The supervision side (reverts, commits) and the update
// checker (installs, failures, refusals) append to it; the report sender reads what is unsent and
// marks it sent; `tavrelctl history` and `tavrelctl status` show it. One small JSON file under
// /var/lib/tavrel, mode 0600, replaced whole and durably on each change.
//
// The file: {"report_url": "...", "next_id": N, "events": [{"kind", "time", "version", "seq",
// "reason", "replaced", "count", "sent", "id"}, ...]}, oldest event first. "time" is RFC 3339 in
// UTC to the second, like the status file's times (null: unknown), so the file reads well with
// `cat`; the report's `t` is the same instant in unix seconds. Reading is lenient the way the
// update-state file's is (keys matched exactly, else ignoring case; unknown keys ignored, since a
// later release may add some; null or missing keys leave the zero value), and an event of a kind
// this release does not know is dropped; a value of the wrong type is an error.
//
// Each event is written after the state change it tells of is durable, never before and never in
// its place: a kill or power cut between the two loses at most that one event, and the change
// itself stands. A failure to write the log is the caller's to log; it never stops supervision, a
// check or an install.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/log.h"

namespace tavrel {

namespace json {
class Value;
class Writer;
}  // namespace json

inline constexpr const char* kEventLogPath = "/var/lib/tavrel/events.json";
// The newest events kept.
inline constexpr size_t kEventLogCapacity = 64;

enum class EventKind { Installed, Committed, Reverted, Failed, Refused };
// "installed", "committed", "reverted", "failed", "refused".
std::string_view EventKindName(EventKind k);
std::optional<EventKind> ParseEventKind(std::string_view name);

// Why a build was reverted, failed or refused: one fixed list of words, shared with `tavrelctl
// fleet` (which counts unknown words as "other" rather than trusting a log line).
namespace reason {
// reverted: how the last counted run ended
inline constexpr std::string_view kExitStatus = "exit_status";          // the agent exited
inline constexpr std::string_view kKilledBySignal = "killed_by_signal"; // the agent died of a signal
inline constexpr std::string_view kCountedAtStart = "counted_at_start"; // watchdog, hang or power cut:
                                                                        // the run never reached its end
inline constexpr std::string_view kCommitDeadline = "commit_deadline";  // no commit in time
// failed: a chosen release that could not be installed
inline constexpr std::string_view kDownload = "download";  // transport or HTTP status
inline constexpr std::string_view kDigest = "digest";      // size or SHA-256 did not match
inline constexpr std::string_view kInstall = "install";    // staging, slot state or switch
// refused: an alarm on an authenticated manifest (the update decision's own words)
inline constexpr std::string_view kRollbackManifest = "rollback_manifest";  // an older seq: a replay
inline constexpr std::string_view kStaleManifest = "stale_manifest";        // past its expiry
inline constexpr std::string_view kBelowFloor = "below_floor";              // under the version floor
}  // namespace reason
// Every word above, for documentation and for the fleet reader.
std::span<const std::string_view> ReasonWords();

struct Event {
  EventKind Kind = EventKind::Installed;
  int64_t Time = 0;          // unix nanos of the (last) occurrence; the file keeps whole seconds
  std::string Version;       // the build the event is about
  int64_t Seq = 0;           // the manifest seq it came from (0: none known)
  std::string Reason;        // one of ReasonWords(); empty for installed and committed
  std::string Replaced;      // installed: the version it replaced ("" when unknown)
  int64_t Count = 1;         // occurrences in a row of the same kind, version, seq and reason
  bool Sent = false;         // reported to the publisher
  uint64_t Id = 0;           // increasing, never reused within a file
  bool operator==(const Event&) const = default;
};

struct EventLog {
  std::vector<Event> Events;  // oldest first, at most kEventLogCapacity
  std::string ReportURL;      // the last authenticated report_url; empty: reports are off
  uint64_t NextId = 1;
  bool operator==(const EventLog&) const = default;
};

// Adds `e` (its Id, Sent and Count are assigned here): an event equal to the newest one in kind,
// version, seq and reason raises that one's Count and Time instead (a sent one is not sent again).
// When the log is over capacity, the oldest event goes: sent ones first, then unsent failed and
// refused ones, and unsent installed, committed and reverted ones only when nothing else is left.
// Pure.
void AddEvent(EventLog& log, Event e);

std::string EncodeEventLog(const EventLog& log);
// One event as the file holds it, for the views that show events.
void WriteEvent(json::Writer& w, const Event& e);
// One event read back from that form (as the file's events are read); nullopt for a kind this
// release does not know.
Result<std::optional<Event>> DecodeEvent(const json::Value& v);
// The seq of the newest `installed` event of `version`, 0 when the log holds none: what a commit
// or a revert of that build is told under, since the run loop sees no manifest.
int64_t InstalledSeq(const EventLog& log, std::string_view version);
// One line for a person: "TIME KIND VERSION seq N", then the reason, "from REPLACED", "(xN)" when
// counted; no line feed, and no control character (escaped as in log lines).
std::string FormatEvent(const Event& e);
Result<EventLog> DecodeEventLog(std::string_view bytes);

// A log that decodes but breaks the log's own rules (more than kEventLogCapacity events, ids not
// below next_id) is brought back within them: the capacity rule of AddEvent, next_id raised.
// No file: the empty log. Undecodable content (or a file over kStateFileMaxBytes): "parse PATH:
// <what is wrong>", marked kEventLogDamaged. Other read errors come back unchanged.
extern const Error kEventLogDamaged;
Result<EventLog> LoadEventLog(const std::string& path, const FileOps& ops = FileOps::Real());
// Atomic, durable replacement (mode 0600) through ".events.json.<random>".
Error SaveEventLog(const std::string& path, const EventLog& log, const FileOps& ops = FileOps::Real());

// The writers of one device's log, in one process: each call loads, changes and saves under one
// mutex, so the run loop, the checker and the report sender never lose each other's changes.
// `on_change` (optional) runs after each successful save, e.g. to wake the report sender; it runs
// under the recorder's mutex, so it must not call back into the recorder.
//
// A damaged file (kEventLogDamaged) must not stop supervision or updates: the recorder renames it
// to PATH.bad (replacing an older one, so there is at most one), logs that once on `log`, and goes
// on with a fresh log. The damaged bytes stay for whoever looks into why; an event log is history,
// not state, so nothing waits on them.
class EventRecorder {
 public:
  explicit EventRecorder(std::string path, const FileOps& ops = FileOps::Real(),
                         std::shared_ptr<Logger> log = nullptr);
  // AddEvent, then save. A Time of 0 is taken as now (the ops' wall clock).
  Error Record(Event e);
  // Record, with e.Seq set to InstalledSeq of the log as it is under the mutex.
  Error RecordWithInstalledSeq(Event e);
  // Nothing is written when the URL is the one held.
  Error SetReportURL(std::string url);
  // Marks the events with these ids sent. Nothing is written when no unsent event has one of them.
  Error MarkSent(std::span<const uint64_t> ids);
  // The log as saved (a damaged file is set aside as above).
  Result<EventLog> Load() const;
  void OnChange(std::function<void()> f);
  // Told of each event a Record saved, as the log now holds it (a repeat with its raised count),
  // e.g. to show the newest one; runs under the recorder's mutex like on_change.
  void OnRecord(std::function<void(const Event&)> f);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel
