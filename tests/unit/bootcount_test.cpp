// The boot-count rules, row by row: before a run, a commit during it, after it.
#include "internal/supervise/bootcount.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// A record from its JSON form; "" for none.
State st(const char* json) {
  // A non-fatal check, since gtest's ASSERT macros need a function that returns void. A row with
  // bad JSON therefore reports its text, and the test goes on with a default State instead of
  // reading an empty result.
  auto s = DecodeState(json);
  EXPECT_TRUE(s) << json;
  return s.value_or(State{});
}

// Turns a row's `now` column into what the code under test receives. "" becomes nullopt, which the
// callers pass on as a null pointer, the form for a state file that did not load. Any other text
// must decode, or st() fails the test.
std::optional<State> maybe(const char* json) {
  if (*json == '\0') return std::nullopt;
  return st(json);
}

// Records are compared in encoded form, so a mismatch prints as readable JSON. The expected side
// also goes through st() and back, so the spelling of a row's JSON, such as a key left out, does
// not matter by itself.
std::string show(const State& s) { return EncodeState(s); }

// Each row feeds DecideStart a file, perhaps an unsaved record, and the stopping flag, then hands
// the result to BeginRun. A count of 3 or more reverts before the new run is counted. With slot a,
// count 3 and staged 2.0, `before` is slot b with count 0 and 2.0 among the bad versions, and
// `save` is the same record with count 1. Counts 0 to 2 are just raised by one.
TEST(BootCount, BeforeTheRun) {
  struct Row {
    const char* name;
    const char* disk;
    // The file as it was when the save failed. Memory counts only while the file on disk still
    // equals this: in the row with staged 3.0 the file has changed since, so the count of 2 in
    // memory is ignored and the new run counts from 0 to 1.
    const char* memory_disk;  // "": nothing in memory
    // The record that the failed save should have written. It is decoded only when memory_disk is
    // not empty.
    const char* memory_want;
    bool stopping;
    // Expected:
    bool memory_kept;
    // The slot named by the record before any revert, so it stays "a" in a row that reverts from a
    // to b. It is empty when the record names neither a nor b.
    const char* link_slot;
    // The record after a negative count has been read as 0 and after any revert, but without this
    // run counted.
    const char* before;
    // The slot switched to and the version given up. The version is "" when the record has no
    // staged_version, and that empty string goes into bad_versions too.
    std::optional<Revert> revert;
    // False just when stopping leaves a record equal to the file. A run that starts always has its
    // raised count to write.
    bool must_save;
    const char* save;  // with this run counted (or `before` when stopping)
  } rows[] = {
      {"first run counts", R"({"active_slot":"a","boot_count":0,"staged_version":"2.0"})", "", "", false, false, "a",
       R"({"active_slot":"a","boot_count":0,"staged_version":"2.0"})", std::nullopt, true,
       R"({"active_slot":"a","boot_count":1,"staged_version":"2.0"})"},
      {"third run counts, reverts only at its end", R"({"active_slot":"b","boot_count":2})", "", "", false, false, "b",
       R"({"active_slot":"b","boot_count":2})", std::nullopt, true, R"({"active_slot":"b","boot_count":3})"},
      {"count left at 3 reverts first", R"({"active_slot":"a","boot_count":3,"staged_version":"2.0"})", "", "", false,
       false, "a", R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0"})",
       Revert{"b", "2.0"}, true, R"({"active_slot":"b","boot_count":1,"bad_versions":["2.0"],"staged_version":"2.0"})"},
      {"count of 7, empty version given up", R"({"active_slot":"b","boot_count":7,"bad_versions":["1.0"]})", "", "",
       false, false, "b", R"({"active_slot":"a","boot_count":0,"bad_versions":["1.0",""]})", Revert{"a", ""}, true,
       R"({"active_slot":"a","boot_count":1,"bad_versions":["1.0",""]})"},
      {"largest count reverts, no overflow", R"({"active_slot":"b","boot_count":9223372036854775807})", "", "", false,
       false, "b", R"({"active_slot":"a","boot_count":0,"bad_versions":[""]})", Revert{"a", ""}, true,
       R"({"active_slot":"a","boot_count":1,"bad_versions":[""]})"},
      {"negative count reads as 0", R"({"active_slot":"a","boot_count":-5})", "", "", false, false, "a",
       R"({"active_slot":"a","boot_count":0})", std::nullopt, true, R"({"active_slot":"a","boot_count":1})"},
      {"unknown slot: link left alone", R"({"active_slot":"x","boot_count":1})", "", "", false, false, "",
       R"({"active_slot":"x","boot_count":1})", std::nullopt, true, R"({"active_slot":"x","boot_count":2})"},
      {"unknown slot at 3 reverts to a", R"({"active_slot":"","boot_count":3})", "", "", false, false, "",
       R"({"active_slot":"a","boot_count":0,"bad_versions":[""]})", Revert{"a", ""}, true,
       R"({"active_slot":"a","boot_count":1,"bad_versions":[""]})"},
      // A failed save (a full disk) left the count in memory while the file stayed as it was.
      {"memory of a failed save goes on", R"({"active_slot":"a","boot_count":0})", R"({"active_slot":"a","boot_count":0})",
       R"({"active_slot":"a","boot_count":1})", false, true, "a", R"({"active_slot":"a","boot_count":1})", std::nullopt,
       true, R"({"active_slot":"a","boot_count":2})"},
      {"memory reaching 3 reverts", R"({"active_slot":"a","boot_count":0,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":0,"staged_version":"2.0"})",
       R"({"active_slot":"a","boot_count":3,"staged_version":"2.0"})", false, true, "a",
       R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0"})", Revert{"b", "2.0"}, true,
       R"({"active_slot":"b","boot_count":1,"bad_versions":["2.0"],"staged_version":"2.0"})"},
      {"memory yields to a file written since", R"({"active_slot":"a","boot_count":0,"staged_version":"3.0"})",
       R"({"active_slot":"a","boot_count":1})", R"({"active_slot":"a","boot_count":2})", false, false, "a",
       R"({"active_slot":"a","boot_count":0,"staged_version":"3.0"})", std::nullopt, true,
       R"({"active_slot":"a","boot_count":1,"staged_version":"3.0"})"},
      // Stopping: no agent starts, so no run is counted; only what must reach the file is written.
      {"stopping, nothing to write", R"({"active_slot":"a","boot_count":1})", "", "", true, false, "a",
       R"({"active_slot":"a","boot_count":1})", std::nullopt, false, R"({"active_slot":"a","boot_count":1})"},
      {"stopping writes the revert", R"({"active_slot":"a","boot_count":3})", "", "", true, false, "a",
       R"({"active_slot":"b","boot_count":0,"bad_versions":[""]})", Revert{"b", ""}, true,
       R"({"active_slot":"b","boot_count":0,"bad_versions":[""]})"},
      {"stopping writes the memory", R"({"active_slot":"a","boot_count":0})", R"({"active_slot":"a","boot_count":0})",
       R"({"active_slot":"a","boot_count":2})", true, true, "a", R"({"active_slot":"a","boot_count":2})", std::nullopt,
       true, R"({"active_slot":"a","boot_count":2})"},
      {"stopping writes a count read as 0", R"({"active_slot":"a","boot_count":-1})", "", "", true, false, "a",
       R"({"active_slot":"a","boot_count":0})", std::nullopt, true, R"({"active_slot":"a","boot_count":0})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<UnsavedRecord> memory;
    // Memory is a pair: the file the save should have replaced, and the record it should have
    // written. DecideStart needs the first half to tell whether the second still applies.
    if (*r.memory_disk) memory = UnsavedRecord{st(r.memory_disk), st(r.memory_want)};
    const RunStart got = DecideStart(st(r.disk), memory, r.stopping);
    EXPECT_EQ(got.memory.has_value(), r.memory_kept);
    // Both conditions are needed: if memory was wrongly dropped, the check above has already
    // reported it, and reading the empty optional here would be undefined.
    if (r.memory_kept && got.memory) {
      EXPECT_EQ(*got.memory, *memory);
    }
    EXPECT_EQ(got.link_slot, r.link_slot);
    EXPECT_EQ(show(got.before), show(st(r.before)));
    EXPECT_EQ(got.revert, r.revert);
    // A revert does not keep the run from starting. Only stopping does.
    EXPECT_EQ(got.start, !r.stopping);
    EXPECT_EQ(got.must_save, r.must_save);
    EXPECT_EQ(show(got.save), show(st(r.save)));

    // The run's book: the file as the save left it, and the record the run goes on from.
    for (bool saved : {true, false}) {
      // The same decision is tried with its save done and with its save failed. Only `disk` may
      // differ: after a failure it must stay the file as read, while `want` holds the counted
      // record either way.
      const RunBook book = BeginRun(got, st(r.disk), saved);
      // Taken from the record to be saved, so after a revert the book names the slot reverted to,
      // not link_slot.
      EXPECT_EQ(book.slot, got.save.ActiveSlot);
      EXPECT_EQ(show(book.disk), show(saved ? got.save : st(r.disk)));
      EXPECT_EQ(show(book.want), show(got.save));
      // The count without this run, which is what the record returns to if the run never starts.
      // After a revert it is 0, not the 3 that caused the revert.
      EXPECT_EQ(book.count_before, got.before.BootCount);
      EXPECT_FALSE(book.committed || book.commit_saved || book.expired);
    }
  }
}

