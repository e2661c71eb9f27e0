// The slot state: the record in state.json, the other-slot rule, and the lock that keeps the two
// writers of the slot state and of `current` (run loop, update applier) apart. The names and install
// steps of the layout are layout.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/supervise/layout.h"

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

// Decodes and encodes the written form of state.json. Of bad_versions, the newest kBadVersionsKept
// are read (the rest are checked, then dropped).
Result<State> DecodeState(std::string_view bytes);
std::string EncodeState(const State& s);

// Reads and decodes the file. A read failure comes back unwrapped (it names the path, and a missing
// file is kNotFound); a decoding failure reads "parse PATH: <what is wrong>".
Result<State> LoadState(const std::string& path, const FileOps& ops = FileOps::Real());
// Atomic replacement of the file (mode 0600, directory synced); fails as WriteFileAtomic does.
Error SaveState(const std::string& path, const State& s, const FileOps& ops = FileOps::Real());

// How many entries of bad_versions a revert keeps and a load reads (the newest); nothing reads the
// list, and an unbounded one grows with every revert of a crash loop.
inline constexpr size_t kBadVersionsKept = 32;

// An exclusive lock on the slot state of an install root (flock on StateLockPath(ROOT)), held by
// whoever loads, changes and saves state.json or swaps `current`. Works across processes.
class SlotStateLock {
 public:
  // Blocks until the lock is held. Fails as "lock slot state: <cause>" when the lock file cannot be
  // opened (a symbolic link in its place is refused, not followed).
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
