// Paths, whole-file reads, directories and the atomic file write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

TEST(Path, JoinAndClean) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/opt/tavrel", "state.json", "/opt/tavrel/state.json"},
      {"/opt/tavrel/", "state.json", "/opt/tavrel/state.json"},
      {"/opt//tavrel//", "/current", "/opt/tavrel/current"},
      {"rel", "./x/../y", "rel/y"},
      {"", "", "."},
      {"/", "..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
  EXPECT_EQ(DirName("state.json"), ".");
  EXPECT_EQ(DirName("/opt/tavrel/state.json"), "/opt/tavrel");
  EXPECT_EQ(DirName("/x"), "/");
}

TEST(ReadFile, MissingFileKeepsErrno) {
  TempDir dir;
  auto r = ReadFile(dir.path() + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kNotFound));
  EXPECT_EQ(r.error().message(), "open " + dir.path() + "/nope: No such file or directory");
  ASSERT_FALSE(WriteFileAtomic(dir.path() + "/f", "hello", ".f.*"));
  EXPECT_EQ(ReadFile(dir.path() + "/f").value(), "hello");
}

// Every kind of bad file ends in its own error at once; none is read into memory.
TEST(ReadFile, RefusesSpecialAndOversizedFiles) {
  const struct {
    const char* kind;
    std::string message;  // after "read PATH: "
    int err;
  } want[] = {
      {"fifo", "not a regular file", EINVAL},
      {"/dev/zero", "not a regular file", EINVAL},
      {"directory", "Is a directory", EISDIR},
      {"100 MB file", "file too large (more than 4194304 bytes)", EFBIG},
  };
  TempDir dir;
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.name);
    const std::string path = dir.path() + "/state.json";
    std::filesystem::remove_all(path);
    ASSERT_TRUE(bad.make(path));
    auto r = ReadFile(path);
    ASSERT_FALSE(r);
    auto w = std::find_if(std::begin(want), std::end(want), [&](const auto& x) { return std::string(x.kind) == bad.name; });
    ASSERT_NE(w, std::end(want));
    EXPECT_EQ(r.error().message(), "read " + path + ": " + w->message);
    EXPECT_EQ(r.error().errnum(), w->err);
  }
}

TEST(ReadFile, LimitIsInclusiveAndPerCall) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  ASSERT_FALSE(WriteFileAtomic(path, std::string(100, 'x'), ".f.*"));
  EXPECT_EQ(ReadFile(path, 100).value().size(), 100u);
  auto r = ReadFile(path, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + path + ": file too large (more than 99 bytes)");
  // A file that reports no size but has content (as /proc files do) is still held to the limit.
  auto proc = ReadFile("/proc/self/maps", 10);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().errnum(), EFBIG);
  EXPECT_FALSE(ReadFile("/proc/self/maps").value().empty());
}

std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, ReplacesWithMode0600AndLeavesNoTemp) {
  TempDir dir;
  const std::string target = dir.path() + "/state.json";
  ASSERT_EQ(::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(target, "{}", ".state.json.*"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"state.json"});
}

// What a kill during an atomic write leaves is removed: exactly the names the write gives its
// temporaries, nothing that merely resembles them.
TEST(RemoveAtomicTemporaries, OnlyTheWritersOwnNames) {
  TempDir dir;
  const std::string target = dir.path() + "/update-state.json";
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".update-state.json.1", true},
      {".update-state.json.4294967295", true},
      {"update-state.json", false},            // the file itself
      {".update-state.json.", false},          // no digits
      {".update-state.json.12a", false},
      {".update-state.json.12.tmp", false},
      {"update-state.json.12", false},         // no leading dot
      {"..update-state.json.12", false},
      {".update-state.json.x.12", false},
      {".signing-keys.json.12", false},        // another file's
      {".update-state.jsonx12", false},
  };
  for (const auto& c : cases) std::ofstream(dir.path() + "/" + c.name) << "x";
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  std::ofstream(dir.path() + "/sub/.update-state.json.7") << "x";
  EXPECT_EQ(RemoveAtomicTemporaries(target), 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/" + c.name), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/sub/.update-state.json.7"));
  // A directory that cannot be read, or does not exist, is nothing to remove.
  EXPECT_EQ(RemoveAtomicTemporaries(dir.path() + "/missing/update-state.json"), 0);
}

