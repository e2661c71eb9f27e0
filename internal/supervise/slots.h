// Install layout and slot state: state.json, the other-slot rule, the `current` link swap, and the
// lock that keeps the two writers of the slot state (run loop, update applier) apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace tavrel {

struct State {
  std::string ActiveSlot;     // "a" or "b"; anything else counts as "not a"
  int64_t BootCount = 0;      // runs in a row without a commit
  std::optional<std::vector<std::string>> BadVersions;  // unset writes null
  std::string StagedVersion;  // last staged version until a commit clears it
  // Slots whose build was installed by an update and has not committed in any run since (written
  // as "unproven_slots" only when not empty). A slot is marked before its executable is replaced,
  // so a cut install never leaves a build that counts as proven; a build laid out by hand or by
  // `tavrelctl init` is proven. A revert keeps each slot's standing.
  std::vector<std::string> UnprovenSlots = {};

  // "b" for exactly "a", otherwise "a".
  std::string OtherSlot() const;
  // Whether SLOT's build has proven itself (or was put there by an operator).
  bool Proven(const std::string& slot) const;
  void SetProven(const std::string& slot, bool proven);
  bool operator==(const State&) const = default;
};

// The slot whose build runs: the record's active slot when it names one ("a" or "b"), else the one
// ROOT/current points at (a record written by hand with "" or "A"), else "".
std::string RunningSlot(const std::string& root, const State& s);

// ROOT/state.json.
std::string StatePath(const std::string& root);
// ROOT/slots/SLOT.
std::string SlotDir(const std::string& root, const std::string& slot);

// Beside each slot's executable, the file `version` holds the version that staging installed there
// (its text and a line feed); it is renamed into place with the executable, before the slot state
// names the slot. A slot laid out by hand has none.
inline constexpr const char* kSlotVersionFile = "version";
// The version staged into ROOT/slots/SLOT: "" when the slot has no version file; an error when it
// cannot be read or is larger than 4 KiB.
Result<std::string> ReadSlotVersion(const std::string& root, const std::string& slot);

// Decodes and encodes the written form of state.json. Of bad_versions, the newest kBadVersionsKept
// are read (the rest are checked, then dropped).
Result<State> DecodeState(std::string_view bytes);
std::string EncodeState(const State& s);

// Reads and decodes the file. A read failure comes back unwrapped (it names the path); a decoding
// failure as "parse PATH: %w".
Result<State> LoadState(const std::string& path, const FileOps& ops = FileOps::Real());
// Atomic replacement of the file (mode 0600, directory synced); "marshal state: %w" or the atomic
// write's own errors.
Error SaveState(const std::string& path, const State& s, const FileOps& ops = FileOps::Real());

// The content of the ROOT/current link ("slots/a"); the readlink error when it is not a link.
Result<std::string> ReadCurrent(const std::string& root, const FileOps& ops = FileOps::Real());

// Removes the temporary names an interrupted save, swap or staging leaves behind:
// ROOT/.state.json.<digits>, ROOT/current.tmp and ROOT/slots/{a,b}/tavrel-agent.tmp. Call under the
// slot-state lock, when no staging runs. Failures are ignored; returns how many names went.
int RemoveTemporaries(const std::string& root);

// Points ROOT/current at slots/SLOT in one rename of ROOT/current.tmp, then syncs ROOT.
// Errors: "symlink: %w", "rename: %w", "sync dir: %w".
Error SwapCurrent(const std::string& root, const std::string& slot, const FileOps& ops = FileOps::Real());

// How many entries of bad_versions a revert keeps and a load reads (the newest); nothing reads the
// list, and an unbounded one grows with every revert of a crash loop.
inline constexpr size_t kBadVersionsKept = 32;

// An exclusive lock on the slot state of an install root (flock on ROOT/state.json.lock), held by
// whoever loads, changes and saves state.json or swaps `current`. Works across processes.
class SlotStateLock {
 public:
  // Blocks until the lock is held. "lock slot state: %w" when the lock file cannot be opened (a
  // symbolic link in its place is refused, not followed).
  static Result<SlotStateLock> Acquire(const std::string& root, const FileOps& ops = FileOps::Real());
  SlotStateLock(SlotStateLock&& o) noexcept : fd_(o.fd_), ops_(o.ops_) { o.fd_ = -1; }
  SlotStateLock& operator=(SlotStateLock&&) = delete;
  SlotStateLock(const SlotStateLock&) = delete;
  ~SlotStateLock();

 private:
  SlotStateLock(int fd, const FileOps& ops) : fd_(fd), ops_(&ops) {}
  int fd_ = -1;
  const FileOps* ops_;
};

}  // namespace tavrel
