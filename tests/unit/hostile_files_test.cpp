// Every reader of a file the programs trust to be small and well-formed, given what an attacker or
// a careless operator can put at its path: each ends in its own error, at once, without reading an
// endless or huge file into memory or waiting on a FIFO.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/config/config.h"
#include "internal/supervise/slots.h"
#include "internal/update/trust.h"
#include "internal/update/updatestate.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

struct Reader {
  const char* name;
  const char* file;
  std::function<Error(const std::string& path)> read;
  bool follows_links = true;  // false: a link in the file's place is refused at the open
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> r = {
      {"configuration", "agent.yaml",
       [](const std::string& p) { auto c = config::LoadFrom(p); return c ? Error{} : c.error(); }},
      {"slot state", "state.json", [](const std::string& p) { auto s = LoadState(p); return s ? Error{} : s.error(); }},
      {"update-state", "update-state.json",
       [](const std::string& p) { auto s = LoadUpdateState(p); return s ? Error{} : s.error(); }},
      {"trust anchors", "update-keys.pem",
       [](const std::string& p) { auto k = LoadTrustAnchors(p); return k ? Error{} : k.error(); }},
      {"slot version", "slots/a/version",
       [](const std::string& p) {
         const std::string root = p.substr(0, p.size() - std::string("/slots/a/version").size());
         auto v = ReadSlotVersion(root, "a");
         return v ? Error{} : v.error();
       },
       false},
  };
  return r;
}

TEST(HostileFiles, SpecialAndHugeFilesAreRefused) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir.path() + "/slots/a", 0755));
  for (const Reader& r : readers()) {
    for (const BadFile& bad : kBadFiles) {
      SCOPED_TRACE(std::string(r.name) + ": " + bad.name);
      const std::string path = dir.path() + "/" + r.file;
      std::filesystem::remove_all(path);
      ASSERT_TRUE(bad.make(path));
      Error e = r.read(path);
      ASSERT_TRUE(e);
      const std::string m = e.message();
      if (std::string(bad.name) == "directory") {
        EXPECT_NE(m.find("read " + path + ": Is a directory"), std::string::npos) << m;
      } else if (std::string(bad.name) == "/dev/zero" && !r.follows_links) {
        EXPECT_EQ(m, "open " + path + ": Too many levels of symbolic links");
      } else if (std::string(bad.name) == "100 MB file") {
        EXPECT_NE(m.find("read " + path + ": file too large"), std::string::npos) << m;
      } else {
        EXPECT_NE(m.find("read " + path + ": not a regular file"), std::string::npos) << m;
      }
    }
  }
}

// The JSON files: nesting far beyond any valid document, and a byte-order mark, which is not white
// space and so may not precede the value.
TEST(HostileFiles, JsonContentIsRefused) {
  const struct {
    const char* name;
    std::string content;
    const char* error;  // contained in the message
  } cases[] = {
      {"deep nesting", std::string(1'000'000, '['), "nesting too deep"},
      {"deep objects", [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(), "nesting too deep"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark before the value"},
  };
  TempDir dir;
  for (const Reader& r : readers()) {
    if (!std::string(r.file).ends_with(".json")) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.name);
      const std::string path = dir.path() + "/" + r.file;
      writeFile(path, c.content);
      Error e = r.read(path);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), "parse " + path + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace tavrel
