// Files and paths: whole-file read, path joining, atomic replacement of a small file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace tavrel {

// Joins and cleans like a path library should: duplicate and trailing separators vanish, "." and
// ".." elements are resolved lexically. An empty result is ".".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string CleanPath(std::string_view p);
// The directory part of a path ("." for a bare name).
std::string DirName(std::string_view p);

// Size limits for the files the programs read whole.
inline constexpr size_t kSmallFileMaxBytes = 64 << 10;     // device identity, key files
// The configuration file: eight keys fit in a few hundred bytes, and the YAML reader needs a few
// hundred bytes of memory per byte of some inputs (a line of "[").
inline constexpr size_t kConfigMaxBytes = 64 << 10;
inline constexpr size_t kStateFileMaxBytes = 4 << 20;      // state files and documents
inline constexpr size_t kDefaultReadMaxBytes = kStateFileMaxBytes;

// Reads a whole regular file of at most `max_bytes` bytes. The open never waits (a FIFO without a
// writer or a device cannot hold the caller, and so never holds up a signal), and anything but a
// regular file is refused before a byte is read: a directory as "read PATH: Is a directory"
// (EISDIR), others as "read PATH: not a regular file" (EINVAL); a larger file (or one that grows past
// the limit while read) as "read PATH: file too large (more than N bytes)" (EFBIG). Other errors
// read like "open PATH: No such file or directory" and keep their errno, so Is(err, kNotFound)
// tells a missing file.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kDefaultReadMaxBytes);

// Creates the directory and any missing parents with `mode`; existing directories are left alone.
Error MkdirAll(const std::string& path, mode_t mode);

// The file system and clock as the programs use them (the system calls of every durable write, the
// reads and the lock of the state files, the link read, and the two clocks), so tests can make any
// of them fail, stop the process there, or set the time. Members left out of an initializer keep
// the real call; new members are added at the end, so positional initializers stay valid.
struct FileOps {
  ssize_t (*write)(int fd, const void* buf, size_t n) = &RealWrite;
  int (*fsync)(int fd) = &RealFsync;
  int (*close)(int fd) = &RealClose;
  int (*rename)(const char* from, const char* to) = &RealRename;
  int (*open)(const char* path, int flags, mode_t mode) = &RealOpen;
  int (*symlink)(const char* target, const char* link) = &RealSymlink;
  int (*fchmod)(int fd, mode_t mode) = &RealFchmod;
  ssize_t (*read)(int fd, void* buf, size_t n) = &RealRead;
  int (*unlink)(const char* path) = &RealUnlink;
  ssize_t (*readlink)(const char* path, char* buf, size_t n) = &RealReadlink;
  int (*flock)(int fd, int operation) = &RealFlock;
  int64_t (*wall)() = &WallNanos;  // nanoseconds since the Unix epoch
  int64_t (*mono)() = &MonoNanos;  // nanoseconds of the monotonic clock
  static const FileOps& Real();

  static ssize_t RealWrite(int fd, const void* buf, size_t n);
  static int RealFsync(int fd);
  static int RealClose(int fd);
  static int RealRename(const char* from, const char* to);
  static int RealOpen(const char* path, int flags, mode_t mode);
  static int RealSymlink(const char* target, const char* link);
  static int RealFchmod(int fd, mode_t mode);
  static ssize_t RealRead(int fd, void* buf, size_t n);
  static int RealUnlink(const char* path);
  static ssize_t RealReadlink(const char* path, char* buf, size_t n);
  static int RealFlock(int fd, int operation);
};

// ReadFile through `ops` (its open, read and close).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes, const FileOps& ops);

// fsync of a directory (open, fsync, close through `ops`), so that renames inside it survive a
// power cut.
Error SyncDir(const std::string& dir, const FileOps& ops);
Error SyncDir(const std::string& dir);

// Writes all of `data` to `fd`, retrying short writes and EINTR; errors read "write PATH: <reason>".
Error WriteAll(int fd, std::string_view data, const std::string& path, const FileOps& ops = FileOps::Real());

// Replaces `path` with `data` in one step. The temporary file is created exclusively with mode
// 0600 in the target's directory, named `temp_pattern` with its '*' replaced by the decimal digits
// of a random 32-bit number (a fresh number per attempt while the name exists, up to 10000
// attempts); then write, fsync, close, rename over the target, fsync the directory. The temporary
// name is removed on every way out. An error names the step that failed ("write temp: <cause>");
// after a failed directory sync ("sync dir: <cause>") the new content is in place but may not
// survive a power cut.
Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern,
                      const FileOps& ops = FileOps::Real());
// The same, with the file given exactly `mode` (not narrowed by the umask) before the rename, e.g.
// 0644 for a file that a web server serves.
Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_pattern, mode_t mode,
                      const FileOps& ops = FileOps::Real());

// Removes what a kill during WriteFileAtomic(path, ..., ".NAME.*") left, NAME being the base name
// of `path` (the pattern every state file is written under): the names ".NAME.<digits>" beside it,
// and nothing else. Call only when no such write can run. Failures are ignored; returns how many
// names went.
int RemoveAtomicTemporaries(const std::string& path);

}  // namespace tavrel
