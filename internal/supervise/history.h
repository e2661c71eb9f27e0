// What the run loop tells the device's history (status/events.h): the first commit of a build an
// update installed, and each revert with why. Pure choices; the run loop records them once the
// slot-state save they tell of is durable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/status/events.h"
#include "internal/supervise/bootcount.h"
#include "internal/supervise/slots.h"

namespace tavrel {

// Whether saving `saved` over the file that held `before` is the first commit of SLOT's build:
// the slot was unproven (an update installed it and none of its runs committed yet) and is proven
// now. Later commits of the same build, and commits of a build laid out by hand, are not.
bool IsFirstCommit(const State& before, const State& saved, const std::string& slot);

// How the run before a revert ended.
enum class RevertCause {
  kCountedAtStart,  // the count had reached 3 when a run was to start: the last counted run never
                    // reached its end (a hang the watchdog ended, a kill, a power cut)
  kCommitDeadline,  // the run missed its commit deadline
  kSignalled,       // the agent died of a signal
  kExited,          // the agent exited without a commit, or could not be started
};
std::string_view RevertReason(RevertCause c);

// The cause of a revert right after a run: the deadline wins over the signal that ended the run.
RevertCause CauseAfterRun(bool deadline_expired, bool signalled);

// The slot a revert to `r.to` gave up.
std::string GivenUpSlot(const Revert& r);

// The reverted event of `r` (its seq is the recorder's to fill in): its version is the given-up
// staged version, else `slot_version` (what the given-up slot's version file says).
Event RevertedEvent(const Revert& r, RevertCause cause, const std::string& slot_version);

}  // namespace tavrel
