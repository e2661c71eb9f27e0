#include "internal/device/init.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/fault_ops.h"
#include "tests/unit/testutil.h"

namespace tavrel::device {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kFreshState = R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})";
constexpr const char* kBuild = "#!/bin/sh\necho first build\n";

void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

std::optional<std::string> get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string linkOf(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec)) ? fs::read_symlink(path).string() : "";
}

// Every name under `root` that a write left behind (*.tmp, .state.json.*).
std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.starts_with(".state.json.")) out.push_back(it->path().string());
  }
  return out;
}

// A layout made from nothing or from what an interrupted run or an operator left.
TEST(Init, LaysOutWhatIsMissingAndKeepsWhatIsThere) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> before;  // runs with the root not yet created
    std::string slot_a, slot_b;                           // the executables afterwards
    std::string active;                                   // current's slot and state.json's
    std::vector<std::string> said;                        // lines of the output
  };
  const std::string operator_build = "#!/bin/sh\necho operator build\n";
  const std::vector<Case> cases = {
      {"no root yet", [](const std::string&) {}, kBuild, kBuild, "a",
       {"/slots/a/tavrel-agent: installed from ", "/slots/b/tavrel-agent: installed from ",
        "/current -> slots/a: created", "/state.json: written, active slot a"}},
      {"empty root", [](const std::string& r) { fs::create_directories(r); }, kBuild, kBuild, "a", {}},
      {"slot a holds a build", [&](const std::string& r) { put(r + "/slots/a/tavrel-agent", operator_build, 0755); },
       operator_build, kBuild, "a", {"/slots/a/tavrel-agent: kept", "/slots/b/tavrel-agent: installed from "}},
      {"current names slot b",
       [](const std::string& r) {
         fs::create_directories(r);
         fs::create_directory_symlink("slots/b", r + "/current");
       },
       kBuild, kBuild, "b", {"/current -> slots/b: kept", "/state.json: written, active slot b"}},
      {"current names a missing slot a",
       [](const std::string& r) {
         fs::create_directories(r);
         fs::create_directory_symlink("slots/a", r + "/current");
       },
       kBuild, kBuild, "a", {"/current -> slots/a: kept"}},
      {"a temporary left in a slot",
       [](const std::string& r) { put(r + "/slots/a/tavrel-agent.tmp", "half a build", 0600); }, kBuild, kBuild,
       "a", {}},
      {"a current.tmp left by a swap",
       [](const std::string& r) {
         fs::create_directories(r);
         fs::create_directory_symlink("slots/b", r + "/current.tmp");
       },
       kBuild, kBuild, "a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
    put(agent, kBuild, 0700);
    c.before(root);

    auto out = Init({root, agent, ""});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    for (const std::string& line : c.said) EXPECT_THAT(*out, HasSubstr(root + line)) << *out;

    EXPECT_EQ(get(root + "/slots/a/tavrel-agent"), c.slot_a);
    EXPECT_EQ(get(root + "/slots/b/tavrel-agent"), c.slot_b);
    EXPECT_EQ(modeOf(root + "/slots/b/tavrel-agent"), 0755u);
    if (c.slot_a == kBuild) {
      EXPECT_EQ(modeOf(root + "/slots/a/tavrel-agent"), 0755u);
    }
    for (const char* dir : {"", "/slots", "/slots/a", "/slots/b"}) {
      SCOPED_TRACE(dir);
      EXPECT_EQ(modeOf(root + dir), 0755u);
    }
    EXPECT_EQ(linkOf(root + "/current"), "slots/" + c.active);
    std::string want = kFreshState;
    want.replace(want.find("\"a\""), 3, "\"" + c.active + "\"");
    EXPECT_EQ(get(root + "/state.json"), want);
    EXPECT_EQ(modeOf(root + "/state.json"), 0600u);
    EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
  }
}

