// state.json: decoding rules, exact written bytes, atomic save, and the `current` link swap.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervise/slots.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

TEST(State, DecodeCases) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* doc;
    bool ok;
    State want;
  } cases[] = {
      {"{}", true, {"", 0, std::nullopt, ""}},
      {"null", true, {"", 0, std::nullopt, ""}},
      {R"({"active_slot":"b","boot_count":2,"bad_versions":["1.0",""],"staged_version":"2.0"})", true,
       {"b", 2, List{{"1.0", ""}}, "2.0"}},
      {R"({"Active_Slot":"b","BOOT_COUNT":1,"extra":{"x":[1]}})", true, {"b", 1, std::nullopt, ""}},
      {R"({"bad_versions":[]})", true, {"", 0, List{std::vector<std::string>{}}, ""}},
      {R"({"bad_versions":null,"staged_version":null})", true, {"", 0, std::nullopt, ""}},
      {R"({"boot_count":1.0})", false, {}},
      {R"({"boot_count":"1"})", false, {}},
      {R"({"active_slot":1})", false, {}},
      {R"({"bad_versions":"1.0"})", false, {}},
      {R"({"bad_versions":[1]})", false, {}},
      {R"({"unproven_slots":["b"]})", true, {"", 0, std::nullopt, "", {"b"}}},
      {R"({"unproven_slots":null})", true, {}},
      {R"({"unproven_slots":"b"})", false, {}},
      {"[]", false, {}},
      {"\"a\"", false, {}},
      {"", false, {}},
      {"{} x", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = DecodeState(c.doc);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A crash loop of an older build could leave bad_versions with millions of entries; a load keeps
// the newest that a revert would keep, so its memory follows the file's size, not the count.
TEST(State, DecodeKeepsTheNewestBadVersions) {
  std::string doc = R"({"active_slot":"a","bad_versions":[)";
  std::vector<std::string> want;
  for (size_t i = 0; i < 1000; ++i) {
    doc += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    if (i >= 1000 - kBadVersionsKept) want.push_back("v" + std::to_string(i));
  }
  auto got = DecodeState(doc + R"(],"staged_version":"2.0"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->BadVersions, want);
  EXPECT_EQ(got->StagedVersion, "2.0");
  // An entry of the wrong type is an error wherever it is, also among those dropped.
  std::string early = R"({"bad_versions":[1)";
  for (size_t i = 0; i < 2 * kBadVersionsKept; ++i) early += ",\"v\"";
  EXPECT_FALSE(DecodeState(early + "]}"));
}

TEST(State, EncodeExactBytes) {
  EXPECT_EQ(EncodeState({"a", 2, std::nullopt, ""}),
            R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":""})");
  EXPECT_EQ(EncodeState({"b", 0, std::vector<std::string>{}, "<1>"}),
            R"({"active_slot":"b","boot_count":0,"bad_versions":[],"staged_version":"\u003c1\u003e"})");
  EXPECT_EQ(EncodeState({"", -1, std::vector<std::string>{"", "1.0"}, ""}),
            R"({"active_slot":"","boot_count":-1,"bad_versions":["","1.0"],"staged_version":""})");
}

TEST(State, ProvenStandingPerSlot) {
  State s{"a", 0, std::nullopt, ""};
  EXPECT_TRUE(s.Proven("a"));
  EXPECT_TRUE(s.Proven("b"));
  s.SetProven("b", false);
  s.SetProven("b", false);  // once only
  EXPECT_EQ(EncodeState(s),
            R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":"","unproven_slots":["b"]})");
  EXPECT_FALSE(s.Proven("b"));
  EXPECT_TRUE(s.Proven("a"));
  s.SetProven("b", true);
  EXPECT_TRUE(s.Proven("b"));
  EXPECT_EQ(EncodeState(s), R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
}

TEST(State, OtherSlot) {
  for (auto [active, other] : {std::pair{"a", "b"}, {"b", "a"}, {"", "a"}, {"A", "a"}, {"c", "a"}, {"a ", "a"}}) {
    State s;
    s.ActiveSlot = active;
    EXPECT_EQ(s.OtherSlot(), other) << active;
  }
}

TEST(State, LoadAndSaveRoundTrip) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  auto missing = LoadState(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(Is(missing.error(), kNotFound));

  ASSERT_FALSE(WriteFileAtomic(path, "", ".x.*"));
  auto empty = LoadState(path);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("parse " + path + ": ")) << empty.error().message();

  ASSERT_FALSE(WriteFileAtomic(path, R"({"active_slot":"a","bad_versions":[]})", ".x.*"));
  auto s = LoadState(path);
  ASSERT_TRUE(s);
  s->BootCount = 1;
  ASSERT_FALSE(SaveState(path, *s));
  EXPECT_EQ(ReadFile(path).value(), R"({"active_slot":"a","boot_count":1,"bad_versions":[],"staged_version":""})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".state.json.")) << e.path();
}

std::string readLink(const std::string& p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).string();
}

TEST(SwapCurrent, CreatesReplacesAndClearsStaleTemp) {
  TempDir root;
  const std::string current = root.path() + "/current";
  ASSERT_FALSE(SwapCurrent(root.path(), "b"));  // missing: created
  EXPECT_EQ(readLink(current), "slots/b");
  ASSERT_EQ(::symlink("garbage", (current + ".tmp").c_str()), 0);  // left by an interrupted swap
  ASSERT_FALSE(SwapCurrent(root.path(), "a"));
  EXPECT_EQ(readLink(current), "slots/a");
  ASSERT_FALSE(SwapCurrent(root.path(), "a"));  // same target again
  EXPECT_EQ(readLink(current), "slots/a");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(current + ".tmp")));
}

TEST(SwapCurrent, RealDirectoryIsNotReplaced) {
  TempDir root;
  const std::string current = root.path() + "/current";
  ASSERT_EQ(::mkdir(current.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((current + "/x").c_str(), 0755), 0);
  Error e = SwapCurrent(root.path(), "b");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("rename: rename " + current + ".tmp " + current + ": ")) << e.message();
  EXPECT_TRUE(std::filesystem::is_directory(current));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(current + ".tmp")));
}

