// The update-state file: accepted and written forms, load failures, and the atomic save.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/update/updatestate.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

// A failed read becomes its message in angle brackets, so the comparison with the expected JSON
// fails and shows the reason instead of dereferencing an empty result.
std::string readAll(const std::string& path) {
  auto b = ReadFile(path);
  return b ? *b : "<" + b.error().message() + ">";
}

TEST(UpdateState, FreshDeviceThenFirstSave) {
  TempDir dir;
  const std::string path = dir.path() + "/update-state.json";
  // Nothing has been written yet: a missing file must load as the default state, not as an error.
  auto s = LoadUpdateState(path);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s, UpdateState{});

  ASSERT_FALSE(SaveUpdateState(path, UpdateState{}));
  // Zero and empty members are written out too, so even a default state yields all three keys.
  EXPECT_EQ(readAll(path), R"({"last_seq":0,"last_version":"","min_agent_version_seen":""})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so the
  // mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(UpdateState, SaveWritesCompactFixedOrderAndRoundTrips) {
  TempDir dir;
  const std::string path = dir.path() + "/update-state.json";
  // The seed differs from the saved form in key order, whitespace and letter case, and has an
  // unknown member. Loading must see through all of this, and the save below must drop it.
  writeFile(path,
            "{\n  \"min_agent_version_seen\": \"1.2\",\n  \"extra\": [1, 2],\n"
            "  \"Last_Version\": \"1.4.0\",\n  \"last_seq\": 17\n}\n");
  ::chmod(path.c_str(), 0644);
  auto s = LoadUpdateState(path);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s, (UpdateState{17, "1.4.0", "1.2"}));
  ASSERT_FALSE(SaveUpdateState(path, *s));
  EXPECT_EQ(readAll(path), R"({"last_seq":17,"last_version":"1.4.0","min_agent_version_seen":"1.2"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file was set to 0644 before the load, so this shows that replacing an existing file does
  // not carry its wider mode over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808 does not fit
  // the signed type, and the minus sign would only be applied after that.
  const UpdateState odd{-9223372036854775807 - 1, "", "2.0<&>\"x\""};
  ASSERT_FALSE(SaveUpdateState(path, odd));
  EXPECT_EQ(readAll(path),
            R"({"last_seq":-9223372036854775808,"last_version":"",)"
            R"("min_agent_version_seen":"2.0\u003c\u0026\u003e\"x\""})");
  auto back = LoadUpdateState(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, odd);
}

// One input for the load loop. A row without a wanted state must set the error text, because the
// loop appends that pointer to a std::string, which is undefined for null.
struct DecodeCase {
  const char* name;
  const char* content;
  std::optional<UpdateState> want;  // nullopt: a "parse PATH: " error
  const char* error = nullptr;      // the decoder's message after "parse PATH: "
};

TEST(UpdateState, LoadTable) {
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", UpdateState{}},
      {"literal null", " null\n", UpdateState{}},
      {"null members", R"({"last_seq":null,"last_version":null})", UpdateState{}},
      {"later duplicate wins", R"({"last_seq":1,"LAST_SEQ":2,"last_seq":3})", UpdateState{3, "", ""}},
      {"exact key beats folded key", R"({"last_version":"a","Last_Version":"b"})", UpdateState{0, "b", ""}},
      {"empty file", "", std::nullopt,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"cut inside the object", R"({"last_seq":4,)", std::nullopt,
       "parse error at line 1, column 15: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"seq as a string", R"({"last_seq":"4"})", std::nullopt, "field last_seq: want an integer, got string"},
      {"seq with a fraction", R"({"last_seq":4.0})", std::nullopt, "field last_seq: 4.0 is not a 64-bit integer"},
      {"seq with an exponent", R"({"last_seq":4e2})", std::nullopt, "field last_seq: 4e2 is not a 64-bit integer"},
      {"seq out of range", R"({"last_seq":9223372036854775808})", std::nullopt,
       "field last_seq: 9223372036854775808 is not a 64-bit integer"},
      {"version as a number", R"({"last_version":1.2})", std::nullopt, "field last_version: want a string, got number"},
      {"array at the top", "[]", std::nullopt, "want a JSON object, got array"},
      {"data after the object", R"({"last_seq":1} {})", std::nullopt,
       "parse error at line 1, column 16: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"open release", R"({"last_seq":7,"open_release":{"seq":7,"version":"2.0","sha256":"AB01"}})",
       UpdateState{7, "", "", OpenRelease{7, "2.0", "AB01"}}},
      {"open release, keys in other case, unknown ones dropped",
       R"({"Open_Release":{"SEQ":3,"Version":"1.0","x":[]},"last_seq":3})", UpdateState{3, "", "", OpenRelease{3, "1.0", ""}}},
      {"open release null", R"({"last_seq":7,"open_release":null})", UpdateState{7, "", ""}},
      {"open release empty object", R"({"open_release":{}})", UpdateState{0, "", "", OpenRelease{}}},
      {"open release as a string", R"({"open_release":"7"})", std::nullopt,
       "field open_release: want an object, got string"},
      {"open release seq as a string", R"({"open_release":{"seq":"7"}})", std::nullopt,
       "field open_release: field seq: want an integer, got string"},
      {"open release seq with a fraction", R"({"open_release":{"seq":7.5}})", std::nullopt,
       "field open_release: field seq: 7.5 is not a 64-bit integer"},
      {"open release digest as a number", R"({"open_release":{"sha256":12}})", std::nullopt,
       "field open_release: field sha256: want a string, got number"},
      {"seen manifest", R"({"last_seq":7,"seen_manifest":{"seq":9,"issued":"2026-01-01T00:00:00Z"}})",
       UpdateState{7, "", "", std::nullopt, SeenManifest{9, "2026-01-01T00:00:00Z"}}},
      {"seen manifest null", R"({"seen_manifest":null})", UpdateState{}},
      {"seen manifest as an array", R"({"seen_manifest":[9]})", std::nullopt,
       "field seen_manifest: want an object, got array"},
      {"seen manifest issued as a number", R"({"seen_manifest":{"seq":9,"issued":1}})", std::nullopt,
       "field seen_manifest: field issued: want a string, got number"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/update-state.json";
  // Leftover temporaries of an interrupted save sit beside the file.
  writeFile(dir.path() + "/.update-state.json.12345", "garbage");
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeFile(path, tc.content);
    auto got = LoadUpdateState(path);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "parse " + path + ": " + tc.error);
    }
  }
}

