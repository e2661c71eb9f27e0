// tavrelctl's device commands: the status view (`tavrelctl status`: what the device runs and the
// supervisor knows), and a check now for the running supervisor (update now).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tavrel::device {

struct StatusViewOptions {
  std::string StatusPath;  // empty: /run/tavrel/status.json (the supervisor's live status)
  std::string Root;        // empty: /opt/tavrel (its state.json: the slot state)
  std::string UpdateStatePath;  // empty: /var/lib/tavrel/update-state.json (the open release)
  std::string EventLogPath;     // empty: /var/lib/tavrel/events.json (the last event, reports)
  std::string SigningKeysPath;  // empty: /var/lib/tavrel/signing-keys.json (the kept document)
};

// The device's status view, for a person or (as_json) as one JSON object (EncodeStatusView). The slot state (active_slot,
// boot_count, bad_versions, staged_version) comes from state.json when it can be read, else from
// the status file; what only the running supervisor knows (running_version, the agent, last_report,
// last_check, next_check, last_update) from the status file; "sources" names what was read, and
// "supervisor.running" whether the process that wrote the status file still runs. From state.json
// and the slots also: each slot's version and standing ("slots"), and why updates wait
// ("updates_wait": the running build has not committed); from the update-state, when readable, the
// release being installed ("open_release"); from the event log, when readable, the newest event
// ("last_event", else the status file's copy) and where reports go and how many events wait
// ("reports"); the version of the kept signing-keys document
// ("signing_keys"). Errors: when neither file can be read, both reasons.
Result<std::string> ShowStatus(const StatusViewOptions& opts, bool as_json, int64_t now_nanos);

// Sends SIGHUP to the supervisor named in the status file, after checking through a pidfd that
// the process is a tavrel-supervisor started when the status file says (so a reused pid is never
// signalled). Errors: "read status: <cause>", "no running tavrel-supervisor (pid N): ...", "signal:
// <cause>".
Result<std::string> UpdateNow(const std::string& status_path);

}  // namespace tavrel::device
