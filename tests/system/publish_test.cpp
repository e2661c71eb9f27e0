// The publisher's tools end to end. A tree made by the real tavrelctl (keys, release, rollout) is
// served by nginx over TLS; a fleet of devices, each with its own install root and update state,
// runs the real update check against it: fetch, verification through the anchor's delegation,
// decision, download and slot switch. And shell agents that speak to the real supervisor through
// `tavrelctl agent`.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/update/checker.h"
#include "internal/update/decision.h"
#include "internal/update/trust.h"
#include "tests/system/harness.h"
#include "tests/system/update_service.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDir = "/run/tavrel-test/publish";
constexpr const char* kStateBefore = R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})";
constexpr const char* kStateAfter =
    R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0","unproven_slots":["b"]})";

Ran ctl(const std::string& args, const std::string& env = "") {
  return RunCaptured(fmt::format("{} {} {}", env, TAVRELCTL_BIN, args), kDir);
}

// One device of the fleet: an install root of its own, slot a running the old build, no update
// state yet, the anchor pinned, and the real update check wired as the supervisor wires it.
struct FleetDevice {
  explicit FleetDevice(int n) : id(fmt::format("device-{:02}", n)), dev(fmt::format("{}/devs/{}", kDir, n)) {
    dev.InstallScript("a", "#!/bin/sh\n# 1.0\n");
    dev.InstallScript("b", "#!/bin/sh\n# 0.9\n");
    dev.SetCurrent("a");
    dev.WriteState(kStateBefore);
    WriteFile(dev.path("/var/lib/tavrel/device_id"), id + "\n");
    target.Root = dev.path("/opt/tavrel");
    target.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line.substr(20, line.size() - 21));
    });
    target.Stop = [this] {
      ++stops;
      return Error();
    };
    // Nothing here ends the process after the stop: do not hold the slot lock waiting for it.
    target.HoldNanos = kMillisecond;
  }

  // The supervisor's check, once; returns what it logged.
  std::vector<std::string> Check(const std::string& base, const std::string& anchors) {
    {
      std::lock_guard lock(mu);
      lines.clear();
    }
    UpdateDeps deps;
    deps.APIBase = base;
    deps.Channel = "stable";
    deps.DeviceID = id;
    deps.Platform = kPlatform;
    deps.UpdateStatePath = dev.path("/var/lib/tavrel/update-state.json");
    Context ctx;
    SignedManifestVerifierOptions vopts;
    vopts.AnchorsPath = anchors;
    vopts.KeptPath = dev.path("/var/lib/tavrel/signing-keys.json");
    deps.Verifier = std::make_shared<SignedManifestVerifier>(ctx, vopts);
    if (Error e = CheckAndApply(ctx, target, deps).Err) {
      std::lock_guard lock(mu);
      lines.push_back("error: " + e.message());
    }
    std::lock_guard lock(mu);
    return lines;
  }

  // `tavrelctl update check` for this device: the decision's action and reason.
  std::string DryRun(const std::string& anchors) const {
    Ran r = ctl(fmt::format("update check --config {} --device-id {} --update-state {} --keys {} --signing-keys {}",
                            std::string(kDir) + "/agent.yaml", dev.path("/var/lib/tavrel/device_id"),
                            dev.path("/var/lib/tavrel/update-state.json"), anchors,
                            dev.path("/var/lib/tavrel/signing-keys.json")));
    if (r.code != 0) return "exit " + std::to_string(r.code) + ": " + r.err;
    const size_t a = r.out.find("\"action\":\""), b = r.out.find("\"reason\":\"");
    if (a == std::string::npos || b == std::string::npos) return r.out;
    return r.out.substr(a + 10, r.out.find('"', a + 10) - a - 10) + " " +
           r.out.substr(b + 10, r.out.find('"', b + 10) - b - 10);
  }

  std::string id;
  Device dev;
  UpdateTarget target;
  int stops = 0;
  std::mutex mu;
  std::vector<std::string> lines;
};

class PublishTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(kDir);
    tree_ = std::string(kDir) + "/www";
    env_ = std::make_unique<ScopedEnv>(CleanNetworkEnv());
    pki_ = MakePki(std::string(kDir) + "/pki", {"updates.test"});
    ASSERT_FALSE(pki_.ca_cert.empty());
    ::setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
    fs::create_directories(tree_);
    nginx_ = std::make_unique<Nginx>(std::string(kDir) + "/nginx", pki_, tree_);
    ASSERT_TRUE(nginx_->ok()) << nginx_->ErrorLog();
    base_ = fmt::format("https://127.0.0.1:{}", nginx_->port());
    WriteFile(std::string(kDir) + "/agent.yaml", fmt::format("api_base: {}\nupdate_channel: stable\n", base_));
  }

  void TearDown() override {
    nginx_.reset();
    env_.reset();
  }

  // Artifact downloads that nginx served, in any form (the build, its zstd form, a delta).
  int Downloads() const {
    int n = 0;
    for (const std::string& line : nginx_->AccessLog())
      n += line.find("/v1/update/artifacts/2.0/linux-amd64/tavrel-agent") != std::string::npos &&
           line.find(" 200 ") != std::string::npos;
    return n;
  }

  std::string tree_, base_;
  TestPki pki_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Nginx> nginx_;
};

// A staged rollout as the README describes it: release at 20 %, raise to 60 % with rollout. The
// raise is taken by the devices it newly admits and skipped by those already on the build, which
// neither download nor install it again; the dry run agrees with the real check each time.
TEST_F(PublishTest, RaiseIsTakenByNewlyAdmittedDevicesOnly) {
  const std::string d = kDir;
  ASSERT_EQ(ctl("keygen " + d + "/root").code, 0);
  ASSERT_EQ(ctl("keygen " + d + "/ci").code, 0);
  const std::string anchors = d + "/root.pub";
  Ran keys = ctl(fmt::format("keys --tree {} --anchor {}/root.key {}/ci.pub", tree_, d, d));
  ASSERT_EQ(keys.code, 0) << keys.err;
  WriteFile(d + "/agent-2.0", "#!/bin/sh\n# 2.0\nexit 0\n", 0755);
  Ran released = ctl(fmt::format("release --tree {} --agent {}/agent-2.0 --version 2.0 --channel stable --percent 20 "
                                 "--key {}/ci.key --base-url {}/",
                                 tree_, d, d, base_));
  ASSERT_EQ(released.code, 0) << released.err;
  EXPECT_EQ(released.err, "");
  Ran verified = ctl(fmt::format("verify --keys {} --tree {}", anchors, tree_));
  EXPECT_EQ(verified.code, 0) << verified.err;

  std::vector<std::unique_ptr<FleetDevice>> fleet;
  for (int n = 0; n < 30; ++n) fleet.push_back(std::make_unique<FleetDevice>(n));

  struct Step {
    int percent;
    const char* rollout;  // tavrelctl arguments that set it; empty for the release above
  };
  int on_new_build = 0;
  for (const Step& step : {Step{20, ""}, Step{60, "--percent 60"}}) {
    SCOPED_TRACE(step.percent);
    if (*step.rollout) {
      Ran raised = ctl(fmt::format("rollout --tree {} --key {}/ci.key --channel stable {}", tree_, d, step.rollout));
      ASSERT_EQ(raised.code, 0) << raised.err;
    }
    const int downloads_before = Downloads();
    int admitted = 0, kept = 0;
    for (auto& dev : fleet) {
      SCOPED_TRACE(dev->id);
      const bool had_it = dev->dev.State() == kStateAfter;
      const bool inside = RolloutBucket(dev->id, "2.0") < step.percent;
      const std::string slot_b_before = ReadFile(dev->dev.path("/opt/tavrel/slots/b/tavrel-agent")).value_or("");
      const std::string dry = dev->DryRun(anchors);
      const std::vector<std::string> logged = dev->Check(base_, anchors);
      if (had_it) {
        ++kept;
        EXPECT_EQ(dry, "skip seq_not_new");
        EXPECT_THAT(logged, ::testing::ElementsAre("update: no-op action=skip reason=seq_not_new"));
        EXPECT_EQ(dev->stops, 1) << "not stopped again";
        EXPECT_EQ(ReadFile(dev->dev.path("/opt/tavrel/slots/b/tavrel-agent")), slot_b_before);
      } else if (inside) {
        ++admitted;
        EXPECT_EQ(dry, "update ok");
        EXPECT_THAT(logged, ::testing::ElementsAre("TAVREL_UPDATE staged version=2.0 slot=b"));
        EXPECT_EQ(dev->stops, 1);
        EXPECT_EQ(dev->dev.State(), kStateAfter);
        EXPECT_EQ(dev->dev.Current(), "slots/b");
        EXPECT_EQ(ReadFile(dev->dev.path("/opt/tavrel/slots/b/tavrel-agent")), ReadFile(d + "/agent-2.0"));
      } else {
        EXPECT_EQ(dry, "skip not_in_rollout");
        EXPECT_THAT(logged, ::testing::ElementsAre("update: no-op action=skip reason=not_in_rollout"));
        EXPECT_EQ(dev->dev.State(), kStateBefore);
      }
    }
    EXPECT_GT(admitted, 0) << "precondition: this step admits devices";
    EXPECT_EQ(kept, on_new_build);
    EXPECT_EQ(Downloads() - downloads_before, admitted) << "one download per newly admitted device, none more";
    on_new_build += admitted;
  }
  EXPECT_GT(on_new_build, 0);
}