// The open release and the newest manifest seen are written only when set, after the three keys
// that older readers know.
TEST(UpdateState, OpenReleaseIsWrittenOnlyWhenSet) {
  struct Case {
    const char* name;
    UpdateState s;
    const char* want;
  } cases[] = {
      {"none open", UpdateState{7, "2.0", "1.0"}, R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":"1.0"})"},
      {"open", UpdateState{7, "2.0", "1.0", OpenRelease{7, "2.0", "ab<>"}},
       R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":"1.0",)"
       R"("open_release":{"seq":7,"version":"2.0","sha256":"ab\u003c\u003e"}})"},
      {"seen, after the older keys", UpdateState{7, "2.0", "1.0", std::nullopt, SeenManifest{8, "2026-01-01T00:00:00Z"}},
       R"({"last_seq":7,"last_version":"2.0","min_agent_version_seen":"1.0",)"
       R"("seen_manifest":{"seq":8,"issued":"2026-01-01T00:00:00Z"}})"},
      {"open and seen", UpdateState{8, "2.0", "", OpenRelease{8, "2.0", "ab"}, SeenManifest{8, "2026-01-01T00:00:00Z"}},
       R"({"last_seq":8,"last_version":"2.0","min_agent_version_seen":"",)"
       R"("open_release":{"seq":8,"version":"2.0","sha256":"ab"},)"
       R"("seen_manifest":{"seq":8,"issued":"2026-01-01T00:00:00Z"}})"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/update-state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(SaveUpdateState(path, c.s));
    EXPECT_EQ(readAll(path), c.want);
    auto back = LoadUpdateState(path);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.s);
  }
}

TEST(UpdateState, ReadFailureIsReturnedUnchanged) {
  TempDir dir;
  // The path names a directory, so the read itself fails, whatever the user's permissions. Unlike
  // a missing file this must not pass for a fresh device, and the message must not gain the
  // "parse" prefix used for bad content.
  auto got = LoadUpdateState(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + dir.path() + ": Is a directory");
}

TEST(UpdateState, SaveIntoMissingDirectoryCreatesNothing) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  Error e = SaveUpdateState(missing + "/update-state.json", UpdateState{5, "1.0", ""});
  ASSERT_TRUE(e);
  // The digits in the temporary name are not fixed, so a pattern is needed. The message shows that
  // the save stops at opening the temporary file, and the check below that it did not create the
  // parent directory.
  EXPECT_TRUE(std::regex_match(e.message(),
                               std::regex("create temp: open " + missing +
                                          R"(/\.update-state\.json\.[0-9]+: No such file or directory)")))
      << e.message();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Records the temporary name the save renames from, then renames for real.
std::string g_renamedFrom;
// The name is stored before the real call, so nothing runs between rename and the caller that
// could disturb errno.
int recordingRename(const char* from, const char* to) {
  g_renamedFrom = from;
  return ::rename(from, to);
}

TEST(UpdateState, TemporaryNameSitsBesideTheTarget) {
  TempDir dir;
  const std::string path = dir.path() + "/update-state.json";
  // Only the rename is replaced; the other operations stay real, so the save still works on the
  // disk.
  FileOps ops = FileOps::Real();
  ops.rename = recordingRename;
  ASSERT_FALSE(SaveUpdateState(path, UpdateState{1, "1.0", ""}, ops));
  // The temporary must be in the target's own directory because rename cannot cross filesystems.
  EXPECT_TRUE(std::regex_match(g_renamedFrom, std::regex(dir.path() + R"(/\.update-state\.json\.[0-9]+)")))
      << g_renamedFrom;
  // A real rename leaves no file under the old name; a leftover here would mean that the data was
  // copied or the temporary not cleaned up.
  EXPECT_FALSE(std::filesystem::exists(g_renamedFrom));
  auto s = LoadUpdateState(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (UpdateState{1, "1.0", ""}));
}

}  // namespace
}  // namespace tavrel
