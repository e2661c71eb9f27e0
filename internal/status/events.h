// The device's own history of what its updates did, and the words both the device and the
// publisher's `tavrelctl fleet` use for it. The supervision side (reverts, commits) and the update
// checker (installs, failures, refusals) append to it; the report sender reads what is unsent and
// marks it sent; `tavrelctl history` and `tavrelctl status` show it. One small JSON file under
// /var/lib/tavrel, mode 0600, replaced whole and durably on each change.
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

namespace tavrel {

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
  int64_t Time = 0;          // unix nanos of the (last) occurrence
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

// Adds `e` (its Id and Sent are assigned here): an event equal to the newest one in kind, version,
// seq and reason raises that one's Count and Time instead (a sent one is not sent again). When the
// log is over capacity, the oldest event goes, sent ones and unsent failed/refused ones before
// unsent installed, committed and reverted ones. Pure.
void AddEvent(EventLog& log, Event e);

std::string EncodeEventLog(const EventLog& log);
Result<EventLog> DecodeEventLog(std::string_view bytes);

// No file: the empty log. Undecodable content: "parse PATH: <what is wrong>".
Result<EventLog> LoadEventLog(const std::string& path, const FileOps& ops = FileOps::Real());
// Atomic, durable replacement (mode 0600) through ".events.json.<random>".
Error SaveEventLog(const std::string& path, const EventLog& log, const FileOps& ops = FileOps::Real());

// The writers of one device's log, in one process: each call loads, changes and saves under one
// mutex, so the run loop, the checker and the report sender never lose each other's changes.
// `on_change` (optional) runs after each successful save, e.g. to wake the report sender.
class EventRecorder {
 public:
  explicit EventRecorder(std::string path, const FileOps& ops = FileOps::Real());
  Error Record(Event e);
  Error SetReportURL(std::string url);
  // Marks the events with these ids sent.
  Error MarkSent(std::span<const uint64_t> ids);
  Result<EventLog> Load() const;
  void OnChange(std::function<void()> f);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel
