#include "internal/device/init.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/file.h"
#include "internal/supervise/layout.h"
#include "internal/supervise/slots.h"
#include "internal/update/manifest.h"

namespace tavrel::device {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kAgentMode = 0755;

// Closes a descriptor at the end of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the agent build for copying; refuses anything but a non-empty regular file. O_NONBLOCK
// keeps a FIFO from blocking the open; it changes nothing for a regular file.
Result<int> openAgent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Errno(errno, "agent " + path));
  struct stat st {};
  std::string bad;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::Errno(err, "agent " + path));
  }
  if (!S_ISREG(st.st_mode)) bad = "not a regular file";
  else if (st.st_size == 0) bad = "empty file";
  if (!bad.empty()) {
    ::close(fd);
    return Fail(Error::New("agent " + path + ": " + bad));
  }
  return fd;
}

// Creates `path` with mode 0755 unless a directory is there already.
Error makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), kDirMode) == 0) {
    if (::chmod(path.c_str(), kDirMode) != 0) return Error::Errno(errno, "chmod " + path);
    return {};
  }
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Error::Errno(err == EEXIST ? ENOTDIR : err, "mkdir " + path);
}

// The slot that an existing `current` names, "" when there is none.
Result<std::string> currentSlot(const std::string& root) {
  const std::string link = CurrentPath(root);
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::Errno(errno, "stat " + link));
  }
  if (!S_ISLNK(st.st_mode)) return Fail(Error::New(link + ": not a symbolic link"));
  auto target = ReadCurrent(root);
  if (!target) return Fail(target.error());
  std::string slot = SlotOfTarget(*target);
  if (slot.empty()) return Fail(Error::New(link + ": points at " + *target + ", not slots/a or slots/b"));
  return slot;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies the agent build into SLOT_DIR/tavrel-agent.tmp, durably, and installs it with `version`
// the way an update installs a build, except that a build there already is never replaced.
// Returns whether it installed one.
Result<bool> installAgent(int src, const std::string& slot_dir, const std::optional<std::string>& version,
                          const FileOps& ops) {
  const std::string dst = SlotAgentPath(slot_dir);
  if (exists(dst)) return false;
  // Created without following a link planted in its place.
  LayoutTempFile copy(SlotAgentTempPath(slot_dir), ops);
  auto fail = [&](Error e) { return Fail(Error::Wrap(std::move(e), "install " + dst)); };
  if (Error e = copy.Create(0700)) return fail(e);
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(src, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::Errno(errno, "read agent"));
    if (n == 0) break;
    if (Error e = WriteAll(copy.fd(), std::string_view(buf, static_cast<size_t>(n)), copy.path(), ops)) return fail(e);
    off += n;
  }
  // The mode is set before the sync, so that it is as durable as the content.
  if (ops.fchmod(copy.fd(), kAgentMode) != 0) return fail(Error::Errno(errno, "chmod " + copy.path()));
  if (Error e = copy.Sync()) return fail(e);
  if (Error e = copy.Close()) return fail(e);
  copy.Release();  // the installer's now
  auto installed = InstallSlotBuild(slot_dir, version, ExistingBuild::Keep, ops);
  if (!installed) return fail(installed.error());
  return *installed;
}

}  // namespace

Result<std::string> Init(const InitOptions& opts, const FileOps& ops) {
  const std::string root = CleanPath(opts.Root);
  const std::string state_path = StatePath(root);
  const std::string done = root + ": already laid out (state.json exists); nothing changed\n";
  // Nothing removes state.json once it exists, so this answer needs no lock (a supervisor may hold
  // it for a while) and no agent build.
  if (exists(state_path)) return done;

  if (!opts.Version.empty()) {
    if (Error e = CheckVersionText(opts.Version)) return Fail(e);
  }
  auto agent = openAgent(opts.Agent);
  if (!agent) return Fail(agent.error());
  Fd src{*agent};

  const bool had_root = exists(root);
  if (Error e = MkdirAll(root, kDirMode)) return Fail(e);
  if (!had_root && ::chmod(root.c_str(), kDirMode) != 0) return Fail(Error::Errno(errno, "chmod " + root));

  auto lock = SlotStateLock::Acquire(root);
  if (!lock) return Fail(lock.error());
  if (exists(state_path)) return done;
  // Without state.json nothing stages into a slot: whatever a cut run left can go.
  (void)RemoveTemporaries(root);

  auto active = currentSlot(root);
  if (!active) return Fail(active.error());
  const bool had_current = !active->empty();
  if (!had_current) *active = "a";

  std::string out;
  if (Error e = makeDir(SlotsDir(root))) return Fail(e);
  std::optional<std::string> version;
  if (!opts.Version.empty()) version = opts.Version;
  for (const char* slot : kSlotNames) {
    const std::string dir = SlotDir(root, slot);
    if (Error e = makeDir(dir)) return Fail(e);
    // A slot whose build is there already keeps it, and whatever version file names it.
    auto installed = installAgent(src.fd, dir, version, ops);
    if (!installed) return Fail(installed.error());
    out += SlotAgentPath(dir) + (*installed ? ": installed from " + opts.Agent : ": kept") + "\n";
    if (*installed && version) out += SlotVersionPath(dir) + ": " + *version + "\n";
  }
  if (!had_current) {
    if (Error e = SwapCurrent(root, *active, ops)) return Fail(e);
  }
  out += CurrentPath(root) + " -> " + CurrentTarget(*active) + (had_current ? ": kept" : ": created") + "\n";

  State st;
  st.ActiveSlot = *active;
  if (Error e = SaveState(state_path, st, ops)) return Fail(Error::Wrap(std::move(e), "save " + state_path));
  out += state_path + ": written, active slot " + *active + "\n";
  return out;
}

}  // namespace tavrel::device
