/*
 * Converts the slot state between its record and JSON, loads and saves state.json, and provides
 * the lock around such changes. A writer acquires the lock, loads, changes the record and saves it
 * before the lock object goes. LoadState and SaveState do not lock by themselves, so a writer that
 * skips the lock can overwrite another's change.
 */
#include "internal/supervise/slots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/json/json.h"

namespace tavrel {

std::string State::OtherSlot() const { return ActiveSlot == "a" ? "b" : "a"; }

// A slot that is not listed is proven, so a record without "unproven_slots" counts both slots as
// proven.
bool State::Proven(const std::string& slot) const {
  return std::find(UnprovenSlots.begin(), UnprovenSlots.end(), slot) == UnprovenSlots.end();
}

void State::SetProven(const std::string& slot, bool proven) {
  // Erasing first keeps a slot from being listed twice. Marking a listed slot again moves it to
  // the end, and State's equality sees the new order: {"a", "b"} becomes {"b", "a"}.
  std::erase(UnprovenSlots, slot);
  if (!proven) UnprovenSlots.push_back(slot);
}

Result<State> DecodeState(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  State s;
  // A file holding just `null` decodes to a default State, not to an error.
  if (doc->kind() == json::Value::Kind::Null) return s;
  if (doc->kind() != json::Value::Kind::Object)
    return Fail(Errorf("want a JSON object, got {}", doc->kindName()));
  json::Fields f(*doc, {"active_slot", "boot_count", "bad_versions", "staged_version", "unproven_slots"});
  if (Error e = f.readString("active_slot", s.ActiveSlot)) return Fail(e);
  if (Error e = f.readInt("boot_count", s.BootCount)) return Fail(e);
  // Only the newest are kept: a crash loop of an older build may have left millions.
  if (Error e = f.readStringList("bad_versions", s.BadVersions, kBadVersionsKept)) return Fail(e);
  if (Error e = f.readString("staged_version", s.StagedVersion)) return Fail(e);
  std::optional<std::vector<std::string>> unproven;
  if (Error e = f.readStringList("unproven_slots", unproven)) return Fail(e);
  if (unproven) s.UnprovenSlots = std::move(*unproven);
  return s;
}

std::string EncodeState(const State& s) {
  json::Writer w;
  w.beginObject();
  w.key("active_slot").string(s.ActiveSlot);
  w.key("boot_count").integer(s.BootCount);
  w.key("bad_versions").stringList(s.BadVersions);
  w.key("staged_version").string(s.StagedVersion);
  // Left out when empty, so that a device that never updated keeps its file as before.
  if (!s.UnprovenSlots.empty()) w.key("unproven_slots").stringList(s.UnprovenSlots);
  w.endObject();
  return w.str();
}

Result<State> LoadState(const std::string& path, const FileOps& ops) {
  auto bytes = ReadFile(path, kStateFileMaxBytes, ops);
  if (!bytes) return Fail(bytes.error());
  auto s = DecodeState(*bytes);
  if (!s) return Fail(Wrapf(s.error(), "parse {}", path));
  return s;
}

std::string RunningSlot(const std::string& root, const State& s) {
  if (s.ActiveSlot == "a" || s.ActiveSlot == "b") return s.ActiveSlot;
  auto link = ReadCurrent(root);
  // An unreadable link and one that names no slot both give "", so callers cannot tell them apart.
  return link ? SlotOfTarget(*link) : "";
}

Error SaveState(const std::string& path, const State& s, const FileOps& ops) {
  return WriteFileAtomic(path, EncodeState(s), kStateTempPattern, ops);
}

Result<SlotStateLock> SlotStateLock::Acquire(const std::string& root, const FileOps& ops) {
  const std::string path = StateLockPath(root);
  // O_CLOEXEC matters for the lock itself: a started program that inherited the descriptor would
  // keep the lock held after this process closed it.
  int fd = ops.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap(Error::Errno(errno, "open " + path), "lock slot state"));
  // flock belongs to the open file, not the process, so a thread that already holds the lock and
  // acquires it again waits for itself.
  while (ops.flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = Error::Errno(errno, "flock " + path);
    ops.close(fd);
    return Fail(Error::Wrap(e, "lock slot state"));
  }
  return SlotStateLock(fd, ops);
}

SlotStateLock::~SlotStateLock() {
  // Closing releases the lock; a moved-from object holds -1 and does nothing. The lock file stays,
  // because removing it would let two holders lock different files under one name.
  if (fd_ >= 0) ops_->close(fd_);
}

}  // namespace tavrel