// The run's book for the rows below: slot a, counted from 1 to 2 (saved or not), staged 2.0.
RunBook book(bool start_saved = true) {
  RunBook b;
  b.slot = "a";
  // staged_version and unproven_slots are filled in so that the tests can see a commit clear them
  // and a revert keep them.
  b.want = st(R"({"active_slot":"a","boot_count":2,"staged_version":"2.0","unproven_slots":["a"]})");
  b.disk = start_saved ? b.want : st(R"({"active_slot":"a","boot_count":1,"staged_version":"2.0","unproven_slots":["a"]})");
  // The "not started" row in AfterTheRun relies on this value: there the count goes from 2 back to
  // 1.
  b.count_before = 1;
  return b;
}

// Each row asks DecideCommit for a verdict, then applies a taken commit to two copies of the book,
// one whose save worked and one whose save failed. A taken commit sets the count to 0, clears
// staged_version and takes the run's own slot out of unproven_slots, leaving other slots there:
// ["a","b"] becomes ["b"].
TEST(BootCount, CommitDuringTheRun) {
  constexpr const char* kCommitted = R"({"active_slot":"a","boot_count":0})";
  struct Row {
    const char* name;
    RunBook run;
    const char* now;  // state.json under the lock; "": did not load
    CommitVerdict verdict;
    // The "{}" in the rows with a switched slot is only a filler, as the loop leaves those rows
    // before comparing records.
    const char* record;
    // Also false when the file did not load: the commit is taken, but its save waits for the end
    // of the run.
    bool must_save;
  } rows[] = {
      {"first commit is saved", book(), R"({"active_slot":"a","boot_count":2,"staged_version":"2.0","unproven_slots":["a"]})",
       CommitVerdict::kTake, kCommitted, true},
      {"after a failed start save: goes on from the record in memory", book(false),
       R"({"active_slot":"a","boot_count":1,"staged_version":"2.0","unproven_slots":["a"]})", CommitVerdict::kTake,
       kCommitted, true},
      {"another slot's standing changed: goes on top of it", book(),
       R"({"active_slot":"a","boot_count":2,"staged_version":"2.0","unproven_slots":["a","b"]})", CommitVerdict::kTake,
       R"({"active_slot":"a","boot_count":0,"unproven_slots":["b"]})", true},
      {"file already holds the commit: nothing to write", book(), kCommitted, CommitVerdict::kTake, kCommitted, false},
      {"file did not load: taken, saved at the end", book(), "", CommitVerdict::kTake, kCommitted, false},
      {"an update switched slots", book(), R"({"active_slot":"b","boot_count":0,"staged_version":"3.0"})",
       CommitVerdict::kSlotSwitched, "{}", false},
      {"the switch is seen even when the run's save failed", book(false), R"({"active_slot":"b","boot_count":0})",
       CommitVerdict::kSlotSwitched, "{}", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<State> now = maybe(r.now);
    const CommitStep step = DecideCommit(r.run, now ? &*now : nullptr);
    EXPECT_EQ(step.verdict, r.verdict);
    EXPECT_EQ(step.must_save, r.must_save);
    // A refused commit has no record to compare and must not be put into the book.
    if (r.verdict != CommitVerdict::kTake) continue;
    EXPECT_EQ(show(step.record), show(st(r.record)));

    // Saved: the book follows the file, and a repeated commit writes nothing.
    RunBook saved = r.run;
    TakeCommit(saved, step, true);
    EXPECT_TRUE(saved.committed && saved.commit_saved);
    EXPECT_EQ(show(saved.disk), show(step.record));
    EXPECT_EQ(show(saved.want), show(step.record));
    // `now` is still the file from before the commit, or null, so the repeat has to be recognised
    // from the book alone.
    EXPECT_EQ(DecideCommit(saved, now ? &*now : nullptr).verdict, CommitVerdict::kRepeated);
    EXPECT_FALSE(ExpireRun(saved)) << "a committed run outlives its deadline";
    // Not saved: taken all the same, tried again by the next commit and at the end of the run.
    RunBook unsaved = r.run;
    TakeCommit(unsaved, step, false);
    EXPECT_TRUE(unsaved.committed);
    EXPECT_FALSE(unsaved.commit_saved);
    // A failed save leaves the file as it was, so the book must go on describing the old content.
    EXPECT_EQ(show(unsaved.disk), show(r.run.disk));
    EXPECT_EQ(DecideCommit(unsaved, now ? &*now : nullptr).verdict, CommitVerdict::kTake);
  }

  // The deadline ends a run that has not committed; a commit after it is not taken.
  RunBook late = book();
  EXPECT_TRUE(ExpireRun(late));
  // The file matches the book exactly, so neither a switched slot nor a changed record can explain
  // the refusal, only the deadline.
  const State file = late.disk;
  EXPECT_EQ(DecideCommit(late, &file).verdict, CommitVerdict::kTooLate);
  EXPECT_EQ(DecideCommit(late, nullptr).verdict, CommitVerdict::kTooLate);
}

// DecideFinish is given the run's book, the file as it is now and how the run ended. A switched
// slot drops the outcome, whatever it was. Otherwise a commit leaves count 0, a run not started
// gives its count back, and a third run without a commit reverts.
TEST(BootCount, AfterTheRun) {
  const UnsavedRecord earlier{st(R"({"active_slot":"a","boot_count":1})"), st(R"({"active_slot":"a","boot_count":2})")};
  RunBook committed_saved = book();
  TakeCommit(committed_saved, DecideCommit(committed_saved, &committed_saved.disk), true);
  RunBook committed_unsaved = book();
  // The null file and the failed save leave a commit that exists only in the book, which the end
  // of the run must still write.
  TakeCommit(committed_unsaved, DecideCommit(committed_unsaved, nullptr), false);
  RunBook third = book();
  // Both halves are raised, as if the third count had been saved at the start. third_unsaved below
  // raises only `want`, so its file still says 1.
  third.want.BootCount = third.disk.BootCount = 3;
  RunBook third_unsaved = book(false);
  third_unsaved.want.BootCount = 3;
  const char* kCounted = R"({"active_slot":"a","boot_count":2,"staged_version":"2.0","unproven_slots":["a"]})";
  const char* kFirstCount = R"({"active_slot":"a","boot_count":1,"staged_version":"2.0","unproven_slots":["a"]})";
  // The slot given up stays in unproven_slots, and staged_version still names 2.0 beside its entry
  // in bad_versions.
  const char* kReverted =
      R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0","unproven_slots":["a"]})";
  struct Row {
    const char* name;
    RunBook run;
    const char* now;  // "": did not load
    RunEnd end;
    bool memory_in;  // `earlier` in memory before the run ends
    // Expected:
    bool dropped;
    // True in the rows whose save at the start failed, even when the run ends in a revert that
    // must be saved.
    bool memory_out;
    const char* record;
    std::optional<Revert> revert;
    bool must_save;
    // The content the save is to replace: the file just read or, if it did not load, the book's
    // `disk`. It is compared only when must_save is true, so "{}" is a filler for the dropped
    // rows.
    const char* save_over;
  } rows[] = {
      {"no commit: counted before the run already", book(), kCounted, RunEnd::kNoCommit, false, false, false, kCounted,
       std::nullopt, false, kCounted},
      {"third without a commit reverts", third, R"({"active_slot":"a","boot_count":3,"staged_version":"2.0","unproven_slots":["a"]})",
       RunEnd::kNoCommit, false, false, false, kReverted, Revert{"b", "2.0"}, true,
       R"({"active_slot":"a","boot_count":3,"staged_version":"2.0","unproven_slots":["a"]})"},
      {"commit saved during the run: nothing left", committed_saved, R"({"active_slot":"a","boot_count":0})",
       RunEnd::kCommitted, true, false, false, R"({"active_slot":"a","boot_count":0})", std::nullopt, false,
       R"({"active_slot":"a","boot_count":0})"},
      {"commit whose save failed is saved now", committed_unsaved, kCounted, RunEnd::kCommitted, false, false, false,
       R"({"active_slot":"a","boot_count":0})", std::nullopt, true, kCounted},
      {"not started: the count goes back", book(), kCounted, RunEnd::kNotStarted, false, false, false, kFirstCount,
       std::nullopt, true, kCounted},
      {"an update switched slots: dropped, memory forgotten", book(),
       R"({"active_slot":"b","boot_count":0,"staged_version":"3.0","unproven_slots":["b"]})", RunEnd::kNoCommit, true,
       true, false, R"({"active_slot":"b","boot_count":0,"staged_version":"3.0","unproven_slots":["b"]})",
       std::nullopt, false, "{}"},
      {"switch drops a commit too", committed_unsaved, R"({"active_slot":"b","boot_count":0})", RunEnd::kCommitted,
       false, true, false, R"({"active_slot":"b","boot_count":0})", std::nullopt, false, "{}"},
      {"other slot's standing changed: outcome on top of it", book(),
       R"({"active_slot":"a","boot_count":3,"staged_version":"2.0","unproven_slots":["b"]})", RunEnd::kNoCommit, false,
       false, false, R"({"active_slot":"b","boot_count":0,"bad_versions":["2.0"],"staged_version":"2.0","unproven_slots":["b"]})",
       Revert{"b", "2.0"}, true, R"({"active_slot":"a","boot_count":3,"staged_version":"2.0","unproven_slots":["b"]})"},
      {"file did not load: the run's own record", third, "", RunEnd::kNoCommit, false, false, false, kReverted,
       Revert{"b", "2.0"}, true, R"({"active_slot":"a","boot_count":3,"staged_version":"2.0","unproven_slots":["a"]})"},
      // The start's save failed (a full disk): the count lives in memory, and the file as it was
      // is what the end's save replaces.
      {"failed start save: count kept in memory", book(false), kFirstCount, RunEnd::kNoCommit, true, false, true,
       kCounted, std::nullopt, false, kFirstCount},
      {"failed start save: third still reverts", third_unsaved, kFirstCount, RunEnd::kNoCommit, true, false, true,
       kReverted, Revert{"b", "2.0"}, true, kFirstCount},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<State> now = maybe(r.now);
    std::optional<UnsavedRecord> memory;
    if (r.memory_in) memory = earlier;
    const RunFinish got = DecideFinish(r.run, now ? &*now : nullptr, r.end, memory);
    EXPECT_EQ(got.dropped, r.dropped);
    EXPECT_EQ(got.memory.has_value(), r.memory_out);
    // When the file has changed but still names the same slot, the outcome builds on the file. In
    // the row with the other slot's standing changed, the book says 2 but the file says 3, so the
    // run reverts.
    EXPECT_EQ(show(got.record), show(st(r.record)));
    EXPECT_EQ(got.revert, r.revert);
    EXPECT_EQ(got.must_save, r.must_save);
    if (got.must_save) {
      EXPECT_EQ(show(got.save_over), show(st(r.save_over)));
    }
  }
}

// A save that fails is remembered together with the file it should have replaced.
TEST(BootCount, AfterSave) {
  const State disk = st(R"({"active_slot":"a","boot_count":1})"), want = st(R"({"active_slot":"a","boot_count":2})");
  EXPECT_EQ(AfterSave(disk, want, true), std::nullopt);
  // The order matters: DecideStart compares the first half with the file and goes on from the
  // second. With 1 on disk and 2 wanted, an unchanged file lets the next run count from 2, not
  // from 1.
  EXPECT_EQ(AfterSave(disk, want, false), (UnsavedRecord{disk, want}));
}

}  // namespace
}  // namespace tavrel
