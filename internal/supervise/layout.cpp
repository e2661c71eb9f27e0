/*
 * Maps a root directory to the paths of its state, link, slots and temporaries, and replaces what
 * lives there by renaming a finished temporary into place. A build waits at SlotAgentTempPath
 * until InstallSlotBuild moves it in with its version file; SwapCurrent then points `current` at a
 * slot. An unfinished download is a part file with a JSON record beside it, which
 * RemoveStalePartials keeps or clears as a pair. Version files and records are read through
 * ReadLayoutFile, which can bound their size and refuses what is not a regular file. No lock is
 * taken here, yet renameBuild's fallback relies on the slot-state lock being held.
 */
#include "internal/supervise/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/base/errorf.h"
#include "internal/json/json.h"

namespace tavrel {

namespace {

constexpr const char* kSlotsDir = "slots";
constexpr const char* kAgentName = "tavrel-agent";
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kVersionName = "version";
constexpr const char* kPartSuffix = ".part";
constexpr const char* kRecordSuffix = ".json";
constexpr std::string_view kRecordTempPattern = ".tavrel-agent.part.json.*";

// A missing file counts as not removed, just like a failed unlink, so the totals built from this
// cover files that really went.
bool removed(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Removes DIR/PREFIX<digits>SUFFIX; returns how many went.
int removeNumbered(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  // Names are gathered first and unlinked after the directory is closed, so the removals do not
  // change it while readdir walks it. A directory that cannot be opened gives 0.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // At least one character must stand between prefix and suffix, which also keeps the length
      // below from wrapping around. With "version." and ".tmp" (12 characters), "version.tmp" (11)
      // is skipped and "version.12.tmp" leaves "12".
      if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        continue;
      const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      if (number.find_first_not_of("0123456789") == std::string_view::npos) names.emplace_back(name);
    }
    ::closedir(d);
  }
  return static_cast<int>(std::count_if(names.begin(), names.end(),
                                        [&](const std::string& n) { return removed(JoinPath(dir, n)); }));
}

// Why TEXT is not a version that an install wrote; empty when it is one.
std::string notAVersion(std::string_view text) {
  if (text.size() > kSlotVersionMaxBytes) return fmt::format("longer than {} bytes", kSlotVersionMaxBytes);
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
  // signed and passing for control characters.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "holds a control character";
  // front() and back() need a non-empty text; ReadSlotVersion returns before this call when it is
  // empty.
  if (text.front() == ' ' || text.back() == ' ') return "surrounded by white space";
  return "";
}

// Renames the waiting build over (or, with Keep, beside no) build; EEXIST when Keep found one.
int renameBuild(const std::string& from, const std::string& to, ExistingBuild existing, const FileOps& ops) {
  if (existing == ExistingBuild::Replace) return ops.rename(from.c_str(), to.c_str());
  const int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0 || errno != EINVAL) return rc;
  // A file system without RENAME_NOREPLACE; the slot-state lock keeps other writers out.
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink at the target counts as an existing
  // build.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ops.rename(from.c_str(), to.c_str());
}

}  // namespace

std::string StatePath(const std::string& root) { return JoinPath(root, "state.json"); }
std::string StateLockPath(const std::string& root) { return JoinPath(root, "state.json.lock"); }
std::string CurrentPath(const std::string& root) { return JoinPath(root, "current"); }
std::string CurrentTempPath(const std::string& root) { return CurrentPath(root) + kTempSuffix; }
std::string CurrentAgentPath(const std::string& root) { return JoinPath(root, "current", kAgentName); }
// The link text is relative, such as "slots/a": it resolves from the directory that holds
// `current` and stays valid when the root is mounted elsewhere.
std::string CurrentTarget(const std::string& slot) { return JoinPath(kSlotsDir, slot); }

// Compares with the exact text CurrentTarget makes, so an absolute path to the same slot directory
// gives "".
std::string SlotOfTarget(std::string_view target) {
  for (const char* slot : kSlotNames) {
    if (target == CurrentTarget(slot)) return slot;
  }
  return "";
}

