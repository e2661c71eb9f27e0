// tavrelctl's `history`: the device's own record of its installs, commits, reverts, failed installs
// and refused manifests (status/events.h), read without changing it.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tavrel::device {

// The event log at `path` (empty: /var/lib/tavrel/events.json), oldest first: one FormatEvent line
// per event, or (as_json) the "events" array as the file holds it, on one line. Errors: "no
// history: PATH does not exist yet ..." when the device has recorded nothing, "event log PATH is
// damaged: ..." (kEventLogDamaged) and the read errors ("open PATH: Permission denied (the event
// log is readable by root only)").
Result<std::string> ShowHistory(const std::string& path, bool as_json);

}  // namespace tavrel::device
