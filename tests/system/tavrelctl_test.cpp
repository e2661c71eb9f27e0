// tavrelctl end to end: keys made and documents signed by the tool, served by nginx over TLS with a
// throw-away CA, and `update check` answering as the device's supervisor would.
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/crypto/digest.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"
#include "tests/system/harness.h"
#include "tests/system/update_service.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDir = "/run/tavrel-test/ctl";

// Runs tavrelctl with `args` (shell words) and `env` assignments in front.
Ran ctl(const std::string& args, const std::string& env = "") {
  return RunCaptured(fmt::format("{} {} {}", env, TAVRELCTL_BIN, args), kDir);
}

void sh(const std::string& cmd) {
  int status = 0;
  const std::string out = RunCommand("(" + cmd + ") 2>&1", &status);
  ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

class TavrelctlTest : public SystemTest {};

TEST_F(TavrelctlTest, EveryCommandHasHelp) {
  fs::create_directories(kDir);
  for (const char* cmd : {"", "keygen", "key-id", "sign", "verify", "release", "rollout", "rollout preview", "keys",
                          "fleet", "agent", "agent commit", "agent status", "update", "update check", "update now", "init",
                          "status", "history"}) {
    SCOPED_TRACE(cmd);
    Ran r = ctl(std::string(cmd) + " --help");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string usage = std::string("Usage: tavrelctl") + (*cmd ? " " : "") + cmd + " [OPTIONS]";
    EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
  }
  // The overview lists every command, each on its own line.
  Ran top = ctl("--help");
  for (const char* cmd : {"keygen", "key-id", "sign", "verify", "release", "rollout", "fleet", "keys", "agent", "update",
                          "init", "status", "history"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(top.out.find(fmt::format("\n  {} ", cmd)), std::string::npos) << top.out;
  }
}

TEST_F(TavrelctlTest, UpdateCheckAgainstNginx) {
  const std::string d = kDir, www = d + "/www";
  fs::create_directories(www + "/v1/update");
  const TestPki pki = MakePki(d + "/pki", {"updates.test"});
  ASSERT_FALSE(pki.ca_cert.empty());
  Nginx nginx(d + "/nginx", pki, www);
  ASSERT_TRUE(nginx.ok()) << nginx.ErrorLog();
  const std::string base = fmt::format("https://127.0.0.1:{}", nginx.port());

  // Keys: an anchor pinned on the device, and a delegated key that signs manifests.
  Ran root = ctl("keygen " + d + "/root");
  Ran ci = ctl("keygen " + d + "/ci");
  ASSERT_EQ(root.code, 0) << root.err;
  ASSERT_EQ(ci.code, 0) << ci.err;
  ASSERT_EQ(ci.out.size(), 17u) << ci.out;  // the key id and a line feed, nothing else
  const std::string ci_id = ci.out.substr(0, 16);
  const std::string secret = ReadLines(d + "/ci.key").at(1);
  EXPECT_EQ(ci.out.find(secret), std::string::npos);
  EXPECT_EQ(ci.err, "");
  sh(fmt::format("cp {}/root.pub /etc/tavrel/update-keys.pem", d));

  std::string ci_pub;
  for (const std::string& line : ReadLines(d + "/ci.pub")) ci_pub += line + "\\n";
  WriteFile(d + "/keys.in",
            fmt::format(R"({{"schema":1,"version":1,"expires":"2999-01-01T00:00:00Z","keys":["{}"]}})", ci_pub));
  sh(fmt::format("{} sign --key {}/root.key {}/keys.in > {}/keys.json", TAVRELCTL_BIN, d, d, www));

  const std::string agent = "#!/bin/sh\nexit 0\n";
  WriteFile(www + "/agent", agent);
  Sha256 h;
  h.update(agent);
  const std::string digest = h.hexDigest();
  WriteFile(d + "/manifest.in",
            fmt::format(R"({{
  "schema": 1, "seq": 5, "issued": "2025-01-01T00:00:00Z", "expires": "2999-01-01T00:00:00Z",
  "channels": {{"stable": {{"version": "2.0.0", "rollout_percent": 100}}}},
  "artifacts": {{"linux/amd64": {{"url": "{0}/agent", "sha256": "{1}", "size": {2}}}}},
  "signing_keys_url": "{0}/keys.json"
}})",
                        base, digest, agent.size()));
  Ran signed_manifest = ctl(fmt::format("sign --key {0}/ci.key {0}/manifest.in", d));
  ASSERT_EQ(signed_manifest.code, 0) << signed_manifest.err;
  EXPECT_EQ(signed_manifest.out.find(secret), std::string::npos);
  WriteFile(www + "/v1/update/manifest.json", signed_manifest.out);

  WriteFile("/etc/tavrel/agent.yaml", fmt::format("api_base: {}/\nupdate_channel: stable\n", base));
  WriteFile("/var/lib/tavrel/device_id", "device-42\n");
  const std::string env = "SSL_CERT_FILE=" + pki.ca_cert;

  Ran check = ctl("update check", env);
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out, fmt::format(R"({{"action":"update","reason":"ok","alarm":"","version":"2.0.0",)"
                                   R"("artifact":{{"url":"{}/agent","sha256":"{}","size":{}}},"manifest_seq":5,)"
                                   R"("signed_by":"{}","rollout_percent":100,"rollout_bucket":{}}})"
                                   "\n",
                                   base, digest, agent.size(), ci_id, RolloutBucket("device-42", "2.0.0")));
  // The device's trust as ca_file names it: with the CA there and no SSL_CERT_FILE the same answer,
  // without api_base no check at all.
  WriteFile("/etc/tavrel/agent.yaml", fmt::format("api_base: {}/\nupdate_channel: stable\nca_file: {}\n", base, pki.ca_cert));
  Ran with_ca_file = ctl("update check", "env -u SSL_CERT_FILE -u SSL_CERT_DIR");
  EXPECT_EQ(with_ca_file.code, 0) << with_ca_file.err;
  EXPECT_EQ(with_ca_file.out, check.out);
  WriteFile("/etc/tavrel/agent.yaml", "api_base: \"\"\nupdate_channel: stable\n");
  Ran no_base = ctl("update check", env);
  EXPECT_EQ(no_base.code, 1);
  EXPECT_EQ(no_base.err,
            "tavrelctl: config: api_base not set in /etc/tavrel/agent.yaml: the device makes no update checks\n");
  WriteFile("/etc/tavrel/agent.yaml", fmt::format("api_base: {}/\nupdate_channel: stable\n", base));

  // A dry run: neither the update state nor the signing-keys document was written.
  EXPECT_FALSE(fs::exists("/var/lib/tavrel/update-state.json"));
  EXPECT_FALSE(fs::exists("/var/lib/tavrel/signing-keys.json"));

  // The device's update state counts: the same seq again is no news.
  WriteFile("/var/lib/tavrel/update-state.json", R"({"last_seq":5,"last_version":"2.0.0","min_agent_version_seen":""})");
  Ran again = ctl("update check", env);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with(R"({"action":"skip","reason":"seq_not_new","alarm":"","version":"",)"))
      << again.out;

  // So does the running build's standing: one that has not committed yet is never replaced.
  WriteFile("/var/lib/tavrel/update-state.json", R"({"last_seq":4,"last_version":"1.0","min_agent_version_seen":""})");
  fs::create_directories("/opt/tavrel");
  WriteFile("/opt/tavrel/state.json",
            R"({"active_slot":"b","boot_count":1,"bad_versions":null,"staged_version":"1.0","unproven_slots":["b"]})");
  Ran waits = ctl("update check", env);
  EXPECT_EQ(waits.code, 0) << waits.err;
  EXPECT_TRUE(waits.out.starts_with(R"({"action":"skip","reason":"running_unproven","alarm":"","version":"2.0.0",)"))
      << waits.out;

  // One changed byte in the served manifest, and the check refuses it.
  std::string tampered = signed_manifest.out;
  tampered.replace(tampered.find("\"seq\":5"), 7, "\"seq\":6");
  WriteFile(www + "/v1/update/manifest.json", tampered);
  Ran refused = ctl("update check", env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tavrelctl: manifest verify: bad signature by key " + ci_id + "\n");
}

