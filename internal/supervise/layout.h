// The install layout: every name under the install root, and every step that changes a slot or
// the `current` link. Staging, init, the start-up clean-up and the status all go through here, so
// each name is spelled once and a build is put into a slot in one order only.
//
//   ROOT/current -> slots/SLOT           relative link to the active slot
//   ROOT/current.tmp                     the next link while `current` is swapped
//   ROOT/slots/SLOT/tavrel-agent         the build
//   ROOT/slots/SLOT/tavrel-agent.tmp     a build being written (downloaded or copied)
//   ROOT/slots/SLOT/tavrel-agent.part    a download in progress (the build or a compressed form of
//                                        it), kept across restarts for a resume
//   ROOT/slots/SLOT/tavrel-agent.part.json   its record (PartialDownload); saved through
//                                        .tavrel-agent.part.json.<digits>
//   ROOT/slots/SLOT/version              the version installed with the build: its text and a line
//                                        feed; none for a slot laid out by hand
//   ROOT/slots/SLOT/version.tmp          the next version file while a build is installed (earlier
//                                        releases of tavrelctl init wrote version.<digits>.tmp)
//   ROOT/state.json                      the slot state
//   ROOT/.state.json.<digits>            a save of state.json in progress
//   ROOT/state.json.lock                 the slot-state lock
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace tavrel {

inline constexpr const char* kInstallRoot = "/opt/tavrel";
inline constexpr std::array<const char*, 2> kSlotNames = {"a", "b"};

// ROOT/state.json, its lock, and the pattern of its save's temporary name.
std::string StatePath(const std::string& root);
std::string StateLockPath(const std::string& root);
inline constexpr std::string_view kStateTempPattern = ".state.json.*";

// ROOT/current, ROOT/current.tmp, and what the run loop starts: ROOT/current/tavrel-agent.
std::string CurrentPath(const std::string& root);
std::string CurrentTempPath(const std::string& root);
std::string CurrentAgentPath(const std::string& root);
// The content of `current` that names SLOT: "slots/SLOT".
std::string CurrentTarget(const std::string& slot);
// The slot that the link content TARGET names: "a" or "b" for exactly "slots/a" or "slots/b", else "".
std::string SlotOfTarget(std::string_view target);

// ROOT/slots, ROOT/slots/SLOT, and the names inside a slot directory.
std::string SlotsDir(const std::string& root);
std::string SlotDir(const std::string& root, const std::string& slot);
std::string SlotAgentPath(const std::string& slot_dir);
std::string SlotAgentTempPath(const std::string& slot_dir);
std::string SlotVersionPath(const std::string& slot_dir);
std::string SlotVersionTempPath(const std::string& slot_dir);

// A download kept for a resume: SLOT_DIR/tavrel-agent.part and its record.
std::string SlotPartPath(const std::string& slot_dir);
std::string SlotPartRecordPath(const std::string& slot_dir);

// What the record beside a kept download says. The first `Bytes` bytes of the file were synced
// before the record claiming them was saved; anything after them is unclaimed.
struct PartialDownload {
  std::string ReleaseVersion;  // the release whose build it is for
  std::string ReleaseSHA256;   // that build's digest
  std::string Form;            // "plain", "zstd" or "delta"
  std::string URL;             // what is downloaded, with the digest and size of the file itself
  std::string SHA256;
  int64_t Size = 0;
  std::string Validator;       // the server's ETag or Last-Modified, as sent; "" for none
  int64_t Bytes = 0;

  bool operator==(const PartialDownload&) const = default;
};

// The record of SLOT_DIR; kNotFound when there is none. A record that does not decode, or whose
// Bytes lie outside [0, Size], reads "parse PATH: <why>".
Result<PartialDownload> LoadPartialRecord(const std::string& slot_dir);
// Atomic replacement of the record (mode 0600); fails as WriteFileAtomic does.
Error SavePartialRecord(const std::string& slot_dir, const PartialDownload& r, const FileOps& ops = FileOps::Real());
// Removes the record (first, so that it never claims a missing file) and then the file.
void RemovePartial(const std::string& slot_dir, const FileOps& ops = FileOps::Real());
// The start-up clean-up of kept downloads: in each slot of ROOT, a download stays only when its
// record loads and `keep` takes it (with the slot's name); a file without a record, a record without a file, and the
// temporaries of interrupted record saves go. Call when no download runs. Returns how many
// downloads went.
int RemoveStalePartials(const std::string& root,
                        const std::function<bool(const std::string& slot, const PartialDownload&)>& keep);

// The content of the ROOT/current link ("slots/a"); the readlink error when it is not a link.
Result<std::string> ReadCurrent(const std::string& root, const FileOps& ops = FileOps::Real());

// Points ROOT/current at slots/SLOT in one rename of ROOT/current.tmp, then syncs ROOT. An error
// names the step that failed ("rename: <cause>").
Error SwapCurrent(const std::string& root, const std::string& slot, const FileOps& ops = FileOps::Real());

// Removes the temporary names an interrupted save, swap, staging or init leaves behind:
// ROOT/.state.json.<digits>, ROOT/current.tmp, and in each slot tavrel-agent.tmp, version.tmp and
// version.<digits>.tmp. Call under the slot-state lock, when no staging runs. Failures are
// ignored; returns how many names went.
int RemoveTemporaries(const std::string& root);

// Reads the regular file PATH without following a link in its place and without waiting on a
// FIFO, handing each chunk to `chunk`. Errors: "open PATH: ..." (a link: "Too many levels of
// symbolic links"), "read PATH: Is a directory", "read PATH: not a regular file", "read PATH: file
// too large (more than N bytes)" for more than `max_bytes` (0: no limit), "read PATH: ...".
Error ReadLayoutFile(const std::string& path, size_t max_bytes, const std::function<void(std::string_view)>& chunk);

// Longest version a version file holds: as long as the longest one an update decision takes.
inline constexpr size_t kSlotVersionMaxBytes = 128;
// The version installed with the build in ROOT/slots/SLOT: "" when the slot has no version file
// (or an empty one). Only what an install writes is taken: one line of at most
// kSlotVersionMaxBytes bytes without control characters or surrounding white space, with or
// without its line feed. Errors: ReadLayoutFile's (a link is not followed), "read PATH: not a
// version: <why>".
Result<std::string> ReadSlotVersion(const std::string& root, const std::string& slot);
// ReadSlotVersion for people: "unknown" when the slot has no version or it cannot be read.
std::string SlotVersionShown(const std::string& root, const std::string& slot);

// A file of the layout written under a temporary name. Create removes whatever a crash left at
// the name (a file, or a link planted there) and creates the file exclusively without following
// links, so nothing outside the directory is ever opened for writing. Until Release, the object
// closes the file and removes the name when it goes.
class LayoutTempFile {
 public:
  LayoutTempFile(std::string path, const FileOps& ops) : path_(std::move(path)), ops_(&ops) {}
  LayoutTempFile(const LayoutTempFile&) = delete;
  LayoutTempFile& operator=(const LayoutTempFile&) = delete;
  ~LayoutTempFile();

  // "open PATH: ..." (the name is not removed then: it is not ours). `readable` opens it for
  // reading too (a decompressor that maps its output).
  Error Create(mode_t mode, bool readable = false);
  // "fsync PATH: ...".
  Error Sync();
  // "close PATH: ..."; the descriptor is gone either way, the name stays.
  Error Close();
  // The name is the caller's now.
  void Release() { path_.clear(); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  const FileOps* ops_;
  int fd_ = -1;
};

// What an install does when the slot holds a build already.
enum class ExistingBuild { Replace, Keep };

// Puts the build waiting in SLOT_DIR/tavrel-agent.tmp (complete, synced and closed) in place as
// SLOT_DIR/tavrel-agent, with VERSION (when set) in SLOT_DIR/version. The order makes the version
// file never name another build than the executable beside it, whatever step a crash cuts: a
// synced version.tmp is written first; then the old version file goes and the directory is synced;
// the build is renamed in; the new version file is renamed in; the directory is synced again.
//
// With Keep, a build that is there already stays (checked by the rename itself) and the result is
// false. On failure, and with Keep when a build was there, nothing of the waiting build or the new
// version file is left. `*placed` (may be null) tells whether the build got into place, on failure
// too. An error names the step that failed ("rename staged: <cause>"). The version file gets mode
// 0644.
Result<bool> InstallSlotBuild(const std::string& slot_dir, const std::optional<std::string>& version,
                              ExistingBuild existing, const FileOps& ops = FileOps::Real(), bool* placed = nullptr);

}  // namespace tavrel