// Agents written in shell confirm their build and report through `tavrelctl agent`; the real
// supervisor records the commit, and outside a supervisor the commands fail clearly.
TEST_F(PublishTest, ShellAgentCommitsThroughTavrelctl) {
  Device dev;
  dev.InstallScript("a", fmt::format("#!/bin/sh\n"
                                     "{0} agent status booting; echo \"status=$?\" >> /run/tavrel-test/marks\n"
                                     "{0} agent commit; echo \"commit=$?\" >> /run/tavrel-test/marks\n"
                                     "exec sleep 1000\n",
                                     TAVRELCTL_BIN));
  dev.SetCurrent("a");
  // Two failed boots behind it: a run without a commit would revert.
  dev.WriteState(R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})");
  SupervisorProcess sup(dev);
  ASSERT_TRUE(WaitUntil([] { return ReadLines("/run/tavrel-test/marks").size() == 2; })) << sup.Stderr();
  EXPECT_THAT(ReadLines("/run/tavrel-test/marks"), ::testing::ElementsAre("status=0", "commit=0"));
  sup.Signal(SIGTERM);
  ASSERT_TRUE(sup.WaitExit().has_value()) << sup.Stderr();
  EXPECT_EQ(dev.State(), R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  EXPECT_EQ(dev.Current(), "slots/a");

  // The supervisor is gone: a clear message and status 1, at once.
  Ran gone = ctl("agent commit", "TAVREL_SUPERVISOR_SOCK=/run/tavrel/supervisor.sock");
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "tavrelctl: connect /run/tavrel/supervisor.sock: No such file or directory\n");
  Ran unset = ctl("agent status", "env -u TAVREL_SUPERVISOR_SOCK");
  EXPECT_EQ(unset.code, 1);
  EXPECT_EQ(unset.err,
            "tavrelctl: TAVREL_SUPERVISOR_SOCK is not set: not started by the tavrel supervisor\n");
}

// --version and --help of the new commands, and the version that --version prints.
TEST_F(PublishTest, VersionAndHelp) {
  Ran v = ctl("--version");
  EXPECT_EQ(v.code, 0);
  EXPECT_THAT(v.out, ::testing::MatchesRegex("tavrelctl [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  for (const char* cmd : {"release", "rollout", "rollout preview", "keys", "key-id", "agent", "agent commit",
                          "agent status"}) {
    SCOPED_TRACE(cmd);
    Ran r = ctl(std::string(cmd) + " --help");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Usage: tavrelctl ") + cmd + " [OPTIONS]"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tavrel::systest