std::string SlotsDir(const std::string& root) { return JoinPath(root, kSlotsDir); }
std::string SlotDir(const std::string& root, const std::string& slot) { return JoinPath(root, kSlotsDir, slot); }
std::string SlotAgentPath(const std::string& slot_dir) { return JoinPath(slot_dir, kAgentName); }
std::string SlotAgentTempPath(const std::string& slot_dir) { return SlotAgentPath(slot_dir) + kTempSuffix; }
std::string SlotVersionPath(const std::string& slot_dir) { return JoinPath(slot_dir, kVersionName); }
std::string SlotVersionTempPath(const std::string& slot_dir) { return SlotVersionPath(slot_dir) + kTempSuffix; }

// The names build on one another: tavrel-agent.part for the bytes, tavrel-agent.part.json for the
// record about them.
std::string SlotPartPath(const std::string& slot_dir) { return SlotAgentPath(slot_dir) + kPartSuffix; }
std::string SlotPartRecordPath(const std::string& slot_dir) { return SlotPartPath(slot_dir) + kRecordSuffix; }

// A failed read is returned as it is, so that RemoveStalePartials can tell a missing record by
// kNotFound; later failures are wrapped with "parse" and the path.
Result<PartialDownload> LoadPartialRecord(const std::string& slot_dir) {
  const std::string path = SlotPartRecordPath(slot_dir);
  std::string text;
  if (Error e = ReadLayoutFile(path, kSmallFileMaxBytes, [&](std::string_view c) { text.append(c); })) return Fail(e);
  auto bad = [&](const Error& why) { return Fail(Wrapf(why, "parse {}", path)); };
  auto doc = json::Parse(text);
  if (!doc) return bad(doc.error());
  if (doc->kind() != json::Value::Kind::Object) return bad(Errorf("want a JSON object, got {}", doc->kindName()));
  json::Fields f(*doc, {"release_version", "release_sha256", "form", "url", "sha256", "size", "validator", "bytes"});
  PartialDownload r;
  // Each further read runs only while no error is set, so the first bad field is the one reported.
  Error e = f.readString("release_version", r.ReleaseVersion);
  if (!e) e = f.readString("release_sha256", r.ReleaseSHA256);
  if (!e) e = f.readString("form", r.Form);
  if (!e) e = f.readString("url", r.URL);
  if (!e) e = f.readString("sha256", r.SHA256);
  if (!e) e = f.readInt("size", r.Size);
  if (!e) e = f.readString("validator", r.Validator);
  if (!e) e = f.readInt("bytes", r.Bytes);
  if (e) return bad(e);
  // With size 100, bytes from 0 to 100 pass while -1 and 101 are refused. A negative size fails
  // too, since no count can then satisfy both bounds.
  if (r.Bytes < 0 || r.Bytes > r.Size) return bad(Errorf("bytes {} outside the size {}", r.Bytes, r.Size));
  return r;
}

// The keys must stay the same as those LoadPartialRecord reads.
Error SavePartialRecord(const std::string& slot_dir, const PartialDownload& r, const FileOps& ops) {
  json::Writer w;
  w.beginObject();
  w.key("release_version").string(r.ReleaseVersion).key("release_sha256").string(r.ReleaseSHA256);
  w.key("form").string(r.Form).key("url").string(r.URL).key("sha256").string(r.SHA256);
  w.key("size").integer(r.Size).key("validator").string(r.Validator).key("bytes").integer(r.Bytes);
  w.endObject();
  return WriteFileAtomic(SlotPartRecordPath(slot_dir), w.str(), kRecordTempPattern, ops);
}

void RemovePartial(const std::string& slot_dir, const FileOps& ops) {
  // The record goes first: if the process stops between the two calls, a part file without a
  // record is left, which RemoveStalePartials clears. Failures are ignored, as either file may be
  // missing.
  ops.unlink(SlotPartRecordPath(slot_dir).c_str());
  ops.unlink(SlotPartPath(slot_dir).c_str());
}

int RemoveStalePartials(const std::string& root,
                        const std::function<bool(const std::string& slot, const PartialDownload&)>& keep) {
  int count = 0;
  for (const char* slot : kSlotNames) {
    const std::string dir = SlotDir(root, slot);
    (void)RemoveAtomicTemporaries(SlotPartRecordPath(dir));
    struct stat st {};
    // lstat keeps a symlink from being followed, so it fails the regular-file test below and is
    // cleared.
    const bool exists = ::lstat(SlotPartPath(dir).c_str(), &st) == 0;
    auto record = LoadPartialRecord(dir);
    if (exists && S_ISREG(st.st_mode) && record && keep(slot, *record)) continue;
    // With neither file present the slot is skipped. A part without a record, a record without a
    // part, an unreadable record or a pair that `keep` turns down is cleared, and counts once per
    // slot.
    if (exists || record || !Is(record.error(), kNotFound)) {
      RemovePartial(dir);
      ++count;
    }
  }
  return count;
}

