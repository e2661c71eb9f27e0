// What the device shows an operator: the supervisor's status file (a small JSON file under
// /run/tavrel, replaced whole on each change), its one-line summary for the service manager
// (STATUS=...), and the document `tavrelctl status --json` prints. The supervision side and the
// update checker both feed it, and it knows neither: below both, it keeps each layer's words out of
// the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/status/events.h"

namespace tavrel {

inline constexpr const char* kStatusPath = "/run/tavrel/status.json";
// The group whose members may read the status file (mode 0640); without it the file is 0644.
inline constexpr const char* kOperatorGroup = "tavrel";

// An update check as shown: the checker's words, passed on as they are.
struct CheckRecord {
  int64_t Time = 0;     // unix nanos when the check ended
  std::string Action;   // the decision ("update", "skip", "refuse"); empty when the check failed before deciding
  std::string Reason;
  std::string Error;    // empty on success
  bool operator==(const CheckRecord&) const = default;
};

// An installed update as shown.
struct UpdateRecord {
  int64_t Time = 0;  // unix nanos of the switch
  std::string Version;
  bool operator==(const UpdateRecord&) const = default;
};

// A revert as shown: the build given up and why (a reason word of events.h).
struct RevertShown {
  int64_t Time = 0;  // unix nanos of the revert
  std::string Version;
  std::string Reason;
  bool operator==(const RevertShown&) const = default;
};

// Every time is unix nanoseconds, 0 meaning none.
struct StatusSnapshot {
  int64_t Pid = 0;        // the supervisor
  int64_t PidStart = 0;   // its start in clock ticks after boot (/proc/PID/stat), to tell a reused pid
  int64_t Started = 0;
  bool CheckerEnabled = false;
  std::string ActiveSlot;
  std::string RunningVersion = "unknown";
  bool Committed = false;  // the running build confirmed itself (in this run or an earlier one)
  int64_t BootCount = 0;   // runs without a commit before the current one
  std::optional<std::vector<std::string>> BadVersions;
  int64_t AgentPid = 0;    // 0: no agent runs
  int64_t AgentStarted = 0;
  int64_t LastReport = 0;
  std::optional<CheckRecord> LastCheck;
  int64_t NextCheck = 0;
  std::optional<UpdateRecord> LastUpdate;
  std::optional<RevertShown> LastRevert;
  std::optional<Event> LastEvent;  // the newest event of the device's history
  // The service manager's watchdog timeout (WATCHDOG_USEC for this process), 0: not armed.
  int64_t WatchdogUsec = 0;
  int64_t LastKeepAlive = 0;  // the last WATCHDOG=1 sent
  std::string APIBase;        // the update service in use; empty: no update checker
  bool operator==(const StatusSnapshot&) const = default;
};

// RFC 3339 in UTC to the second ("2026-12-16T06:33:00Z"); "" for 0.
std::string FormatTime(int64_t unix_nanos);
// Any RFC 3339 date-time as unix nanos; nullopt when the text is not one, or lies outside the
// years 1677 to 2262 that nanoseconds since the epoch reach.
std::optional<int64_t> ParseTimeNanos(std::string_view text);

// The file's form: an object with the keys pid, pid_start, started, checker, active_slot,
// running_version, committed, boot_count, bad_versions, agent ({pid, started} or null),
// last_report, last_check ({time, action, reason, error} or null), next_check, last_update
// ({time, version} or null), last_revert ({time, version, reason} or null), last_event (an event as
// the event log holds it, or null), watchdog ({armed, usec, last_keepalive}), api_base ("" without
// an update checker); times as RFC 3339 text or null.
std::string EncodeStatus(const StatusSnapshot& s);
Result<StatusSnapshot> DecodeStatus(std::string_view bytes);

// One slot as `tavrelctl status` shows it.
struct SlotShown {
  std::string Name;     // "a", "b"
  std::string Version;  // "unknown" when none is recorded
  bool Proven = false;
};

// The release being installed, as `tavrelctl status` shows it.
struct ReleaseShown {
  int64_t Seq = 0;
  std::string Version;
};

// The signing-keys document the device keeps, as shown.
struct SigningKeysShown {
  int64_t Version = 0;  // 0: none kept, or unreadable
  std::string Expires;  // as the document says
  std::string Error;    // why no version is shown ("none kept", a read or parse error); "" when read
};

// Where the device reports its events, as shown (from the event log).
struct ReportsShown {
  bool Read = false;    // the event log was read; else Error says why
  std::string URL;      // password hidden; empty: reports are off
  int64_t Waiting = 0;  // events not yet sent
  std::string Error;
};

// What `tavrelctl status` shows: the status file merged with the slot state on disk.
struct StatusView {
  StatusSnapshot Status;           // the status file's, with the slot state of state.json when read
  bool Live = false;               // the status file was read
  bool SupervisorRunning = false;  // the process that wrote it runs
  bool SlotStateRead = false;      // state.json was read; StagedVersion and Slots hold only then
  std::string StagedVersion;
  std::vector<SlotShown> Slots;
  std::string UpdatesWait;  // why updates wait; empty: they do not
  std::optional<ReleaseShown> OpenRelease;
  SigningKeysShown SigningKeys;
  ReportsShown Reports;
};

// The view's form: an object with the keys active_slot, running_version, committed, boot_count,
// bad_versions (as in the file), staged_version and slots ({NAME: {version, proven}}; both null
// without state.json), updates_wait (null: none), open_release ({seq, version} or null),
// last_check, next_check, last_update (as in the file), checker (null without the file), agent,
// last_report (as in the file), supervisor ({pid, running, started}), sources ({state: "state.json"
// or "status file", live: "status file" or "none"}), last_revert, last_event, watchdog, api_base (as
// in the file; null without it), signing_keys ({version, expires, error}: the kept document; version
// 0 when none is kept or it cannot be read, and error then says why, "" when it was read), reports
// (null when off; else {url, waiting, error}: the report URL with its password hidden and the
// events not yet sent, or url and waiting null and error saying why the event log was not read).
std::string EncodeStatusView(const StatusView& v);

// The one-line summary sent as STATUS=...
std::string StatusLine(const StatusSnapshot& s, int64_t now);

// Start of process `pid` in clock ticks after boot, field 22 of /proc/PID/stat; 0 when unknown.
int64_t ProcessStartTicks(int64_t pid);

// The live status of this supervisor. Each change replaces the file (when the encoded content
// differs) and sends a STATUS= line (when it differs from the last one sent). Changes that only
// move the last status report are written at most once per kReportWriteGap of the monotonic
// clock, so a chatty agent cannot turn into a stream of writes, and a step of the wall clock
// neither holds the file back nor lets it be rewritten sooner; any other change carries the latest
// one.
class StatusBoard {
 public:
  static constexpr int64_t kReportWriteGap = 30'000'000'000;

  // `notify` sends one datagram to the service manager (may be unset); `log` gets write failures
  // (the first of each kind).
  StatusBoard(std::string path, std::function<void(std::string_view)> notify, std::shared_ptr<Logger> log);

  // Takes over the last check, last update and last revert of a status file left by an earlier
  // run of the supervisor on this boot (so a restart after an update still tells what it
  // installed, and a restart after a revert what it gave up).
  void CarryOver();
  void Change(const std::function<void(StatusSnapshot&)>& change, bool report_only = false);
  StatusSnapshot Snapshot() const;

  // Wall: the time the summary line compares the next check with. Mono: the report write gap. Set
  // before the first change.
  Clock Time;

 private:
  void publish(bool report_only);

  const std::string path_;
  std::function<void(std::string_view)> notify_;
  std::shared_ptr<Logger> log_;
  mutable std::mutex mu_;
  StatusSnapshot s_;
  std::string written_;
  std::string line_;
  std::optional<int64_t> lastReportWrite_;  // monotonic
  std::string lastError_;
};

}  // namespace tavrel