TEST(SlotStateLock, ExcludesASecondHolder) {
  TempDir root;
  auto first = SlotStateLock::Acquire(root.path());
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    auto second = SlotStateLock::Acquire(root.path());  // a separate open file: flock excludes it
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_held.load());
  { auto release = std::move(*first); }
  t.join();
  EXPECT_TRUE(second_held.load());
  auto bad = SlotStateLock::Acquire(root.path() + "/missing");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("lock slot state: open ")) << bad.error().message();
}

TEST(SlotStateLock, RefusesASymbolicLink) {
  TempDir root;
  const std::string target = root.path() + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (root.path() + "/state.json.lock").c_str()), 0);
  auto lock = SlotStateLock::Acquire(root.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "lock slot state: open " + root.path() + "/state.json.lock: Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was followed";
}

TEST(ReadCurrent, LinkContentOrError) {
  TempDir root;
  auto missing = ReadCurrent(root.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "readlink " + root.path() + "/current: No such file or directory");
  ASSERT_FALSE(SwapCurrent(root.path(), "b"));
  EXPECT_EQ(ReadCurrent(root.path()).value_or("?"), "slots/b");
}

// What interrupted saves, swaps, stagings and inits leave is removed; everything else stays.
TEST(RemoveTemporaries, RemovesOnlyLeftovers) {
  TempDir root;
  const std::string r = root.path();
  ASSERT_FALSE(MkdirAll(r + "/slots/a", 0755));
  ASSERT_FALSE(MkdirAll(r + "/slots/b", 0755));
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".state.json.123", true},          {".state.json.4294967295", true}, {"current.tmp", true},
      {"slots/a/tavrel-agent.tmp", true}, {"slots/b/tavrel-agent.tmp", true},
      {"state.json", false},              {"state.json.lock", false},       {".state.json.", false},
      {".state.json.12x", false},         {".update-state.json.5", false},  {"slots/a/tavrel-agent", false},
      {"slots/a/.state.json.7", false},
      // A cut install leaves version.tmp; earlier releases of tavrelctl init left version.<digits>.tmp.
      {"slots/a/version.tmp", true},      {"slots/b/version.4242.tmp", true},
      {"slots/a/version", false},         {"slots/a/version..tmp", false},  {"slots/b/version.42x.tmp", false},
      {"slots/b/version.42", false},
  };
  ASSERT_FALSE(SwapCurrent(r, "a"));
  for (const auto& c : cases) ASSERT_FALSE(WriteFileAtomic(r + "/" + c.name, "x", ".w.*")) << c.name;
  EXPECT_EQ(RemoveTemporaries(r), 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(r + "/" + c.name), !c.removed);
  }
  EXPECT_EQ(readLink(r + "/current"), "slots/a");
  EXPECT_EQ(RemoveTemporaries(r), 0);
}

