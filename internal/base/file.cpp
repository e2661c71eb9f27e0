/*
 * Path cleaning and whole-file I/O on top of the FileOps table of system calls. The path functions
 * are purely lexical and end in CleanPath, so their results are normalized in the same way.
 * Reading opens, checks the open descriptor and then loops up to the size limit. Atomic
 * replacement writes a temporary file beside the target, syncs it, renames it into place and syncs
 * the directory, in that order, so the target name refers to either the old content or the
 * complete new one. RemoveAtomicTemporaries sweeps up temporaries that a killed writer left
 * behind.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace tavrel {

// Works on text alone, so a symbolic link before ".." is not followed. Elements go on a stack that
// ".." pops: "/a/./b//../c" pushes a and b, pops b, pushes c and gives "/a/c".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cannot cancel an earlier "..", so "../../x" stays as it is. With nothing to pop, a
      // rooted path drops the element ("/.." is "/") and a relative one keeps it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this case the added separator would turn a relative `b` into a rooted path. A rooted
  // `b` after a non-empty `a` stays below it: "/a" and "/b" give "/a/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" yields "/" and not an empty string, which CleanPath
  // would turn into ".".
  return CleanPath(p.substr(0, slash + 1));
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return ReadFile(path, max_bytes, FileOps::Real());
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, const FileOps& ops) {
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return Fail(Error::Errno(errno, "open " + path));
  struct Closer {
    int fd;
    const FileOps& ops;
    // Closes the descriptor on each return below, including the refusals.
    ~Closer() { ops.close(fd); }
  } closer{fd, ops};
  struct stat st {};
  // The checks use the descriptor, not the path, so they describe the very file that is read even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(Error::Errno(errno, "stat " + path));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Errno(EISDIR, "read " + path));
  // The message carries the readable reason while the cause keeps the errno for callers that test
  // it.
  auto refuse = [&](int err, const std::string& why) {
    return Fail(Error::WithCause("read " + path + ": " + why, Error::Errno(err, "read " + path)));
  };
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL, "not a regular file");
  const std::string too_large = "file too large (more than " + std::to_string(max_bytes) + " bytes)";
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return refuse(EFBIG, too_large);
  // A regular file's reads never wait; clear the flag anyway so that no later read can spin on EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // Runs to end of file and not to st_size, which only sizes the buffer and may be out of date.
  // With a limit of 100 and 100 bytes held, the next read asks for 1 byte: 0 means done, 1 means
  // too large.
  for (;;) {
    // One byte past the limit tells a file that grew while read.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ops.read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return refuse(EFBIG, too_large);
  }
  return out;
}

// Recurses upwards until a directory exists, then creates downwards: with only "/a" present,
// "/a/b/c" makes "/a/b" first.
Error MkdirAll(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Errno(ENOTDIR, "mkdir " + clean);
  }
  std::string parent = DirName(clean);
  // "/" and "." are their own parents, which ends the recursion.
  if (parent != clean) {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return Error::Errno(errno, "mkdir " + clean);
  return {};
}

Error SyncDir(const std::string& dir, const FileOps& ops) {
  int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Error::Errno(errno, "open " + dir);
  Error err;
  // The error is built before close, which could overwrite errno.
  if (ops.fsync(fd) != 0) err = Error::Errno(errno, "fsync " + dir);
  ops.close(fd);
  return err;
}

Error SyncDir(const std::string& dir) { return SyncDir(dir, FileOps::Real()); }

ssize_t FileOps::RealWrite(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileOps::RealFsync(int fd) { return ::fsync(fd); }
int FileOps::RealClose(int fd) { return ::close(fd); }
int FileOps::RealRename(const char* from, const char* to) { return ::rename(from, to); }
// The system's open is variadic, so the table needs this fixed three-argument form to point at.
int FileOps::RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileOps::RealSymlink(const char* target, const char* link) { return ::symlink(target, link); }
int FileOps::RealFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
ssize_t FileOps::RealRead(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
int FileOps::RealUnlink(const char* path) { return ::unlink(path); }
ssize_t FileOps::RealReadlink(const char* path, char* buf, size_t n) { return ::readlink(path, buf, n); }
int FileOps::RealFlock(int fd, int operation) { return ::flock(fd, operation); }

const FileOps& FileOps::Real() {
  static const FileOps ops{};
  return ops;
}

namespace {

// One generator per thread needs no lock. Uniqueness does not rest on it: the exclusive create
// detects a name already in use.
uint32_t randomU32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Removes the temporary name on every way out of the write.
struct TempName {
  const FileOps& ops;
  // Empty while there is nothing to remove: before the file is created and after the rename.
  std::string path;
  ~TempName() {
    if (!path.empty()) ops.unlink(path.c_str());
  }
};


}  // namespace

Error WriteAll(int fd, std::string_view data, const std::string& path, const FileOps& ops) {
  while (!data.empty()) {
    ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "write " + path);
    }
    // A write that makes no progress becomes EIO, since retrying it could loop forever.
    if (n == 0) return Error::Errno(EIO, "write " + path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

Error writeFileAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern,
                      std::optional<mode_t> mode, const FileOps& ops) {
  // Staying in the target's directory matters because rename cannot move a file across file
  // systems.
  const std::string dir = DirName(path);
  const size_t star = temp_pattern.find('*');
  TempName temp{ops, {}};
  int fd = -1;
  Error create_err;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Without a '*', the substr to npos takes the whole pattern, so each attempt tries the same
    // name.
    std::string name(temp_pattern.substr(0, star));
    if (star != std::string_view::npos) {
      name += std::to_string(randomU32());
      name += temp_pattern.substr(star + 1);
    }
    std::string candidate = JoinPath(dir, name);
    fd = ops.open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Set only after the exclusive create succeeded, so the cleanup cannot unlink a file that
      // some other writer made.
      temp.path = std::move(candidate);
      break;
    }
    create_err = Error::Errno(errno, "open " + candidate);
    if (errno != EEXIST) break;
  }
  if (fd < 0) return Error::Wrap(create_err, "create temp");

  if (Error e = WriteAll(fd, data, temp.path, ops)) {
    ops.close(fd);
    return Error::Wrap(e, "write temp");
  }
  // fchmod ignores the umask, and doing it before the rename means that the target name never
  // shows the file with the temporary 0600 mode.
  if (mode && ::fchmod(fd, *mode) != 0) {
    Error e = Error::Errno(errno, "chmod " + temp.path);
    ops.close(fd);
    return Error::Wrap(e, "chmod temp");
  }
  // The data must reach the disk before the rename; otherwise a power cut could leave the new name
  // on an empty or partial file.
  if (ops.fsync(fd) != 0) {
    Error e = Error::Errno(errno, "sync " + temp.path);
    ops.close(fd);
    return Error::Wrap(e, "sync temp");
  }
  // A close error is still reported before the rename, so the old target stays untouched. The
  // descriptor is not closed a second time.
  if (ops.close(fd) != 0) return Error::Wrap(Error::Errno(errno, "close " + temp.path), "close temp");
  if (ops.rename(temp.path.c_str(), path.c_str()) != 0)
    return Error::Wrap(Error::Errno(errno, "rename " + temp.path + " " + path), "rename");
  temp.path.clear();  // the name now belongs to the target
  if (Error e = SyncDir(dir, ops)) return Error::Wrap(e, "sync dir");
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern,
                      const FileOps& ops) {
  // Without a mode the fchmod is skipped and the file keeps the permissions it was created with.
  return writeFileAtomic(path, data, temp_pattern, std::nullopt, ops);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern, mode_t mode,
                      const FileOps& ops) {
  return writeFileAtomic(path, data, temp_pattern, mode, ops);
}

int RemoveAtomicTemporaries(const std::string& path) {
  const std::string dir = DirName(path);
  std::string prefix = ".";
  // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  prefix.append(std::string_view(path).substr(path.rfind('/') + 1));
  prefix.push_back('.');
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // For "state.json" the prefix is ".state.json.": ".state.json.123" matches, while
      // ".state.json." (no digits) and ".state.json.12a" do not. Matches are collected first and
      // unlinked after the directory is closed, so the listing is not changed while it is read.
      if (name.size() > prefix.size() && name.starts_with(prefix) &&
          name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos)
        names.emplace_back(name);
    }
    ::closedir(d);
  }
  int removed = 0;
  for (const auto& n : names) removed += ::unlink(JoinPath(dir, n).c_str()) == 0 ? 1 : 0;
  return removed;
}

}  // namespace tavrel
