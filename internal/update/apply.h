// Installing an update: staging into the inactive slot, the switch of the slot state and `current`
// to it, and the stop after which the service manager starts the new build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/update/manifest.h"

namespace tavrel {

// The install an update goes to. Its slots are reached only through the slot-state functions
// (supervise/slots.h: load, save and the `current` swap, all under the slot-state lock), so the
// update side needs nothing of the run loop, and the run loop nothing of updates.
struct UpdateTarget {
  std::string Root;             // install root, e.g. /opt/tavrel
  std::shared_ptr<Logger> Log;  // null: nothing is logged
  std::function<Error()> Stop;  // unset: SIGTERM to the own process
  // After the stop the slot-state lock is kept until the context is cancelled, at most this long
  // (0 or below: 30 s), so that no run of the agent starts or is recorded between the switch and
  // the stop.
  int64_t HoldNanos = 0;
  const FileOps* Ops = nullptr;  // null: the real system calls (also for the update-state saves)
  // The first wait before a cut download resumes within the same check (doubled for each further
  // try); 0 or below: 1 s.
  int64_t ResumeBackoff = 0;
  // Tries to resume a cut download within the same check; below 0: 3.
  int ResumeTries = -1;
};

// What a failed ApplyUpdate did to the release.
enum class ApplyFailure {
  Retry,     // nothing of the release was tried to the end: the next check may try it again
  Spent,     // not to be installed again: the build arrived whole and was refused, or the slot state names it
};

// Downloads the artifact into the inactive slot's temporary file without the slot-state lock (a
// run of the agent may end, be counted or reverted meanwhile); then, under the lock, reloads the
// slot state and, when the target is still the inactive slot and the running build has proven
// itself, marks the target unproven (saved before its executable changes), installs the build and
// its version file, records and switches to it, logs "TAVREL_UPDATE staged version=V slot=S",
// calls `before_stop` (when set: what must be done before the process ends, such as telling
// observers), stops the process (Stop) and keeps the lock until `ctx` is cancelled (bounded by
// HoldNanos). The running slot is the record's active slot, or the one `current` names when the
// record names none.
// An error names the step that failed ("load state: <cause>", "stage V into slot S: <cause>",
// "swap current: <cause>"); a download that DownloadArtifact refuses keeps its kArtifactRejected.
// `failure`, when given, is set on every error.
Error ApplyUpdate(const Context& ctx, const UpdateTarget& target, const HttpClient* client, const Artifact& artifact,
                  const std::string& version, ApplyFailure* failure = nullptr,
                  const std::function<void()>& before_stop = nullptr);

}  // namespace tavrel
