#include "internal/supervise/slots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/json/json.h"

namespace tavrel {

std::string StatePath(const std::string& root) { return JoinPath(root, "state.json"); }
std::string SlotDir(const std::string& root, const std::string& slot) { return JoinPath(root, "slots", slot); }

std::string State::OtherSlot() const { return ActiveSlot == "a" ? "b" : "a"; }

bool State::Proven(const std::string& slot) const {
  return std::find(UnprovenSlots.begin(), UnprovenSlots.end(), slot) == UnprovenSlots.end();
}

void State::SetProven(const std::string& slot, bool proven) {
  std::erase(UnprovenSlots, slot);
  if (!proven) UnprovenSlots.push_back(slot);
}

Result<State> DecodeState(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  State s;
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

Result<std::string> ReadSlotVersion(const std::string& root, const std::string& slot) {
  const std::string path = JoinPath(SlotDir(root, slot), kSlotVersionFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::Errno(errno, "open " + path));
  }
  constexpr size_t kMax = 4096;
  std::string out;
  char buf[kMax + 1];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::Errno(errno, "read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMax) {
      ::close(fd);
      return Fail(Errorf("read {}: larger than {} bytes", path, kMax));
    }
  }
  ::close(fd);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string RunningSlot(const std::string& root, const State& s) {
  if (s.ActiveSlot == "a" || s.ActiveSlot == "b") return s.ActiveSlot;
  auto link = ReadCurrent(root);
  if (link && *link == "slots/a") return "a";
  if (link && *link == "slots/b") return "b";
  return "";
}

Result<std::string> ReadCurrent(const std::string& root, const FileOps& ops) {
  const std::string link = JoinPath(root, "current");
  char buf[256];
  ssize_t n = ops.readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Errno(errno, "readlink " + link));
  return std::string(buf, static_cast<size_t>(n));
}

int RemoveTemporaries(const std::string& root) {
  int removed = 0;
  auto remove = [&](const std::string& path) {
    if (::unlink(path.c_str()) == 0) ++removed;
  };
  if (DIR* d = ::opendir(root.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      constexpr std::string_view prefix = ".state.json.";
      if (name.size() > prefix.size() && name.starts_with(prefix) &&
          name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos)
        names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& n : names) remove(JoinPath(root, n));
  }
  remove(JoinPath(root, "current.tmp"));
  for (const char* slot : {"a", "b"}) {
    remove(JoinPath(SlotDir(root, slot), "tavrel-agent.tmp"));
    remove(JoinPath(SlotDir(root, slot), "version.tmp"));
  }
  return removed;
}

Error SaveState(const std::string& path, const State& s, const FileOps& ops) {
  return WriteFileAtomic(path, EncodeState(s), ".state.json.*", ops);
}

Error SwapCurrent(const std::string& root, const std::string& slot, const FileOps& ops) {
  const std::string target = JoinPath("slots", slot);
  const std::string link = JoinPath(root, "current");
  const std::string tmp = link + ".tmp";
  ops.unlink(tmp.c_str());
  int rc;
  do {
    rc = ops.symlink(target.c_str(), tmp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Wrap(Error::Errno(errno, "symlink " + target + " " + tmp), "symlink");
  if (ops.rename(tmp.c_str(), link.c_str()) != 0) {
    Error e = Error::Errno(errno, "rename " + tmp + " " + link);
    ops.unlink(tmp.c_str());
    return Error::Wrap(e, "rename");
  }
  if (Error e = SyncDir(DirName(link), ops)) return Error::Wrap(e, "sync dir");
  return {};
}

Result<SlotStateLock> SlotStateLock::Acquire(const std::string& root, const FileOps& ops) {
  const std::string path = JoinPath(root, "state.json.lock");
  int fd = ops.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap(Error::Errno(errno, "open " + path), "lock slot state"));
  while (ops.flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = Error::Errno(errno, "flock " + path);
    ops.close(fd);
    return Fail(Error::Wrap(e, "lock slot state"));
  }
  return SlotStateLock(fd, ops);
}

SlotStateLock::~SlotStateLock() {
  if (fd_ >= 0) ops_->close(fd_);
}

}  // namespace tavrel