// A version given is recorded beside each build that init installs, never beside one it keeps, and
// a version that staging could not record either is refused before anything is written.
TEST(Init, RecordsTheVersionBesideTheBuildsItInstalls) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void(const std::string& root)> before;
    std::optional<std::string> version_a, version_b;  // the version files afterwards
  };
  const std::vector<Case> cases = {
      {"fresh root", "1.0", [](const std::string&) {}, "1.0\n", "1.0\n"},
      {"no version given", "", [](const std::string&) {}, std::nullopt, std::nullopt},
      {"slot a holds a build of its own",
       "1.0",
       [](const std::string& r) {
         put(r + "/slots/a/tavrel-agent", "#!/bin/sh\necho operator build\n", 0755);
         put(r + "/slots/a/version", "0.7\n");
       },
       "0.7\n", "1.0\n"},
      {"a version file left without its build", "2.0-rc1+b7",
       [](const std::string& r) { put(r + "/slots/b/version", "0.1\n"); }, "2.0-rc1+b7\n", "2.0-rc1+b7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
    put(agent, kBuild, 0755);
    c.before(root);
    auto out = Init({root, agent, c.version});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(get(root + "/slots/a/version"), c.version_a);
    EXPECT_EQ(get(root + "/slots/b/version"), c.version_b);
    if (!c.version.empty()) {
      EXPECT_THAT(*out, HasSubstr(root + "/slots/b/version: " + c.version + "\n"));
      EXPECT_EQ(modeOf(root + "/slots/b/version"), 0644u);
    }
    EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
  }

  for (const std::string bad : {"v1.0", "1.0/../../etc", "1..0", "1.0\nx"}) {
    SCOPED_TRACE(bad);
    TempDir tmp;
    const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
    put(agent, kBuild, 0755);
    auto out = Init({root, agent, bad});
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().message(), HasSubstr("version \""));
    EXPECT_FALSE(fs::exists(root));
  }
}

// Nothing of the layout is written when the build or the root is unusable, and the root is not
// created for a build that cannot be read.
TEST(Init, RefusesBeforeWritingTheLayout) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root, const std::string& agent)> before;
    std::string error;  // with ROOT and AGENT standing for the paths
  };
  const std::vector<Case> cases = {
      {"no build", [](const std::string&, const std::string& a) { fs::remove(a); },
       "agent AGENT: No such file or directory"},
      {"build is a directory",
       [](const std::string&, const std::string& a) {
         fs::remove(a);
         fs::create_directory(a);
       },
       "agent AGENT: not a regular file"},
      {"build is empty", [](const std::string&, const std::string& a) { put(a, "", 0755); },
       "agent AGENT: empty file"},
      {"current is a directory", [](const std::string& r, const std::string&) { fs::create_directories(r + "/current"); },
       "ROOT/current: not a symbolic link"},
      {"current points elsewhere",
       [](const std::string& r, const std::string&) {
         fs::create_directories(r);
         fs::create_directory_symlink("/etc", r + "/current");
       },
       "ROOT/current: points at /etc, not slots/a or slots/b"},
      {"current names a slot by absolute path",
       [](const std::string& r, const std::string&) {
         fs::create_directories(r);
         fs::create_directory_symlink(r + "/slots/a", r + "/current");
       },
       "ROOT/current: points at ROOT/slots/a, not slots/a or slots/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
    put(agent, kBuild, 0755);
    c.before(root, agent);
    const bool had_root = fs::exists(root);

    auto out = Init({root, agent, ""});
    ASSERT_FALSE(out.has_value()) << *out;
    std::string want = c.error;
    for (auto [from, to] : {std::pair<std::string, std::string>{"ROOT", root}, {"AGENT", agent}}) {
      for (size_t p; (p = want.find(from)) != std::string::npos;) want.replace(p, from.size(), to);
    }
    EXPECT_EQ(out.error().message(), want);
    EXPECT_EQ(fs::exists(root), had_root);
    EXPECT_FALSE(fs::exists(root + "/state.json"));
    EXPECT_FALSE(fs::exists(root + "/slots"));
  }
}