// One rule for every reader of a slot's version file (the commit log line, the update check, the
// status): exactly what an install writes, or nothing.
TEST(ReadSlotVersion, Cases) {
  const std::string longest(kSlotVersionMaxBytes, '1');
  enum Kind { File, Link, Fifo };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Kind kind;                           // Link: the name is a link to a file holding `content`
    std::string want;                    // when want_error is empty
    std::string want_error;              // PATH stands for the version file's path
  } cases[] = {
      {"no version file: a slot laid out by hand", std::nullopt, File, "", ""},
      {"as an install writes it", "2.0\n", File, "2.0", ""},
      {"without a line feed", "2.0", File, "2.0", ""},
      {"empty", "", File, "", ""},
      {"only a line feed", "\n", File, "", ""},
      {"the longest version", longest + "\n", File, longest, ""},
      {"the longest version without a line feed", longest, File, longest, ""},
      {"one byte longer", longest + "1", File, "", "read PATH: not a version: longer than 128 bytes"},
      {"larger than a version and its line feed", longest + "12", File, "", "read PATH: file too large (more than 129 bytes)"},
      {"larger than 4 KiB", std::string(4097, '1'), File, "", "read PATH: file too large (more than 129 bytes)"},
      {"two line feeds", "2.0\n\n", File, "", "read PATH: not a version: holds a control character"},
      {"two lines", "2.0\n3.0\n", File, "", "read PATH: not a version: holds a control character"},
      {"a carriage return", "2.0\r\n", File, "", "read PATH: not a version: holds a control character"},
      {"blank", " \n", File, "", "read PATH: not a version: surrounded by white space"},
      {"a leading space", " 2.0\n", File, "", "read PATH: not a version: surrounded by white space"},
      {"a link is not followed", "2.0\n", Link, "", "open PATH: Too many levels of symbolic links"},
      {"a FIFO neither holds the reader nor is read", std::nullopt, Fifo, "", "read PATH: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(MkdirAll(dir.path() + "/slots/b", 0755));
    const std::string path = dir.path() + "/slots/b/version";
    if (c.content) {
      const std::string file = c.kind == Link ? dir.path() + "/elsewhere" : path;
      ASSERT_FALSE(WriteFileAtomic(file, *c.content, ".v.*"));
      if (c.kind == Link) std::filesystem::create_symlink(file, path);
    }
    if (c.kind == Fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    auto got = ReadSlotVersion(dir.path(), "b");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(SlotVersionShown(dir.path(), "b"), c.want.empty() ? "unknown" : c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      std::string want = c.want_error;
      want.replace(want.find("PATH"), 4, path);
      EXPECT_EQ(got.error().message(), want);
      EXPECT_EQ(SlotVersionShown(dir.path(), "b"), "unknown");
    }
  }
}

}  // namespace
}  // namespace tavrel