// The README's publishing and key rotation commands, run as they are written, in a publisher's
// directory; the devices' anchors (kept in /etc/tavrel/update-keys.pem by those commands) then
// verify the tree. The old key is refused afterwards unless the operator insists, and options that
// can be repeated take one value each.
TEST_F(TavrelctlTest, ReadmePublishingAndRotationCommandsRunVerbatim) {
  const std::string d = std::string(kDir) + "/publisher";
  fs::create_directories(d + "/build");
  const std::string readme = ReadFile(std::string(TAVREL_SOURCE_DIR) + "/README.md").value_or("");
  std::string script;
  for (const char* heading : {"### Keys", "### A staged rollout", "### Rotating keys"})
    script += ReadmeBlocks(readme, heading);
  ASSERT_NE(script.find("tavrelctl keys --tree www --anchor root.key release.pub release2.pub"), std::string::npos)
      << script;
  ASSERT_NE(script.find("--anchor root.key --anchor root2.key release2.pub"), std::string::npos) << script;
  WriteFile(d + "/commands.sh", script);
  sh(fmt::format("cp {} {}/build/tavrel-agent && printf 'device-1\\ndevice-2\\n' > {}/fleet-ids.txt",
                 TAVREL_AGENT_BIN, d, d));
  const std::string path = "PATH=" + fs::path(TAVRELCTL_BIN).parent_path().string() + ":$PATH";
  Ran ran = RunCaptured(fmt::format("cd {} && {} bash -ex commands.sh", d, path), kDir);
  ASSERT_EQ(ran.code, 0) << ran.err;

  auto in = [&](const std::string& args) { return RunCaptured(fmt::format("cd {} && {} {}", d, TAVRELCTL_BIN, args), kDir); };
  const std::string old_id = in("key-id release.key").out.substr(0, 16);
  const std::string new_id = in("key-id release2.key").out.substr(0, 16);
  Ran verified = in("verify --keys /etc/tavrel/update-keys.pem --tree www");
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out, new_id + "\n");

  // Version 4 no longer names the old key: devices would refuse what it signs.
  const std::string manifest = ReadFile(d + "/www/v1/update/manifest.json").value_or("");
  Ran refused = in("rollout --tree www --key release.key --trust release2.pub");
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("tavrelctl: key " + old_id + " is not delegated by signing-keys document "
                                      "version 4 (www/v1/update/signing-keys.json): devices would refuse this "
                                      "manifest; "))
      << refused.err;
  EXPECT_EQ(ReadFile(d + "/www/v1/update/manifest.json").value_or(""), manifest) << "nothing written";
  Ran forced = in("rollout --tree www --key release.key --trust release2.pub --allow-undelegated-key");
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(in("verify --keys /etc/tavrel/update-keys.pem --tree www").code, 1) << "as the devices refuse it";
  Ran both = in("rollout --tree www --key release2.key --key release.key --trust release.pub");
  EXPECT_EQ(both.code, 0) << both.err;
  EXPECT_EQ(in("verify --keys /etc/tavrel/update-keys.pem --tree www").out, new_id + "\n");

  // A repeatable option takes one value: a name after it is a positional argument.
  struct Case {
    const char* args;
    int code;
    const char* err;  // the start of standard error
  };
  const Case cases[] = {
      {"release --tree www --agent build/tavrel-agent --version 2.2.0 --channel stable --percent 5 "
       "--key release2.key release.key --base-url https://updates.example.com",
       109, "The following argument was not expected: release.key"},
      {"release --tree www --agent build/tavrel-agent --version 2.2.0 --channel stable --percent 5 "
       "--key release2.key --drop-channel beta stable --base-url https://updates.example.com",
       109, "The following argument was not expected: stable"},
      {"rollout --tree www --key release2.key --trust release2.pub root.pub", 109,
       "The following argument was not expected: root.pub"},
      {"keys --tree www --anchor root.key --trust root2.pub release2.pub", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = in(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace tavrel::systest
