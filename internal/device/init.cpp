#include "internal/device/init.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/supervise/slots.h"
#include "internal/update/manifest.h"

namespace tavrel::device {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kAgentMode = 0755;
constexpr const char* kSlots[] = {"a", "b"};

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
  const std::string link = JoinPath(root, "current");
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::Errno(errno, "stat " + link));
  }
  if (!S_ISLNK(st.st_mode)) return Fail(Error::New(link + ": not a symbolic link"));
  char buf[256];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Errno(errno, "readlink " + link));
  const std::string target(buf, static_cast<size_t>(n));
  for (const char* slot : kSlots) {
    if (target == std::string("slots/") + slot) return std::string(slot);
  }
  return Fail(Error::New(link + ": points at " + target + ", not slots/a or slots/b"));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies the agent build to SLOT_DIR/tavrel-agent through tavrel-agent.tmp, durably, and never
// over an executable that is there already. Returns whether it installed one.
Result<bool> installAgent(int src, const std::string& slot_dir) {
  const std::string dst = JoinPath(slot_dir, "tavrel-agent");
  const std::string tmp = dst + ".tmp";
  // A temporary left by an interrupted copy is never run: it goes, whatever it is, and O_EXCL with
  // O_NOFOLLOW below never writes through a link planted in its place.
  (void)::unlink(tmp.c_str());
  if (exists(dst)) return false;
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (out.fd < 0) return Fail(Error::Errno(errno, "install " + tmp));
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(std::move(e), "install " + dst));
  };
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(src, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::Errno(errno, "read agent"));
    if (n == 0) break;
    if (Error e = WriteAll(out.fd, std::string_view(buf, static_cast<size_t>(n)), tmp)) return fail(e);
    off += n;
  }
  // The mode is set before the sync, so that it is as durable as the content.
  if (::fchmod(out.fd, kAgentMode) != 0) return fail(Error::Errno(errno, "chmod " + tmp));
  if (::fsync(out.fd) != 0) return fail(Error::Errno(errno, "sync " + tmp));
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(Error::Errno(errno, "close " + tmp));
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE; the slot-state lock keeps other writers out.
    rc = exists(dst) ? (errno = EEXIST, -1) : ::rename(tmp.c_str(), dst.c_str());
  }
  if (rc != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return false;
    return Fail(Error::Wrap(Error::Errno(err, "rename " + tmp), "install " + dst));
  }
  if (Error e = SyncDir(slot_dir)) return Fail(Error::Wrap(std::move(e), "install " + dst));
  return true;
}

}  // namespace

Result<std::string> Init(const InitOptions& opts) {
  const std::string root = CleanPath(opts.Root);
  const std::string state_path = JoinPath(root, "state.json");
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

  auto active = currentSlot(root);
  if (!active) return Fail(active.error());
  const bool had_current = !active->empty();
  if (!had_current) *active = "a";

  std::string out;
  if (Error e = makeDir(JoinPath(root, "slots"))) return Fail(e);
  for (const char* slot : kSlots) {
    const std::string dir = JoinPath(root, "slots", slot);
    if (Error e = makeDir(dir)) return Fail(e);
    // The version goes in first: a slot whose build is already there keeps whatever names it, and
    // a run cut short between the two writes it again on the next try.
    const std::string version_path = JoinPath(dir, "version");
    const bool with_version = !opts.Version.empty() && !exists(JoinPath(dir, "tavrel-agent"));
    if (with_version) {
      if (Error e = WriteFileAtomic(version_path, opts.Version + "\n", "version.*.tmp", 0644))
        return Fail(Error::Wrap(std::move(e), "write " + version_path));
    }
    auto installed = installAgent(src.fd, dir);
    if (!installed) return Fail(installed.error());
    out += JoinPath(dir, "tavrel-agent") + (*installed ? ": installed from " + opts.Agent : ": kept") + "\n";
    if (with_version) out += version_path + ": " + opts.Version + "\n";
  }
  if (!had_current) {
    if (Error e = SwapCurrent(root, *active)) return Fail(e);
  }
  out += JoinPath(root, "current") + " -> slots/" + *active + (had_current ? ": kept" : ": created") + "\n";

  State st;
  st.ActiveSlot = *active;
  if (Error e = SaveState(state_path, st)) return Fail(Error::Wrap(std::move(e), "save " + state_path));
  out += state_path + ": written, active slot " + *active + "\n";
  return out;
}

}  // namespace tavrel::device
