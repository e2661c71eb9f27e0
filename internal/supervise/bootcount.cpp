/*
 * Works out how the slot-state record changes around a run, leaving loads and saves to the caller.
 * DecideStart counts the run up front, BeginRun opens its book, DecideCommit with TakeCommit or
 * else ExpireRun settles it, and DecideFinish closes it. Another writer is detected by comparing
 * whole records, so the book's `disk` must match what the file really holds.
 */
#include "internal/supervise/bootcount.h"

#include <climits>
#include <cstddef>

namespace tavrel {

namespace {

// Stays at the maximum, since signed overflow is undefined.
int64_t addRun(int64_t count) { return count == INT64_MAX ? count : count + 1; }

}  // namespace

std::optional<UnsavedRecord> AfterSave(const State& disk, const State& want, bool saved) {
  if (saved) return std::nullopt;
  return UnsavedRecord{disk, want};
}

Revert RevertRecord(State& s) {
  // Taken before ActiveSlot changes, while the other slot is still the one to go to.
  Revert r{s.OtherSlot(), s.StagedVersion};
  s.ActiveSlot = r.to;
  if (!s.BadVersions) s.BadVersions.emplace();
  s.BadVersions->push_back(r.version);
  if (s.BadVersions->size() > kBadVersionsKept)
    s.BadVersions->erase(s.BadVersions->begin(),
                         s.BadVersions->end() - static_cast<std::ptrdiff_t>(kBadVersionsKept));
  s.BootCount = 0;
  return r;
}

void MarkCommitted(State& s, const std::string& slot) {
  s.BootCount = 0;
  s.StagedVersion.clear();
  s.SetProven(slot, true);
}

RunStart DecideStart(const State& disk, const std::optional<UnsavedRecord>& memory, bool stopping) {
  RunStart r;
  if (memory && memory->disk == disk) r.memory = memory;  // else someone wrote the file since
  State s = r.memory ? r.memory->want : disk;
  if (s.ActiveSlot == "a" || s.ActiveSlot == "b") r.link_slot = s.ActiveSlot;
  if (s.BootCount < 0) s.BootCount = 0;
  // With a count of 3 on disk, the revert makes `before` 0 and this run is saved as 1.
  if (s.BootCount >= 3) r.revert = RevertRecord(s);
  r.before = s;
  r.save = s;
  if (stopping) {
    r.start = false;
    r.must_save = s != disk || r.memory.has_value();
    return r;
  }
  r.save.BootCount = addRun(s.BootCount);
  return r;
}

RunBook BeginRun(const RunStart& start, const State& disk, bool saved) {
  RunBook b;
  b.slot = start.save.ActiveSlot;
  b.disk = saved ? start.save : disk;
  b.want = start.save;
  b.count_before = start.before.BootCount;
  return b;
}

CommitStep DecideCommit(const RunBook& run, const State* now) {
  if (run.expired) return {CommitVerdict::kTooLate, {}, false};
  if (run.commit_saved) return {CommitVerdict::kRepeated, {}, false};
  State s = run.want;
  if (now && *now != run.disk) {
    if (now->ActiveSlot != run.slot) return {CommitVerdict::kSlotSwitched, {}, false};
    s = *now;  // another change (another slot's standing): the commit goes on top of it
  }
  MarkCommitted(s, run.slot);
  // A null `now` gives false here, leaving the write to DecideFinish.
  const bool must_save = now && s != *now;
  return {CommitVerdict::kTake, std::move(s), must_save};
}

void TakeCommit(RunBook& run, const CommitStep& step, bool saved) {
  if (saved) {
    run.disk = run.want = step.record;
    run.commit_saved = true;
  }
  // Set even when the save failed, so ExpireRun can no longer end the run.
  run.committed = true;
}

bool ExpireRun(RunBook& run) {
  if (run.committed) return false;
  run.expired = true;
  return true;
}

RunFinish DecideFinish(const RunBook& run, const State* now, RunEnd end, const std::optional<UnsavedRecord>& memory) {
  RunFinish f;
  f.memory = memory;
  State base = run.want;
  if (now && *now != run.disk) {
    if (now->ActiveSlot != run.slot) {
      f.dropped = true;
      f.memory.reset();
      f.record = *now;
      return f;
    }
    base = *now;  // another change (another slot's standing): the outcome goes on top of it
  }
  if (run.commit_saved) f.memory.reset();
  State s = base;
  switch (end) {
    case RunEnd::kNotStarted:
      // Undoes the early count: 1 before the run was saved as 2 and returns to 1.
      s.BootCount = run.count_before;
      break;
    case RunEnd::kCommitted:
      MarkCommitted(s, run.slot);
      break;
    case RunEnd::kNoCommit:
      // Nothing is added here, as DecideStart already counted this run: 2 became 3, so a third
      // failure reverts now.
      if (s.BootCount >= 3) f.revert = RevertRecord(s);
      break;
  }
  // Compared with `base`, not the file: after a failed starting save an unchanged count stays in
  // `memory`.
  f.must_save = s != base;  // else already saved, or kept in memory
  f.record = std::move(s);
  f.save_over = now ? *now : run.disk;
  return f;
}

}  // namespace tavrel