Result<std::string> ReadCurrent(const std::string& root, const FileOps& ops) {
  const std::string link = CurrentPath(root);
  char buf[256];
  const ssize_t n = ops.readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Errno(errno, "readlink " + link));
  // readlink writes no terminating null, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

// symlink cannot replace an existing name, so the new link is made beside `current` and renamed
// over it: a reader finds the old slot or the new one, with no moment in which the link is
// missing.
Error SwapCurrent(const std::string& root, const std::string& slot, const FileOps& ops) {
  const std::string target = CurrentTarget(slot);
  const std::string link = CurrentPath(root);
  const std::string tmp = CurrentTempPath(root);
  // A temporary left by an interrupted swap would make symlink fail with EEXIST. There is usually
  // none, so the result is not checked.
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
  // The rename has already taken effect: an error here means that the new link may not survive a
  // power cut, not that `current` still names the old slot.
  if (Error e = SyncDir(DirName(link), ops)) return Error::Wrap(e, "sync dir");
  return {};
}

// Partial downloads are not touched here, since they may still be resumed; RemoveStalePartials
// decides about those.
int RemoveTemporaries(const std::string& root) {
  int count = RemoveAtomicTemporaries(StatePath(root));
  count += removed(CurrentTempPath(root)) ? 1 : 0;
  for (const char* slot : kSlotNames) {
    const std::string dir = SlotDir(root, slot);
    count += removed(SlotAgentTempPath(dir)) ? 1 : 0;
    count += removed(SlotVersionTempPath(dir)) ? 1 : 0;
    count += removeNumbered(dir, std::string(kVersionName) + ".", kTempSuffix);
  }
  return count;
}