// A file for others to read gets exactly the mode asked for, whatever the umask, before it
// appears under its name.
TEST(WriteFileAtomic, GivenModeIgnoresTheUmask) {
  TempDir dir;
  const std::string target = dir.path() + "/manifest.json";
  const mode_t old = ::umask(077);
  Error e = WriteFileAtomic(target, "{}", ".manifest.json.*", 0644);
  ::umask(old);
  ASSERT_FALSE(e) << e.message();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"manifest.json"});
}

// Each failing step: its message prefix, the old content kept, and no temporary file left.
TEST(WriteFileAtomic, FailuresKeepOldFileAndRemoveTemp) {
  static int fail_errno = EIO;
  FileOps base = FileOps::Real();
  struct Case {
    const char* name;
    FileOps ops;
    const char* prefix;
  } cases[] = {
      {"write", {[](int, const void*, size_t) -> ssize_t { errno = fail_errno; return -1; }, base.fsync, base.close, base.rename},
       "write temp: write "},
      {"fsync", {base.write, [](int) { errno = fail_errno; return -1; }, base.close, base.rename}, "sync temp: sync "},
      {"close", {base.write, base.fsync, [](int fd) { ::close(fd); errno = fail_errno; return -1; }, base.rename},
       "close temp: close "},
      {"rename", {base.write, base.fsync, base.close, [](const char*, const char*) { errno = fail_errno; return -1; }},
       "rename: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.path() + "/state.json";
    ASSERT_FALSE(WriteFileAtomic(target, "old", ".state.json.*"));
    Error e = WriteFileAtomic(target, "new", ".state.json.*", c.ops);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.message();
    EXPECT_EQ(e.errnum(), EIO);
    EXPECT_EQ(ReadFile(target).value(), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// Whole-file reads and the atomic write's clean-up go through the seam: a failing open or read
// is the read's error, a read that returns a byte at a time still gives the whole file, and the
// temporary name of a failed write is removed through the seam's unlink.
TEST(FileOps, ReadsAndRemovalsGoThroughTheSeam) {
  static int unlinks = 0;
  struct Case {
    const char* name;
    FileOps ops;
    const char* error;  // "" : reads "content"
  } cases[] = {
      {"open fails", {.open = [](const char*, int, mode_t) { errno = EIO; return -1; }}, "open PATH: Input/output error"},
      {"read fails", {.read = [](int, void*, size_t) -> ssize_t { errno = EIO; return -1; }},
       "read PATH: Input/output error"},
      {"a byte at a time", {.read = [](int fd, void* buf, size_t n) { return ::read(fd, buf, std::min<size_t>(n, 1)); }},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/f";
    ASSERT_FALSE(WriteFileAtomic(path, "content", ".f.*"));
    auto got = ReadFile(path, kDefaultReadMaxBytes, c.ops);
    if (*c.error == '\0') {
      EXPECT_EQ(got.value_or("<error>"), "content");
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = c.error;
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(got.error().errnum(), EIO);
  }

  const FileOps counting{.fsync = [](int) { errno = EIO; return -1; },
                         .unlink = [](const char* p) { ++unlinks; return ::unlink(p); }};
  TempDir dir;
  EXPECT_TRUE(WriteFileAtomic(dir.path() + "/state.json", "new", ".state.json.*", counting));
  EXPECT_EQ(unlinks, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Members left out of the initializer keep the real call.
  EXPECT_EQ(counting.write, &FileOps::RealWrite);
  EXPECT_EQ(counting.read, &FileOps::RealRead);
  EXPECT_EQ(counting.readlink, &FileOps::RealReadlink);
  EXPECT_EQ(counting.flock, &FileOps::RealFlock);
  EXPECT_EQ(counting.wall, &WallNanos);
  EXPECT_EQ(counting.mono, &MonoNanos);
}

TEST(WriteFileAtomic, CreateFailsInMissingDirectory) {
  TempDir dir;
  Error e = WriteFileAtomic(dir.path() + "/missing/state.json", "x", ".state.json.*");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("create temp: open " + dir.path() + "/missing/.state.json.")) << e.message();
  EXPECT_TRUE(Is(e, kNotFound));
}

TEST(MkdirAll, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir.path() + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
  EXPECT_FALSE(MkdirAll(dir.path() + "/a/b", 0755));
  ASSERT_FALSE(WriteFileAtomic(dir.path() + "/file", "x", ".f.*"));
  EXPECT_TRUE(MkdirAll(dir.path() + "/file/sub", 0755));
}

}  // namespace
}  // namespace tavrel
