/*
 * Pure functions that keep no state turn how a run ended into what the history records:
 * CauseAfterRun picks the cause, and RevertedEvent puts its reason and the given-up version into
 * one event.
 */
#include "internal/supervise/history.h"

namespace tavrel {

bool IsFirstCommit(const State& before, const State& saved, const std::string& slot) {
  return !before.Proven(slot) && saved.Proven(slot);
}

std::string_view RevertReason(RevertCause c) {
  switch (c) {
    case RevertCause::kCountedAtStart:
      return reason::kCountedAtStart;
    case RevertCause::kCommitDeadline:
      return reason::kCommitDeadline;
    case RevertCause::kSignalled:
      return reason::kKilledBySignal;
    case RevertCause::kExited:
      // Leaves the switch for the return below, which also answers for a value outside the enum.
      break;
  }
  return reason::kExitStatus;
}

RevertCause CauseAfterRun(bool deadline_expired, bool signalled) {
  // The deadline ends the agent with SIGKILL: the signal is its effect, not its cause.
  if (deadline_expired) return RevertCause::kCommitDeadline;
  return signalled ? RevertCause::kSignalled : RevertCause::kExited;
}

// Expects "a" or "b": other text, even empty, yields "a".
std::string GivenUpSlot(const Revert& r) { return r.to == "a" ? "b" : "a"; }

Event RevertedEvent(const Revert& r, RevertCause cause, const std::string& slot_version) {
  Event e;
  e.Kind = EventKind::Reverted;
  e.Version = r.version.empty() ? slot_version : r.version;
  e.Reason = std::string(RevertReason(cause));
  return e;
}

}  // namespace tavrel
