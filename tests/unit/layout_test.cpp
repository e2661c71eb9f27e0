// The install layout: its names on disk, and putting a build into a slot.
#include "internal/supervise/layout.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Devices in the field hold these names; each is spelled here once more, on purpose.
TEST(Layout, NamesOnDisk) {
  const std::string root = "/opt/tavrel/";  // a trailing separator vanishes
  // This path feeds five rows of the table: its own and the four from the SlotAgent and
  // SlotVersion helpers, so one wrong SlotDir result fails them all.
  const std::string slot = SlotDir(root, "b");
  struct Case {
    std::string got, want;
  } cases[] = {
      {StatePath(root), "/opt/tavrel/state.json"},
      {StateLockPath(root), "/opt/tavrel/state.json.lock"},
      {CurrentPath(root), "/opt/tavrel/current"},
      {CurrentTempPath(root), "/opt/tavrel/current.tmp"},
      {CurrentAgentPath(root), "/opt/tavrel/current/tavrel-agent"},
      {CurrentTarget("b"), "slots/b"},
      {SlotsDir(root), "/opt/tavrel/slots"},
      {slot, "/opt/tavrel/slots/b"},
      {SlotAgentPath(slot), "/opt/tavrel/slots/b/tavrel-agent"},
      {SlotAgentTempPath(slot), "/opt/tavrel/slots/b/tavrel-agent.tmp"},
      {SlotVersionPath(slot), "/opt/tavrel/slots/b/version"},
      {SlotVersionTempPath(slot), "/opt/tavrel/slots/b/version.tmp"},
      {std::string(kStateTempPattern), ".state.json.*"},
      {kInstallRoot, "/opt/tavrel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Of these targets only the exact relative texts slots/a and slots/b name a slot. An unknown slot,
// an absolute path, a trailing slash, a leading ./ or an upper-case letter gives an empty string,
// not an error.
TEST(Layout, SlotOfTarget) {
  struct Case {
    const char* target;
    const char* slot;
  } cases[] = {
      {"slots/a", "a"}, {"slots/b", "b"},           {"slots/c", ""},  {"/opt/tavrel/slots/a", ""},
      {"slots/a/", ""}, {"./slots/a", ""},          {"slots/A", ""},  {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(SlotOfTarget(c.target), c.slot);
  }
}

// What a slot holds after an install, by what it held and how the install treats a build there.
TEST(InstallSlotBuild, WhatTheSlotHoldsAfterwards) {
  const std::string kNew = "new build", kOld = "old build";
  struct Case {
    const char* name;
    std::optional<std::string> build, version;  // before; nullopt: none
    // The bare version text; the file holds it with a newline, so "2.0" is read back as "2.0\n".
    // When an install has nullopt here, no version file may remain, or the new build would sit
    // beside the old build's version.
    std::optional<std::string> install_version;
    // Matters only when the slot already holds a build: Keep then leaves build and version alone,
    // but still installs into an empty slot or one with just a version file.
    ExistingBuild existing;
    bool installed;
    std::optional<std::string> want_build, want_version;
  } cases[] = {
      {"an update with a version", kOld, "1.0\n", "2.0", ExistingBuild::Replace, true, kNew, "2.0\n"},
      {"an update without a version drops the old one", kOld, "1.0\n", std::nullopt, ExistingBuild::Replace, true,
       kNew, std::nullopt},
      {"into an empty slot", std::nullopt, std::nullopt, "2.0", ExistingBuild::Keep, true, kNew, "2.0\n"},
      {"a version left without its build goes", std::nullopt, "0.1\n", "2.0", ExistingBuild::Keep, true, kNew,
       "2.0\n"},
      {"a build there stays with its version", kOld, "1.0\n", "2.0", ExistingBuild::Keep, false, kOld, "1.0\n"},
      {"a build there stays without a version", kOld, std::nullopt, "2.0", ExistingBuild::Keep, false, kOld,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string slot = dir.path() + "/slots/b";
    ASSERT_FALSE(MkdirAll(slot, 0755));
    if (c.build) {
      ASSERT_FALSE(WriteFileAtomic(SlotAgentPath(slot), *c.build, ".w.*"));
    }
    if (c.version) {
      ASSERT_FALSE(WriteFileAtomic(SlotVersionPath(slot), *c.version, ".w.*"));
    }
    // InstallSlotBuild is given no path to the new build; it takes it from the slot's temp path,
    // so the file must be there before the call.
    ASSERT_FALSE(WriteFileAtomic(SlotAgentTempPath(slot), kNew, ".w.*"));

    // Starts as the opposite of the expected value, so the check below passes only if the call
    // sets the flag itself, to false as well as to true.
    bool placed = !c.installed;
    // The version file gets mode 0644 whatever the umask: operators read it without root.
    const mode_t umask_before = ::umask(077);
    // Under umask 077 a plain create with 0644 ends up as 0600. The old mask is put back before
    // the first assertion, since an ASSERT that returns early would leave it changed for later
    // tests.
    auto got = InstallSlotBuild(slot, c.install_version, c.existing, FileOps::Real(), &placed);
    ::umask(umask_before);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.installed);
    EXPECT_EQ(placed, c.installed);
    auto read = [](const std::string& path) -> std::optional<std::string> {
      auto r = ReadFile(path);
      return r ? std::optional<std::string>(*r) : std::nullopt;
    };
    EXPECT_EQ(read(SlotAgentPath(slot)), c.want_build);
    EXPECT_EQ(read(SlotVersionPath(slot)), c.want_version);
    if (c.want_version) {
      struct stat st {};
      ASSERT_EQ(::stat(SlotVersionPath(slot).c_str(), &st), 0);
      // The mask drops the file type bits. A kept version file is still the one written above,
      // with mode 0600.
      EXPECT_EQ(st.st_mode & 07777, c.installed ? 0644u : 0600u);
    }
    // Nothing waits in the slot afterwards, installed or not.
    EXPECT_FALSE(fs::exists(SlotAgentTempPath(slot)));
    EXPECT_FALSE(fs::exists(SlotVersionTempPath(slot)));
  }
}

}  // namespace
}  // namespace tavrel
