// What the run loop tells the device's history: which commit is a build's first, and the reason
// word of each kind of revert.
#include <gtest/gtest.h>

#include "internal/supervise/history.h"

namespace tavrel {
namespace {

State withUnproven(std::vector<std::string> slots) {
  State s;
  s.ActiveSlot = "a";
  s.UnprovenSlots = std::move(slots);
  return s;
}

TEST(RunHistory, FirstCommitIsTheUnprovenSlotBecomingProven) {
  struct Case {
    const char* name;
    State before, saved;
    bool first;
  } cases[] = {
      {"installed build commits", withUnproven({"a"}), withUnproven({}), true},
      {"the other slot's build commits too", withUnproven({"a", "b"}), withUnproven({"b"}), true},
      {"a proven build commits again", withUnproven({}), withUnproven({}), false},
      {"only the other slot was unproven", withUnproven({"b"}), withUnproven({"b"}), false},
      {"a save that leaves the slot unproven (a count)", withUnproven({"a"}), withUnproven({"a"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFirstCommit(c.before, c.saved, "a"), c.first);
  }
}

TEST(RunHistory, RevertReasonsAndVersions) {
  struct Case {
    const char* name;
    RevertCause cause;
    const char* word;
  } cases[] = {
      {"at start", RevertCause::kCountedAtStart, "counted_at_start"},
      {"deadline", CauseAfterRun(true, true), "commit_deadline"},  // its SIGKILL is not the cause
      {"signal", CauseAfterRun(false, true), "killed_by_signal"},
      {"exit or no start", CauseAfterRun(false, false), "exit_status"},
  };
  const auto words = ReasonWords();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RevertReason(c.cause), c.word);
    EXPECT_NE(std::find(words.begin(), words.end(), RevertReason(c.cause)), words.end()) << "a shared word";
  }
  // The staged version names the build given up; without one, the given-up slot's version file.
  const Event staged = RevertedEvent(Revert{"b", "2.1"}, RevertCause::kExited, "2.0");
  EXPECT_EQ(staged.Kind, EventKind::Reverted);
  EXPECT_EQ(staged.Version, "2.1");
  EXPECT_EQ(staged.Reason, "exit_status");
  EXPECT_EQ(RevertedEvent(Revert{"a", ""}, RevertCause::kSignalled, "1.9").Version, "1.9");
  EXPECT_EQ(GivenUpSlot(Revert{"a", ""}), "b");
  EXPECT_EQ(GivenUpSlot(Revert{"b", ""}), "a");
}

}  // namespace
}  // namespace tavrel
