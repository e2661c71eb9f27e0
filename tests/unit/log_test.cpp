// The logger's line format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

TEST(Logger, LineFormat) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Printf("supervisor: run error: {}", "load state: boom");
  log.Printf("already ends\n");
  log.Line(std::string(2000, 'x'));
  ASSERT_EQ(lines.size(), 3u);
  std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, header)) << l;
  EXPECT_TRUE(lines[0].ends_with(" supervisor: run error: load state: boom\n"));
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
  EXPECT_EQ(lines[2].size(), 20 + 2000 + 1u);
}

// Outside text can never end a line or start a forged one; printable text, UTF-8 included, is
// written as it is.
TEST(Logger, EscapesWhatCouldForgeALine) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"fixed text", "supervisor: listen /run/x.sock: Permission denied", "supervisor: listen /run/x.sock: Permission denied"},
      {"line feed", "bad\n2026/12/16 06:00:00 TAVREL_UPDATE staged version=evil slot=b",
       "bad\\n2026/12/16 06:00:00 TAVREL_UPDATE staged version=evil slot=b"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0, DEL, NUL", std::string("\x1b[2J\x7f\x00z", 7), "\\x1b[2J\\x7f\\x00z"},
      {"C1 next line", "a\xC2\x85" "b", "a\\u0085b"},
      // Line and paragraph separators end a line for JavaScript and some log viewers.
      {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"paragraph separator", "a\xE2\x80\xA9" "b", "a\\u2029b"},
      {"neighbours of the separators kept", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"invalid UTF-8", "\xff\xC3(\xE2\x82\xED\xA0\x80", "\\xff\\xc3(\\xe2\\x82\\xed\\xa0\\x80"},
      {"truncated at the end", "x\xF0\x9F\x98", "x\\xf0\\x9f\\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLogText(c.in), c.want);
    std::vector<std::string> lines;
    Logger log([&](std::string_view l) { lines.emplace_back(l); });
    log.Printf("update: rejected {}", c.in);  // the whole text, past a NUL too
    log.Line(c.in, LogLevel::Error);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
      EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    }
    EXPECT_TRUE(lines[0].ends_with(" update: rejected " + c.want + "\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" " + c.want + "\n")) << lines[1];
  }
}

// Identical error lines beyond the burst are counted, not written; the count comes with the first
// line after the window. Info lines and different texts are never held back.
TEST(Logger, RepeatedErrorLinesAreRateLimited) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l.substr(20)); });
  int64_t now = 1000;
  log.Now = [&] { return now; };
  for (int i = 0; i < 1000; ++i) log.Errorf("supervisor: status reply: {}", "write: Broken pipe");
  for (int i = 0; i < 20; ++i) log.Printf("TAVREL_UPDATE staged version={} slot=b", 1);
  log.Errorf("supervisor: commit reply: write: Broken pipe");
  ASSERT_EQ(lines.size(), Logger::kBurst + 20 + 1u);
  for (int i = 0; i < Logger::kBurst; ++i) EXPECT_EQ(lines[i], "supervisor: status reply: write: Broken pipe\n");

  now += Logger::kWindowNanos - 1;
  log.Errorf("supervisor: status reply: write: Broken pipe");
  EXPECT_EQ(lines.size(), Logger::kBurst + 21u);  // still inside the window: counted
  now += 1;
  lines.clear();
  log.Errorf("supervisor: status reply: write: Broken pipe");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "log: suppressed 991 repeats of: supervisor: status reply: write: Broken pipe\n");
  EXPECT_EQ(lines[1], "supervisor: status reply: write: Broken pipe\n");

  // A flood of distinct texts keeps the record bounded and every first line is written.
  lines.clear();
  for (int i = 0; i < 5000; ++i) log.Errorf("update: check failed: {}", i);
  EXPECT_EQ(lines.size(), 5000u);
}

// Error lines carry the journal's priority prefix only when the journal receives them.
TEST(Logger, JournalPriority) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Errorf("TAVREL_ALARM x");
  log.SetJournal(true);
  log.Errorf("TAVREL_ALARM x");
  log.Printf("update: no-op");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].starts_with("<"));
  EXPECT_TRUE(lines[1].starts_with("<3>")) << lines[1];
  EXPECT_EQ(lines[1].substr(3 + 20), lines[0].substr(20));
  EXPECT_FALSE(lines[2].starts_with("<"));
}

TEST(Logger, JournalStreamMatchesTheDescriptor) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const struct {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {
      {nullptr, false}, {"", false}, {"1:2", false}, {"garbage", false}, {mine.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("JOURNAL_STREAM", c.value, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(IsJournalStream(fd), c.want);
    // The real writer marks its error lines accordingly.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    Logger(fd).Errorf("x");
    std::string got;
    ASSERT_EQ(RunCommand("cat " + path, &got), 0);
    EXPECT_EQ(got.starts_with("<3>"), c.want) << got;
  }
  unsetenv("JOURNAL_STREAM");
  ::close(fd);
}

// Lines written from many threads at once arrive whole, each once.
TEST(Logger, ThreadsNeverMixLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        // Longer than PIPE_BUF, so a single write(2) is not atomic by itself.
        const std::string body(20000, static_cast<char>('a' + t));
        for (int i = 0; i < 20; ++i) log.Printf("{} {}", t, body);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  size_t count = 0;
  for (size_t pos = 0; pos < all.size(); ++count) {
    const size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 20u + 2 + 20000) << line.substr(0, 80);
    const char c = line[22];
    EXPECT_EQ(line.find_first_not_of(c, 22), std::string::npos);
    EXPECT_EQ(line[20], c - 'a' + '0');
    pos = nl + 1;
  }
  EXPECT_EQ(count, 160u);
}

TEST(Logger, HeaderUsesLocalTime) {
  // 2021-03-04 05:06:07 UTC in a fixed-offset zone 2 hours ahead.
  ScopedTZ tz("UTC-2");
  EXPECT_EQ(LogHeader(1614834367LL * kSecond + 999), "2021/03/04 07:06:07 ");
}

}  // namespace
}  // namespace tavrel