// A `max_bytes` of 0 means no limit. Chunks are handed over as they are read, so after an error
// the caller may hold part of the file and must drop it. Each view is valid only during its call,
// because the buffer is reused.
Error ReadLayoutFile(const std::string& path, size_t max_bytes, const std::function<void(std::string_view)>& chunk) {
  // O_NONBLOCK: a FIFO planted here cannot hold the caller; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::Errno(errno, "open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checking the open descriptor, not the path, ties the answer to the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) return Error::Errno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Error::Errno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  auto too_large = [&] { return Errorf("read {}: file too large (more than {} bytes)", path, max_bytes); };
  if (max_bytes != 0 && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  constexpr size_t kChunk = 256 * 1024;
  // One byte beyond the limit is enough to notice a file that is too long: a limit of 100 gives a
  // buffer of 101 bytes, a large one the full 256 KiB.
  std::vector<char> buf(max_bytes == 0 ? kChunk : std::min(kChunk, max_bytes + 1));
  for (size_t total = 0;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Errno(errno, "read " + path);
    if (n == 0) return {};
    total += static_cast<size_t>(n);
    if (max_bytes != 0 && total > max_bytes) return too_large();  // it grew while read
    chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

Result<std::string> ReadSlotVersion(const std::string& root, const std::string& slot) {
  const std::string path = SlotVersionPath(SlotDir(root, slot));
  std::string text;
  // The extra byte is for the line feed InstallSlotBuild appends, so a version of exactly
  // kSlotVersionMaxBytes still loads. Without a line feed, a text one byte too long gets through
  // here and is refused by notAVersion.
  Error e = ReadLayoutFile(path, kSlotVersionMaxBytes + 1, [&](std::string_view c) { text.append(c); });
  if (Is(e, kNotFound)) return std::string();
  if (e) return Fail(e);
  // One line feed is dropped; a second one stays and is refused as a control character.
  if (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return text;
  if (std::string why = notAVersion(text); !why.empty()) return Fail(Errorf("read {}: not a version: {}", path, why));
  return text;
}

std::string SlotVersionShown(const std::string& root, const std::string& slot) {
  auto version = ReadSlotVersion(root, slot);
  // Missing, empty, unreadable and malformed versions all look the same here, so this suits
  // display; ReadSlotVersion keeps the errors apart.
  return version && !version->empty() ? *version : "unknown";
}

LayoutTempFile::~LayoutTempFile() {
  if (fd_ >= 0) ops_->close(fd_);
  // The file is removed unless the path was cleared, as Create does when its open fails.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error LayoutTempFile::Create(mode_t mode, bool readable) {
  ::unlink(path_.c_str());
  // O_EXCL makes the open fail if something took the name after the unlink, so success means a new
  // file made here.
  fd_ = ops_->open(path_.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ >= 0) return {};
  Error e = Error::Errno(errno, "open " + path_);
  path_.clear();  // not ours
  return e;
}

Error LayoutTempFile::Sync() {
  if (ops_->fsync(fd_) != 0) return Error::Errno(errno, "fsync " + path_);
  return {};
}

Error LayoutTempFile::Close() {
  const int fd = fd_;
  // Cleared before the close, so that the destructor does not close the same number again even
  // when this close fails.
  fd_ = -1;
  if (ops_->close(fd) != 0) return Error::Errno(errno, "close " + path_);
  return {};
}

// Expects the finished build at SlotAgentTempPath and does not sync its data. Gives true when it
// was placed and false when Keep found a build; in that case, and on an error before the rename,
// the waiting build is deleted.
Result<bool> InstallSlotBuild(const std::string& slot_dir, const std::optional<std::string>& version,
                              ExistingBuild existing, const FileOps& ops, bool* placed) {
  if (placed != nullptr) *placed = false;
  const std::string staged = SlotAgentTempPath(slot_dir);
  const std::string build = SlotAgentPath(slot_dir);
  const std::string version_path = SlotVersionPath(slot_dir);
  struct DropStaged {
    const std::string& path;
    bool placed = false;
    ~DropStaged() {
      if (!placed) ::unlink(path.c_str());
    }
  } drop{staged};
  // A build that stays keeps its version file too (the rename below still decides a race).
  struct stat st {};
  if (existing == ExistingBuild::Keep && ::lstat(build.c_str(), &st) == 0) return false;
  // Made even without a version: its destructor then clears a version temporary left by an earlier
  // install.
  LayoutTempFile next_version(SlotVersionTempPath(slot_dir), ops);
  if (version) {
    if (Error e = next_version.Create(0644)) return Fail(Error::Wrap(e, "create version tmp"));
    if (Error e = WriteAll(next_version.fd(), *version + "\n", next_version.path(), ops))
      return Fail(Error::Wrap(e, "write version tmp"));
    // Exactly 0644 whatever the umask: an operator's tavrelctl status reads it.
    if (ops.fchmod(next_version.fd(), 0644) != 0)
      return Fail(Error::Wrap(Error::Errno(errno, "chmod " + next_version.path()), "chmod version tmp"));
    // The data must be on disk before the rename, or a power cut could leave the version file's
    // name on missing content.
    if (Error e = next_version.Sync()) return Fail(Error::Wrap(e, "fsync version tmp"));
    if (Error e = next_version.Close()) return Fail(Error::Wrap(e, "close version tmp"));
  }
  // The old version file goes, durably, before the build is replaced, and the new one comes only
  // after it: a cut anywhere leaves the slot without a version, never with another build's.
  if (::unlink(version_path.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Wrap(Error::Errno(errno, "unlink " + version_path), "remove version"));
  if (Error e = SyncDir(slot_dir, ops)) return Fail(Error::Wrap(e, "sync slot dir"));
  if (renameBuild(staged, build, existing, ops) != 0) {
    if (existing == ExistingBuild::Keep && errno == EEXIST) return false;
    return Fail(Error::Wrap(Error::Errno(errno, "rename " + staged + " " + build), "rename staged"));
  }
  // From here the build is in the slot. `*placed` stays true even if the version rename or the
  // last sync fails, so the caller can tell a changed slot from one that kept its build.
  drop.placed = true;
  if (placed != nullptr) *placed = true;
  // Without a version the slot stays without a version file, and SlotVersionShown gives "unknown".
  if (version) {
    if (ops.rename(next_version.path().c_str(), version_path.c_str()) != 0)
      return Fail(
          Error::Wrap(Error::Errno(errno, "rename " + next_version.path() + " " + version_path), "rename version"));
    // The temporary has become the version file, so its old name is no longer the destructor's to
    // remove.
    next_version.Release();
  }
  // Without this a power cut can bring the slot's previous build back under the new state.
  if (Error e = SyncDir(slot_dir, ops)) return Fail(Error::Wrap(e, "sync slot dir"));
  return true;
}

}  // namespace tavrel
