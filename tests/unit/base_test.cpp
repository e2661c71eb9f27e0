// Error chains, contexts, the logger's line format, paths and the atomic file write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

// Exercises error wrapping, cancellation contexts, log lines, path and string helpers, and file
// writing, each test on objects or a temporary directory of its own. An Error converts to true
// when it holds a failure, so ASSERT_FALSE around WriteFileAtomic or MkdirAll demands success,
// while a ReadFile result is true when it holds content. The atomic write tests also list the
// directory afterwards, since a leftover temporary file would not show in the target's content.
TEST(Error, WrapKeepsCauseAndIdentity) {
  Error base = Error::Errno(ENOENT, "open /x/state.json");
  Error wrapped = Wrapf(Error::Wrap(base, "parse"), "load state");
  EXPECT_EQ(wrapped.message(), "load state: parse: open /x/state.json: No such file or directory");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, kCancelled));
  EXPECT_EQ(wrapped.errnum(), ENOENT);
  EXPECT_TRUE(Is(Error::Wrap(kCancelled, "run"), kCancelled));
  // A look-alike message is not the sentinel.
  EXPECT_FALSE(Is(Error::New(kCancelled.message()), kCancelled));
  EXPECT_TRUE(Error::Wrap(Error(), "nothing").ok());
  // WithCause leaves the cause's text out of the message, yet Is still finds the cause.
  Error kept = Error::WithCause("download artifact: status 404", kEndOfInput);
  EXPECT_EQ(kept.message(), "download artifact: status 404");
  EXPECT_TRUE(Is(kept, kEndOfInput));
}

TEST(Context, CancelReachesChildrenFdAndCallbacks) {
  Context root;
  Context child = root.Child();
  // Atomic because the callback can run on the cancelling thread while this one reads the count.
  std::atomic<int> calls{0};
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().ok());
  EXPECT_FALSE(child.WaitFor(std::chrono::milliseconds(1)));
  // Taken before the cancel, so the zero-timeout poll below proves that a descriptor already
  // handed out becomes readable.
  int fd = child.Fd();
  ASSERT_GE(fd, 0);
  std::thread t([&] { root.Cancel(); });
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(10)));
  // After the join root.Cancel() has returned, so the count below is not read halfway through the
  // cancel.
  t.join();
  EXPECT_TRUE(Is(child.Err(), kCancelled));
  EXPECT_EQ(calls.load(), 1);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  root.Cancel();  // idempotent
  EXPECT_EQ(calls.load(), 1);
  // Registering after cancellation runs at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancellingAChildLeavesTheParent) {
  Context root;
  Context child = root.Child();
  std::atomic<int> calls{0};
  {
    // The registration lasts only as long as reg, so root.Cancel() below finds no callback and the
    // count stays 0.
    auto reg = root.OnCancel([&] { calls++; });
  }  // unregistered
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
  root.Cancel();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Logger, LineFormat) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Printf("supervisor: run error: %s", "load state: boom");
  log.Printf("already ends\n");
  log.Line(std::string(2000, 'x'));
  ASSERT_EQ(lines.size(), 3u);
  std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, header)) << l;
  EXPECT_TRUE(lines[0].ends_with(" supervisor: run error: load state: boom\n"));
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
  // The header takes 20 characters (10 for the date, 8 for the time, 2 spaces), then come the
  // untruncated text and one newline.
  EXPECT_EQ(lines[2].size(), 20 + 2000 + 1u);
}

TEST(Logger, HeaderUsesLocalTime) {
  // 2021-03-04 05:06:07 UTC in a fixed-offset zone 2 hours ahead.
  ScopedTZ tz("UTC-2");
  // POSIX TZ offsets count hours west of UTC, so "UTC-2" moves 05:06:07 to 07:06:07. The added 999
  // is a fraction of a second and must not show.
  EXPECT_EQ(LogHeader(1614834367LL * kSecond + 999), "2021/03/04 07:06:07 ");
}

// Joining also cleans the result: "rel" and "./x/../y" give "rel/y". A leading slash in the second
// part does not replace the first, ".." cannot climb above the root, and two empty parts give ".".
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

// Sorted because directory_iterator promises no order. Dot files are listed too, so a leftover
// ".state.json.*" would appear.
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
  // The umask may have removed bits from the mode given to open, so chmod makes sure the old file
  // really starts at 0644.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(target, "{}", ".state.json.*"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"state.json"});
}

// Each failing step: its message prefix, the old content kept, and no temporary file left.
TEST(WriteFileAtomic, FailuresKeepOldFileAndRemoveTemp) {
  // Static storage lets the lambdas below use this without capturing it.
  static int fail_errno = EIO;
  FileOps base = FileOps::Real();
  // Each case swaps one operation for a failing one and keeps the rest real, so the earlier steps
  // truly run. The fake close still closes the descriptor before it reports failure, so none
  // leaks.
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
    // Written with the default operations, so there is old content to lose when the second write
    // fails.
    ASSERT_FALSE(WriteFileAtomic(target, "old", ".state.json.*"));
    Error e = WriteFileAtomic(target, "new", ".state.json.*", c.ops);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.message();
    // The errno of the failed step must survive the cleanup that removes the temporary file.
    EXPECT_EQ(e.errnum(), EIO);
    EXPECT_EQ(ReadFile(target).value(), "old");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomic, CreateFailsInMissingDirectory) {
  TempDir dir;
  Error e = WriteFileAtomic(dir.path() + "/missing/state.json", "x", ".state.json.*");
  ASSERT_TRUE(e);
  // The temporary file is created beside the target, so a missing directory already fails at the
  // open. The check stops where the pattern's "*" begins, because the rest of the name is filled
  // in by the call.
  EXPECT_TRUE(e.message().starts_with("create temp: open " + dir.path() + "/missing/.state.json.")) << e.message();
  EXPECT_TRUE(Is(e, kNotFound));
}

TEST(MkdirAll, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir.path() + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
  EXPECT_FALSE(MkdirAll(dir.path() + "/a/b", 0755));
  ASSERT_FALSE(WriteFileAtomic(dir.path() + "/file", "x", ".f.*"));
  // An existing directory counts as success, but a regular file in the middle of the path must
  // give an error.
  EXPECT_TRUE(MkdirAll(dir.path() + "/file/sub", 0755));
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  // White space beyond ASCII is trimmed as whole UTF-8 sequences, such as C2 A0 or E3 80 80, while
  // inner spaces stay. Some literals are split because a hex escape would otherwise swallow the
  // "de" of "dev" as further digits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  dev-1 \n", "dev-1"},
      {"\t\r\n\v\f", ""},
      {"", ""},
      {"dev 1", "dev 1"},
      {"\xC2\xA0" "dev\xE3\x80\x80", "dev"},
      {"\xE2\x80\xA8\xE2\x80\x80x\xC2\x85", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrel
