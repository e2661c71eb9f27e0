// Installing an update: staging into the inactive slot, the switch of the slot state and `current`
// to it, and the stop after which the service manager starts the new build.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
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
};

// Stages the artifact into the inactive slot, records and switches to it, logs "TAVREL_UPDATE
// staged version=V slot=S" and stops the process (Stop). Holds the slot-state lock throughout, so
// the run loop cannot revert into the slot being written, and neither writer loses the other's
// changes. Errors: "load state: %w" (before any download), "stage V into slot S: %w" (StageArtifact's),
// "save state: %w", "swap current: %w", "signal self: %w".
Error ApplyUpdate(const Context& ctx, const UpdateTarget& target, const HttpClient* client, const Artifact& artifact,
                  const std::string& version);

}  // namespace tavrel