// Once state.json exists, every later run leaves the root exactly as it is, whatever the record
// says and even without a build to copy.
TEST(Init, NeverTouchesALaidOutRoot) {
  TempDir tmp;
  const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
  put(agent, kBuild, 0755);
  ASSERT_TRUE(Init({root, agent, ""}).has_value());

  // The device lives on: an update into slot b, a boot counted.
  const std::string updated = R"({"active_slot":"b","boot_count":1,"bad_versions":["0.9"],"staged_version":"2.0"})";
  put(root + "/slots/b/tavrel-agent", "#!/bin/sh\necho 2.0\n", 0755);
  put(root + "/state.json", updated, 0600);
  fs::remove(root + "/current");
  fs::create_directory_symlink("slots/b", root + "/current");
  struct stat before {};
  ASSERT_EQ(::stat((root + "/slots/a/tavrel-agent").c_str(), &before), 0);

  for (const std::string& build : {agent, tmp.path() + "/missing"}) {
    SCOPED_TRACE(build);
    put(agent, "#!/bin/sh\necho another build\n", 0755);
    auto out = Init({root, build, ""});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, root + ": already laid out (state.json exists); nothing changed\n");
    EXPECT_EQ(get(root + "/state.json"), updated);
    EXPECT_EQ(linkOf(root + "/current"), "slots/b");
    EXPECT_EQ(get(root + "/slots/a/tavrel-agent"), kBuild);
    EXPECT_EQ(get(root + "/slots/b/tavrel-agent"), "#!/bin/sh\necho 2.0\n");
    struct stat after {};
    ASSERT_EQ(::stat((root + "/slots/a/tavrel-agent").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// A run stopped part-way (here by a slot directory that cannot be made) writes no state.json, so
// the next run finishes the job and keeps what the first one installed.
TEST(Init, AFailedRunCanBeRepeated) {
  TempDir tmp;
  const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
  put(agent, kBuild, 0755);
  put(root + "/slots/b", "a file where slot b belongs");

  auto out = Init({root, agent, ""});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "mkdir " + root + "/slots/b: Not a directory");
  EXPECT_FALSE(fs::exists(root + "/state.json"));
  EXPECT_FALSE(fs::exists(root + "/current"));
  EXPECT_EQ(get(root + "/slots/a/tavrel-agent"), kBuild);

  fs::remove(root + "/slots/b");
  out = Init({root, agent, ""});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(*out, HasSubstr(root + "/slots/a/tavrel-agent: kept"));
  EXPECT_THAT(*out, HasSubstr(root + "/slots/b/tavrel-agent: installed from " + agent));
  EXPECT_EQ(get(root + "/state.json"), kFreshState);
}

// A run cut at any write (a kill, a power cut) never leaves a version file that names another build
// than the one beside it, whatever version file was there before; the next run finishes the layout.
TEST(Init, ACutNeverLeavesAVersionBesideAnotherBuild) {
  TempDir tmp;
  const std::string agent = tmp.path() + "/build";
  put(agent, kBuild, 0755);
  // Slot b holds a version file of some earlier build, but no build.
  auto layOut = [&](const std::string& root) { put(root + "/slots/b/version", "0.1\n"); };

  const std::string clean_root = tmp.path() + "/clean";
  layOut(clean_root);
  FaultPlan::Get().Reset(clean_root);
  ASSERT_TRUE(Init({clean_root, agent, "1.0"}, FaultPlan::Ops()).has_value());
  const std::vector<std::string> steps = FaultPlan::Get().Steps();
  ASSERT_GT(steps.size(), 20u);

  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("cut before step " + std::to_string(i) + ": " + steps[i]);
    const std::string root = tmp.path() + "/cut" + std::to_string(i);
    layOut(root);
    ASSERT_TRUE(CrashedAtStep(root, static_cast<int>(i), [&] { (void)Init({root, agent, "1.0"}, FaultPlan::Ops()); }));

    for (const std::string slot : {"a", "b"}) {
      SCOPED_TRACE("slot " + slot);
      const auto build = get(root + "/slots/" + slot + "/tavrel-agent");
      const auto version = get(root + "/slots/" + slot + "/version");
      if (build) {
        EXPECT_EQ(build, kBuild);
        EXPECT_TRUE(!version || version == "1.0\n") << *version;
      } else {
        // Without its build, the new version is never there; the old one may be, until the install.
        EXPECT_TRUE(!version || (slot == "b" && version == "0.1\n")) << *version;
      }
    }

    auto out = Init({root, agent, "1.0"});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(get(root + "/state.json"), kFreshState);
    for (const std::string slot : {"a", "b"}) {
      SCOPED_TRACE("slot " + slot + " after the next run");
      EXPECT_EQ(get(root + "/slots/" + slot + "/tavrel-agent"), kBuild);
      const auto version = get(root + "/slots/" + slot + "/version");
      EXPECT_TRUE(!version || version == "1.0\n") << *version;
    }
    EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
  }
}

// A link planted where the temporary copy goes is replaced, never written through.
TEST(Init, NeverWritesThroughALinkInASlot) {
  TempDir tmp;
  const std::string root = tmp.path() + "/opt/tavrel", agent = tmp.path() + "/build";
  const std::string victim = tmp.path() + "/victim";
  put(agent, kBuild, 0755);
  put(victim, "precious", 0644);
  for (const char* slot : {"a", "b"}) {
    fs::create_directories(root + "/slots/" + slot);
    fs::create_symlink(victim, root + "/slots/" + slot + "/tavrel-agent.tmp");
  }
  fs::create_symlink(tmp.path() + "/nowhere", root + "/slots/b/tavrel-agent");

  auto out = Init({root, agent, ""});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(get(victim), "precious");
  EXPECT_EQ(get(root + "/slots/a/tavrel-agent"), kBuild);
  // An existing name is kept even when it is a dangling link: init never replaces a build.
  EXPECT_EQ(linkOf(root + "/slots/b/tavrel-agent"), tmp.path() + "/nowhere");
  EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavrel::device
