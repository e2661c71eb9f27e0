// The compressed forms through the real programs: `tavrelctl release --delta-from` on a real static
// build pair, the zstd command line applying what it wrote, and `tavrelctl verify --tree` finding the
// delta's base in the tree or given with --base, and refusing a form that does not match.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/update/manifest.h"
#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kFormsDir = "/run/tavrel-test/forms";

Ran formsCtl(const std::string& args) { return RunCaptured(fmt::format("cd {} && {} {}", kFormsDir, TAVRELCTL_BIN, args), kFormsDir); }

class PublishFormsTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    fs::remove_all(kFormsDir);
    fs::create_directories(kFormsDir);
    ASSERT_EQ(formsCtl("keygen root").code, 0);
  }
  static std::string at(const std::string& name) { return std::string(kFormsDir) + "/" + name; }
};

TEST_F(PublishFormsTest, ReleaseWritesFormsTheCommandLineAppliesAndVerifyChecksThem) {
  // 1.1 is the example agent with one log text changed in place.
  const std::string old_build = ReadFile(TAVREL_EXAMPLE_AGENT_BIN).value_or("");
  std::string new_build = old_build;
  const std::string from = "heartbeat works again after ", to = "heartbeat WORKS again after ";
  const size_t text = new_build.find(from);
  ASSERT_NE(text, std::string::npos);
  new_build.replace(text, from.size(), to);
  WriteFile(at("agent-1.0"), old_build, 0755);
  WriteFile(at("agent-1.1"), new_build, 0755);
  const std::string release = "release --tree www --channel stable --percent 100 --key root.key "
                              "--base-url https://updates.test";
  Ran first = formsCtl(release + " --agent agent-1.0 --version 1.0");
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string old_in_tree = "www/v1/update/artifacts/1.0/linux-amd64/tavrel-agent";
  Ran second = formsCtl(release + " --agent agent-1.1 --version 1.1 --delta-from " + old_in_tree +
                        " --delta-from agent-1.1");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("  zstd form https://updates.test/v1/update/artifacts/1.1/linux-amd64/tavrel-agent.zst ("));
  EXPECT_THAT(second.out, HasSubstr("  delta from " + old_in_tree + " (sha256 "));
  EXPECT_THAT(second.out, HasSubstr("  no delta from agent-1.1: it is this build\n"));

  auto m = DecodeManifest(ReadFile(at("www/v1/update/manifest.json")).value_or(""));
  ASSERT_TRUE(m.has_value());
  const Artifact& a = m->Artifacts.at("linux/amd64");
  ASSERT_TRUE(a.Zstd.has_value());
  ASSERT_EQ(a.Deltas.size(), 1u);
  const std::string rel = "www/v1/update/artifacts/1.1/linux-amd64/tavrel-agent";
  const std::string delta_file = rel + ".from-" + a.Deltas.begin()->first + ".zst";
  EXPECT_EQ(a.Deltas.begin()->second.URL, "https://updates.test/" + delta_file.substr(4));
  EXPECT_LT(a.Deltas.begin()->second.Size * 100, a.Size) << "under 1 % of the build";
  EXPECT_LT(a.Zstd->Size * 100, a.Size * 45);

  // The zstd command line applies both forms.
  int status = 0;
  RunCommand(fmt::format("cd {} && zstd -q -d -f --patch-from=agent-1.0 {} -o out-delta && zstd -q -d -f {}.zst "
                         "-o out-zstd",
                         kFormsDir, delta_file, rel),
             &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(ReadFile(at("out-delta")).value_or("") == new_build);
  EXPECT_TRUE(ReadFile(at("out-zstd")).value_or("") == new_build);

  // verify --tree: the base is in the tree; once it is gone, it must be given.
  Ran verified = formsCtl("verify --keys root.pub --tree www");
  EXPECT_EQ(verified.code, 0) << verified.err;
  fs::remove(at(old_in_tree));
  Ran no_base = formsCtl("verify --keys root.pub --tree www");
  EXPECT_EQ(no_base.code, 1);
  EXPECT_THAT(no_base.err, HasSubstr("no build with that SHA-256 in www or among the --base files: give the base "
                                     "build with --base FILE"));
  Ran with_base = formsCtl("verify --keys root.pub --tree www --base agent-1.0");
  EXPECT_EQ(with_base.code, 0) << with_base.err;
  EXPECT_EQ(with_base.out, verified.out) << "the verifying key id, as before";
  EXPECT_EQ(formsCtl("verify --keys root.pub --base agent-1.0 www/v1/update/manifest.json").code, 1)
      << "--base goes with --tree";

  // A form replaced after signing is refused.
  WriteFile(at(rel + ".zst"), ReadFile(at(delta_file)).value_or(""));
  Ran tampered = formsCtl("verify --keys root.pub --tree www --base agent-1.0");
  EXPECT_EQ(tampered.code, 1);
  EXPECT_THAT(tampered.err, HasSubstr("artifacts[\"linux/amd64\"]: zstd: www/" + rel.substr(4) + ".zst: "));
}

}  // namespace
}  // namespace tavrel::systest
