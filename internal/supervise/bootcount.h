// The boot-count rules of the run loop, as pure functions of the slot-state record and how a run
// ended: what happens before a run, when the agent commits during it, and after it. The run loop
// keeps the lock, the loads and saves, the `current` link and the log at its edges, and asks these
// what to do, so each rule can be read (and tested) as one row of a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/supervise/slots.h"

namespace tavrel {

// The record a failed save (a full disk) could not write, and the file it should have replaced:
// while state.json still reads as `disk`, the run loop goes on from `want`, so that the third
// failed run still reverts.
struct UnsavedRecord {
  State disk, want;
  bool operator==(const UnsavedRecord&) const = default;
};

// What is remembered after saving `want` over the file read as `disk`: nothing when it was saved.
std::optional<UnsavedRecord> AfterSave(const State& disk, const State& want, bool saved);

// A revert the rules made: `current` is to point at slot `to`, and "TAVREL_REVERT version=" is
// logged with `version`.
struct Revert {
  std::string to;
  std::string version;
  bool operator==(const Revert&) const = default;
};

// Gives up the active slot's build in `s`: the other slot becomes active, the staged version
// (empty or not) is appended to bad_versions (the newest kBadVersionsKept are kept), the count
// goes to 0; the staged version and each slot's standing stay.
Revert RevertRecord(State& s);

// What a commit of SLOT's build records: count 0, staged version cleared, the slot proven.
void MarkCommitted(State& s, const std::string& slot);

// The decision before a run, from the record as loaded and what failed saves left in memory.
struct RunStart {
  // The memory of failed saves, dropped when someone replaced the file since.
  std::optional<UnsavedRecord> memory;
  // The slot that `current` must name before anything else happens: the active slot of the record
  // the run goes on from, or "" when it names none ("a" or "b") and the link is left alone.
  std::string link_slot;
  // The record before this run counts: a negative count read as 0, and reverted first when the
  // count had already reached 3 (a supervisor died during the third failed run).
  State before;
  std::optional<Revert> revert;
  // false: stopping, so no agent starts and no run is counted.
  bool start = true;
  // The record to write: `before` with this run counted, so that a run that never ends (a hang, a
  // kill, a power cut) still counts; when not starting, `before` itself.
  State save;
  // false: nothing to write (not starting, and the file already holds `before`).
  bool must_save = true;
};
RunStart DecideStart(const State& disk, const std::optional<UnsavedRecord>& memory, bool stopping);

// The slot state as one run sees it, from its start to its end; shared with the control socket's
// thread, which takes the commit.
struct RunBook {
  std::string slot;          // the active slot when the run started
  State disk;                // state.json as the run last read or wrote it
  State want;                // the record the run goes on from (not `disk` after a failed save)
  int64_t count_before = 0;  // the count before this run was counted
  bool committed = false;    // a commit was taken (saved, or left to the end of the run)
  bool commit_saved = false;
  bool expired = false;      // the commit deadline ended the run: no commit is taken any more
};
// The book of a run that starts from `start`, whose save of `start.save` succeeded or not over the
// file read as `disk`.
RunBook BeginRun(const RunStart& start, const State& disk, bool saved);

// What the agent's "commit" does.
enum class CommitVerdict {
  kTooLate,       // the commit deadline already ended the run: no reply
  kRepeated,      // already taken and saved: "ok" again, nothing written
  kSlotSwitched,  // an update switched slots during the run: refused, it must never mark the new
                  // build proven
  kTake,          // taken: `record` is the commit recorded
};
struct CommitStep {
  CommitVerdict verdict = CommitVerdict::kTake;
  State record;
  bool must_save = false;  // kTake: the file does not hold `record` yet
};
// `now` is state.json as read under the lock, or null when it did not load: the commit is then
// taken and left to the end of the run to save.
CommitStep DecideCommit(const RunBook& run, const State* now);
// Records the taken commit of `step` in the book, saved or not.
void TakeCommit(RunBook& run, const CommitStep& step, bool saved);
// The commit deadline passed: true when it ends the run (no commit was taken); from then on no
// commit is taken.
bool ExpireRun(RunBook& run);

// How a run ended.
enum class RunEnd {
  kNotStarted,  // stopping before the agent started: the run is not counted
  kCommitted,   // a commit was taken during the run
  kNoCommit,    // exited, could not start, was killed, or missed its commit deadline
};

// The decision after a run.
struct RunFinish {
  // An update switched slots during the run: its record wins and the new slot starts from its
  // own count, so the run's outcome is dropped and nothing is written.
  bool dropped = false;
  std::optional<UnsavedRecord> memory;
  State record;  // the record after the run
  std::optional<Revert> revert;
  bool must_save = false;
  State save_over;  // the file the save replaces (what a failed save leaves in memory)
};
// `now` is state.json as read under the lock after the run, or null when it did not load.
RunFinish DecideFinish(const RunBook& run, const State* now, RunEnd end, const std::optional<UnsavedRecord>& memory);

}  // namespace tavrel
