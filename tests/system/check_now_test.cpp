// Check now, retries and status on the real supervisor: SIGHUP and `tavrelctl update now` start an
// update check at once against nginx over TLS, the installed build commits after the restart that
// the service manager would do, and `tavrelctl status` tells what the device runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/crypto/digest.h"
#include "internal/json/json.h"
#include "internal/supervise/slots.h"
#include "internal/update/manifest.h"
#include "internal/update/updatestate.h"
#include "tests/system/harness.h"
#include "tests/system/update_service.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDir = "/run/tavrel-test/checknow";

Ran run(const std::string& cmd) { return RunCaptured(cmd, kDir); }

Ran ctl(const std::string& args) { return run(std::string(TAVRELCTL_BIN) + " " + args); }

void sh(const std::string& cmd) {
  int status = 0;
  const std::string out = RunCommand("(" + cmd + ") 2>&1", &status);
  ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

// The lines of a command's output, without their line feeds.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

bool logged(const SupervisorProcess& sup, std::string_view prefix, int n = 1) {
  int got = 0;
  for (const auto& m : sup.Messages()) got += m.starts_with(prefix) ? 1 : 0;
  return got >= n;
}

// One member of `tavrelctl status --json`, as JSON text.
std::string member(const std::string& doc, const std::string& path) {
  auto v = json::Parse(doc);
  if (!v) return "<not json: " + doc + ">";
  std::optional<json::Value> cur = *v;
  size_t start = 0;
  while (cur && start <= path.size()) {
    size_t dot = path.find('.', start);
    const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::optional<json::Value> next;
    for (const auto& [k, m] : cur->members())
      if (k == key) next = m;
    cur = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!cur) return "<missing>";
  switch (cur->kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return cur->boolean() ? "true" : "false";
    case json::Value::Kind::Number: return cur->number();
    case json::Value::Kind::String: return fmt::format("\"{}\"", cur->string());
    default: return "<composite>";
  }
}

// A device whose supervisor checks updates.test over TLS: keys, a delegated signing key, nginx.
class CheckNowTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(www_ + "/v1/update");
    pki_ = MakePki(d_ + "/pki", {"updates.test"});
    ASSERT_FALSE(pki_.ca_cert.empty());
    nginx_ = std::make_unique<Nginx>(d_ + "/nginx", pki_, www_);
    ASSERT_TRUE(nginx_->ok()) << nginx_->ErrorLog();
    base_ = fmt::format("https://127.0.0.1:{}", nginx_->port());

    ASSERT_EQ(ctl("keygen " + d_ + "/root").code, 0);
    ASSERT_EQ(ctl("keygen " + d_ + "/ci").code, 0);
    sh(fmt::format("cp {}/root.pub /etc/tavrel/update-keys.pem", d_));
    // The anchor delegates to the release key: the tree's signing-keys document.
    ASSERT_EQ(ctl(fmt::format("keys --tree {} --anchor {}/root.key {}/ci.pub", www_, d_, d_)).code, 0);
    WriteFile("/etc/tavrel/agent.yaml", fmt::format("api_base: {}/\nupdate_channel: stable\n", base_));
    WriteFile("/var/lib/tavrel/device_id", "device-42\n");

    // Slot a runs a healthy, committed build. (Made after the mounts are fresh.)
    dev_.emplace();
    dev_->InstallTestAgent("a", {"commit", "status-every=200", "hang"});
    dev_->SetCurrent("a");
    dev_->WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  }

  // Publishes `version` of `agent` with `tavrelctl release` as manifest `seq`, signed with the
  // delegated key.
  void publish(int seq, const std::string& version, const std::string& agent, int rollout = 100) {
    const std::string build = d_ + "/agent-" + version;
    WriteFile(build, agent);
    Ran r = ctl(fmt::format("release --tree {} --agent {} --version {} --channel stable --percent {} --key {}/ci.key "
                            "--base-url {} --seq {}",
                            www_, build, version, rollout, d_, base_, seq));
    ASSERT_EQ(r.code, 0) << r.err;
  }

  StartOptions options(std::vector<std::string> extra = {}) {
    StartOptions o;
    o.env = {"SSL_CERT_FILE=" + pki_.ca_cert};
    for (auto& e : extra) o.env.push_back(std::move(e));
    return o;
  }

  int manifestFetches() const {
    int n = 0;
    for (const auto& line : nginx_->AccessLog()) n += line.find("GET /v1/update/manifest.json ") != std::string::npos;
    return n;
  }

  const std::string d_ = kDir;
  const std::string www_ = d_ + "/www";
  TestPki pki_;
  std::unique_ptr<Nginx> nginx_;
  std::string base_;
  std::optional<Device> dev_;
};

TEST_F(CheckNowTest, SighupInstallsAnUpdateThatCommitsAndStatusShowsIt) {
  const std::string new_agent =
      fmt::format("#!/bin/sh\nexec {} commit status-every=200 hang\n", TAVREL_TEST_AGENT_BIN);
  {
    SupervisorProcess sup(*dev_, options());
    ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
    // The first check would come hours later; the status file tells so already.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists("/run/tavrel/status.json"); })) << sup.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return member(ctl("status --json").out, "agent") != "null"; }));
    Ran before = ctl("status --json");
    EXPECT_EQ(member(before.out, "active_slot"), "\"a\"");
    EXPECT_EQ(member(before.out, "last_check"), "null");
    EXPECT_NE(member(before.out, "next_check"), "null");
    EXPECT_EQ(member(before.out, "supervisor.running"), "true");
    EXPECT_EQ(manifestFetches(), 0);

    publish(5, "2.0", new_agent);
    sup.Signal(SIGHUP);
    ASSERT_TRUE(sup.WaitForMessage("TAVREL_UPDATE staged version=2.0 slot=b")) << sup.Stderr();
    auto st = sup.WaitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_EQ(sup.Count("supervisor: SIGHUP: update check requested"), 1) << sup.Stderr();
    EXPECT_EQ(manifestFetches(), 1);
  }
  // The service manager starts it again: the new build runs from slot b and commits.
  SupervisorProcess again(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] {
    Ran r = ctl("status --json");
    return member(r.out, "committed") == "true" && member(r.out, "agent") != "null";
  })) << ctl("status --json").out << again.Stderr();
  Ran after = ctl("status --json");
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(member(after.out, "active_slot"), "\"b\"");
  // The run was counted at its start, and its commit saved before its reply set the count back.
  EXPECT_EQ(member(after.out, "boot_count"), "0");
  EXPECT_EQ(member(after.out, "last_update.version"), "\"2.0\"");
  EXPECT_EQ(member(after.out, "last_check.action"), "\"update\"");
  EXPECT_EQ(member(after.out, "last_check.error"), "\"\"");
  // The version the slot recorded when it was staged.
  EXPECT_EQ(member(after.out, "running_version"), "\"2.0\"");
  EXPECT_EQ(dev_->Current(), "slots/b");
  // For a person: the same facts as text.
  Ran text = ctl("status");
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("slot:          b (from state.json)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("last update:   2.0 at "), std::string::npos) << text.out;

  // The status file is replaced whole and readable beyond root.
  struct stat fst {};
  ASSERT_EQ(::stat("/run/tavrel/status.json", &fst), 0);
  EXPECT_EQ(fst.st_mode & 0040, 0040u);
  EXPECT_EQ(fst.st_mode & 0022, 0u);
  EXPECT_FALSE(fs::exists("/run/tavrel/status.json.tmp"));
  again.Signal(SIGTERM);
  ASSERT_TRUE(again.WaitExit());
}

// The device's history of one good update: its install (with the build it replaced) and its
// first commit, once however many runs commit after it; `history` prints them and `status` shows
// the newest, the update service in use and the signing-keys document the device now keeps.
TEST_F(CheckNowTest, AnInstallAndItsFirstCommitAreRecordedOnce) {
  const std::string runs = "/run/tavrel-test/b-runs";
  WriteFile(dev_->path("/opt/tavrel/slots/a/version"), "1.0\n");
  // Commits, reports and ends after a moment: run after run commits.
  publish(5, "2.0",
          fmt::format("#!/bin/sh\nexec {} mark={} commit status sleep=100\n", TAVREL_TEST_AGENT_BIN, runs));
  {
    SupervisorProcess sup(*dev_, options());
    ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
    sup.Signal(SIGHUP);
    ASSERT_TRUE(sup.WaitForMessage("TAVREL_UPDATE staged version=2.0 slot=b")) << sup.Stderr();
    ASSERT_TRUE(sup.WaitExit());
  }
  SupervisorProcess again(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(runs).size() >= 3; })) << again.Stderr();
  ASSERT_TRUE(again.WaitForMessage("supervisor: agent committed build 2.0", 3)) << again.Stderr();

  Ran history = ctl("history");
  EXPECT_EQ(history.code, 0) << history.err;
  const auto lines = TextLines(history.out);
  ASSERT_EQ(lines.size(), 2u) << history.out;
  EXPECT_TRUE(lines[0].ends_with("Z installed 2.0 seq 5 from 1.0")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z committed 2.0 seq 5")) << lines[1];
  Ran json = ctl("history --json");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(member("{\"e\":" + json.out + "}", "e"), "<composite>");
  EXPECT_NE(json.out.find(R"("kind":"committed",)"), std::string::npos) << json.out;

  Ran status = ctl("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("Z committed 2.0 seq 5\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("api base:      " + base_ + "/\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("signing keys:  version 1, expires "), std::string::npos) << status.out;
  // The manifest names no report_url.
  EXPECT_NE(status.out.find("\nreports:       off\n"), std::string::npos) << status.out;
  Ran sj = ctl("status --json");
  EXPECT_EQ(member(sj.out, "last_event.kind"), "\"committed\"");
  EXPECT_EQ(member(sj.out, "last_event.seq"), "5");
  EXPECT_EQ(member(sj.out, "api_base"), "\"" + base_ + "/\"");
  EXPECT_EQ(member(sj.out, "signing_keys.version"), "1");

  // A user who cannot read the log: history says why; status shows the status file's copy of the
  // newest event. (A copy of tavrelctl in the scratch directory: the build tree may lie in a
  // private home.)
  const std::string user_ctl = "/run/tavrel-test/tavrelctl";
  fs::copy_file(TAVRELCTL_BIN, user_ctl, fs::copy_options::overwrite_existing);
  sh("chmod -R a+rX /run/tavrel-test");
  const std::string as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups " + user_ctl;
  Ran denied = run(as_user + " history");
  EXPECT_EQ(denied.code, 1);
  EXPECT_NE(denied.err.find("Permission denied (the event log is readable by root only)"), std::string::npos)
      << denied.err;
  Ran user_status = run(as_user + " status --json");
  EXPECT_EQ(user_status.code, 0) << user_status.err;
  EXPECT_EQ(member(user_status.out, "last_event.kind"), "\"committed\"") << user_status.out;
  EXPECT_EQ(member(user_status.out, "last_event.seq"), "5");
  // Whether reports are on is in the log alone: not guessed, but why it is not known.
  EXPECT_EQ(member(user_status.out, "reports.url"), "null") << user_status.out;
  EXPECT_NE(member(user_status.out, "reports.error").find("Permission denied (the event log is readable by root only)"),
            std::string::npos)
      << user_status.out;
  again.Signal(SIGTERM);
  ASSERT_TRUE(again.WaitExit());
}

// An update that never works is reverted: the history says how its runs ended, and `status` says
// the last update was given up and why, while the watchdog is armed and the keep-alives go on.
TEST_F(CheckNowTest, ARevertedUpdateIsRecordedAndStatusSaysWhy) {
  WriteFile(dev_->path("/opt/tavrel/slots/a/version"), "1.0\n");
  publish(5, "2.1", fmt::format("#!/bin/sh\nexec {} status exit=3\n", TAVREL_TEST_AGENT_BIN));
  NotifyListener notify("/run/tavrel-test/notify.sock");
  const std::vector<std::string> env = {notify.env(), "WATCHDOG_USEC=90000000", "TAVREL_KEEPALIVE_MS=200"};
  // Every wait reads the notifications, as a service manager does: a full queue would block the
  // sender.
  auto waitLogged = [&](const SupervisorProcess& sup, std::string_view prefix) {
    return WaitUntil([&] {
      (void)notify.Datagrams();
      return logged(sup, prefix);
    });
  };
  {
    SupervisorProcess sup(*dev_, options(env));
    ASSERT_TRUE(waitLogged(sup, "update: next check at ")) << sup.Stderr();
    sup.Signal(SIGHUP);
    ASSERT_TRUE(waitLogged(sup, "TAVREL_UPDATE staged version=2.1 slot=b")) << sup.Stderr();
    ASSERT_TRUE(sup.WaitExit());
  }
  SupervisorProcess again(*dev_, options(env));
  ASSERT_TRUE(waitLogged(again, "TAVREL_REVERT version=2.1")) << again.Stderr();
  // Slot a's build reports again: keep-alives follow, and the status file tells the last one.
  const size_t before = notify.Datagrams().size();
  ASSERT_TRUE(WaitUntil([&] {
    auto d = notify.Datagrams();
    return std::count(d.begin() + static_cast<std::ptrdiff_t>(before), d.end(), "WATCHDOG=1") >= 2;
  })) << again.Stderr();
  ASSERT_TRUE(WaitUntil([&] {
    (void)notify.Datagrams();
    return member(ctl("status --json").out, "watchdog.last_keepalive") != "null";
  }));

  Ran status = ctl("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("version:       1.0, committed\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("watchdog:      armed (90 s), last keep-alive 20"), std::string::npos) << status.out;
  const size_t update = status.out.find("last update:   2.1 at ");
  ASSERT_NE(update, std::string::npos) << status.out;
  const std::string line = status.out.substr(update, status.out.find('\n', update) - update);
  EXPECT_NE(line.find(", reverted at "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" (exit_status)")) << line;
  Ran sj = ctl("status --json");
  EXPECT_EQ(member(sj.out, "last_revert.version"), "\"2.1\"");
  EXPECT_EQ(member(sj.out, "last_revert.reason"), "\"exit_status\"");
  EXPECT_EQ(member(sj.out, "watchdog.armed"), "true");
  EXPECT_EQ(member(sj.out, "last_event.kind"), "\"reverted\"");

  Ran history = ctl("history");
  EXPECT_EQ(history.code, 0) << history.err;
  const auto lines = TextLines(history.out);
  ASSERT_EQ(lines.size(), 2u) << history.out;
  EXPECT_TRUE(lines[0].ends_with("Z installed 2.1 seq 5 from 1.0")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z reverted 2.1 seq 5 exit_status")) << lines[1];
  again.Signal(SIGTERM);
  ASSERT_TRUE(again.WaitExit());
}

// ca_file replaces the system's roots for every request of the checker: the manifest, the delegated
// signing keys and the build come from a server of a private CA that no system store knows.
// Without it, or with another CA's bundle, the check fails on the certificate and nothing is
// requested.
TEST_F(CheckNowTest, CaFileReplacesTheSystemRoots) {
  publish(5, "2.0", fmt::format("#!/bin/sh\nexec {} commit hang\n", TAVREL_TEST_AGENT_BIN));
  const TestPki other = MakePki(d_ + "/other-pki", {"updates.test"});
  ASSERT_FALSE(other.ca_cert.empty());
  const std::string failed =
      fmt::format(R"(update: check failed: get manifest: Get "{}/v1/update/manifest.json": )", base_);
  const std::string unknown_ca = "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  const std::string staged = "TAVREL_UPDATE staged version=2.0 slot=b";
  struct Case {
    const char* name;
    std::string ca_file;           // empty: not set
    std::vector<std::string> env;  // the supervisor's environment
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not set: the system's roots, which do not know the private CA", "", {}, failed + unknown_ca},
      {"another CA's bundle replaces SSL_CERT_FILE's roots too", other.ca_cert, {"SSL_CERT_FILE=" + pki_.ca_cert},
       failed + unknown_ca},
      {"a bundle that is not there", d_ + "/missing.pem", {},
       failed + "tls: ca_file " + d_ + "/missing.pem: No such file or directory"},
      {"the private CA's bundle", pki_.ca_cert, {}, staged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = fmt::format("api_base: {}/\nupdate_channel: stable\n", base_);
    if (!c.ca_file.empty()) yaml += "ca_file: " + c.ca_file + "\n";
    WriteFile("/etc/tavrel/agent.yaml", yaml);
    SupervisorProcess sup(*dev_, StartOptions{.env = c.env});
    ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
    sup.Signal(SIGHUP);
    EXPECT_TRUE(sup.WaitForMessage(c.want)) << sup.Stderr();
    if (c.want != staged) sup.Signal(SIGTERM);  // an installation stops the supervisor itself
    ASSERT_TRUE(sup.WaitExit());
  }
  // Only the last start reached the server: the manifest, the signing keys and the build.
  const auto log = nginx_->AccessLog();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_NE(log[0].find(" GET /v1/update/manifest.json 200 "), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" 200 "), std::string::npos) << log[1];
  EXPECT_NE(log[2].find(" GET /v1/update/artifacts/2.0/"), std::string::npos) << log[2];
  EXPECT_EQ(dev_->Current(), "slots/b");
}

TEST_F(CheckNowTest, AFailedCheckIsRetriedAfterTheShortDelay) {
  // No manifest yet: the first check fails with a 404, and the retries come without any signal.
  SupervisorProcess sup(*dev_, options({"TAVREL_CHECK_RETRY_BASE_MS=50"}));
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  sup.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: check failed: get manifest: status 404", 3); }))
      << sup.Stderr();
  EXPECT_EQ(sup.Count("supervisor: SIGHUP: update check requested"), 1);
  Ran failed = ctl("status --json");
  EXPECT_EQ(member(failed.out, "last_check.error"), "\"get manifest: status 404\"");

  // Once the service answers, the retry installs without another request.
  publish(7, "3.0", fmt::format("#!/bin/sh\nexec {} commit hang\n", TAVREL_TEST_AGENT_BIN));
  ASSERT_TRUE(sup.WaitForMessage("TAVREL_UPDATE staged version=3.0 slot=b")) << sup.Stderr();
  ASSERT_TRUE(sup.WaitExit());
  EXPECT_EQ(sup.Count("supervisor: SIGHUP: update check requested"), 1);
}

// A loop of `systemctl reload`: a thousand SIGHUPs and one more right after the first check are one
// log line and two checks (one at once, one when the floor after it ends), not hundreds.
TEST_F(CheckNowTest, ABurstOfSighupsIsOneLineAndTwoChecks) {
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  publish(3, "1.0", "#!/bin/sh\nexit 0\n", 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) sup.Signal(SIGHUP);
  const auto span = std::chrono::steady_clock::now() - start;
  const std::string skip = "update: no-op action=skip reason=not_in_rollout";
  ASSERT_TRUE(sup.WaitForMessage(skip, 1, std::chrono::seconds(30))) << sup.Stderr();
  // A request right after that check, within its floor, is not lost: it runs when the floor ends,
  // part of the same burst. (Signals sent before the first check began may all have been one.)
  sup.Signal(SIGHUP);
  ASSERT_TRUE(sup.WaitForMessage(skip, 2, std::chrono::seconds(30))) << sup.Stderr();
  EXPECT_EQ(sup.Count("supervisor: SIGHUP: update check requested"), 1) << sup.Stderr();
  // At most one check per floor of 5 s while the signals came, and the one after them.
  const int bound = 2 + static_cast<int>(span / std::chrono::seconds(5));
  EXPECT_LE(sup.Count(skip), bound);
  EXPECT_EQ(manifestFetches(), sup.Count(skip));
  int keys = 0;
  for (const auto& line : nginx_->AccessLog())
    keys += line.find("GET /v1/update/signing-keys.json ") != std::string::npos ? 1 : 0;
  EXPECT_LE(keys, sup.Count(skip));
  sup.Signal(SIGTERM);
  ASSERT_TRUE(sup.WaitExit());
}

// A megabyte where the manifest's seq belongs, before any signature is checked: the log line and
// the world-readable status file get a couple of hundred bytes of it, cut visibly.
TEST_F(CheckNowTest, AHugeNumberInTheManifestIsClippedInTheLogAndTheStatus) {
  const std::string digits((1 << 20) - 64, '7');
  WriteFile(www_ + "/v1/update/manifest.json", "{\"schema\":1,\"seq\":" + digits + "}");
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  sup.Signal(SIGHUP);
  const std::string error = "manifest verify: not JSON: number overflow parsing '" + std::string(375, '7') + "...(" +
                            std::to_string(digits.size() + 1 - 375) + " more bytes)";
  ASSERT_TRUE(sup.WaitForMessage("update: check failed: " + error)) << sup.Stderr().substr(0, 2000);
  ASSERT_TRUE(WaitUntil([&] { return member(ctl("status --json").out, "last_check.error") != "null"; }));
  EXPECT_EQ(member(ctl("status --json").out, "last_check.error"), "\"" + error + "\"");
  EXPECT_LT(fs::file_size("/run/tavrel/status.json"), 4096u);
  EXPECT_LT(sup.Stderr().size(), 8192u);
  sup.Signal(SIGTERM);
  ASSERT_TRUE(sup.WaitExit());
}

// What a kill during a save of the update-state or of the kept signing keys left in
// /var/lib/tavrel is removed when the checker starts; other names stay.
TEST_F(CheckNowTest, CheckerStartRemovesLeftTemporaries) {
  const std::vector<std::string> left = {"/var/lib/tavrel/.update-state.json.3141592653",
                                         "/var/lib/tavrel/.signing-keys.json.27"};
  const std::vector<std::string> kept = {"/var/lib/tavrel/.update-state.json.tmp", "/var/lib/tavrel/.device_id.5"};
  for (const auto& p : left) WriteFile(p, "{");
  for (const auto& p : kept) WriteFile(p, "{");
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  sup.Signal(SIGTERM);
  ASSERT_TRUE(sup.WaitExit());
}

TEST_F(CheckNowTest, UpdateNowSignalsTheRunningSupervisor) {
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists("/run/tavrel/status.json"); }));
  publish(3, "1.0", "#!/bin/sh\nexit 0\n", 0);

  Ran now = ctl("update now");
  EXPECT_EQ(now.code, 0) << now.err;
  EXPECT_EQ(now.out, fmt::format("update check requested from tavrel-supervisor (pid {})\n", sup.pid()));
  ASSERT_TRUE(sup.WaitForMessage("update: no-op action=skip reason=not_in_rollout")) << sup.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return member(ctl("status --json").out, "last_check.reason") == "\"not_in_rollout\""; }));

  // Stopped, the status file names a process that is gone: nothing is signalled.
  sup.Signal(SIGTERM);
  ASSERT_TRUE(sup.WaitExit());
  Ran gone = ctl("update now");
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(gone.err.starts_with(fmt::format("tavrelctl: no running tavrel-supervisor (pid {})", sup.pid())))
      << gone.err;
  EXPECT_EQ(member(ctl("status --json").out, "supervisor.running"), "false");
}

TEST_F(CheckNowTest, UpdateCheckByAUserWhoCannotReadTheUpdateState) {
  publish(8, "4.0", "#!/bin/sh\nexit 0\n");
  WriteFile("/var/lib/tavrel/update-state.json", R"({"last_seq":8,"last_version":"4.0","min_agent_version_seen":""})",
            0600);
  const std::string check = fmt::format("SSL_CERT_FILE={} {} update check", pki_.ca_cert, TAVRELCTL_BIN);
  // Root reads the state: the same seq is no news.
  Ran root = run(check);
  EXPECT_EQ(root.code, 0) << root.err;
  EXPECT_TRUE(root.out.starts_with(R"({"action":"skip","reason":"seq_not_new")")) << root.out;
  EXPECT_EQ(root.err, "");
  // Another user decides as a fresh device would, says so, and writes nothing. That user runs a
  // copy of tavrelctl in the scratch directory: the build tree may lie in a private home.
  const std::string ctl = "/run/tavrel-test/tavrelctl";
  fs::copy_file(TAVRELCTL_BIN, ctl, fs::copy_options::overwrite_existing);
  sh("chmod -R a+rX /run/tavrel-test");
  Ran user = run(fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups env SSL_CERT_FILE={} {} update check",
                             pki_.ca_cert, ctl));
  EXPECT_EQ(user.code, 0) << user.err;
  EXPECT_TRUE(user.out.starts_with(R"({"action":"update","reason":"ok")")) << user.out;
  EXPECT_NE(user.err.find("cannot read the update-state"), std::string::npos) << user.err;
  EXPECT_NE(user.err.find("deciding as a device with no update-state would"), std::string::npos) << user.err;
  EXPECT_EQ(ReadFile("/var/lib/tavrel/update-state.json").value_or(""),
            R"({"last_seq":8,"last_version":"4.0","min_agent_version_seen":""})");
}

// The real supervisor is killed (SIGKILL to its group) at each file-system event of an update in
// turn, from the update-state save to the close of the release; the service manager then starts
// it again. Whatever the event: the release is installed by the next start's check or found
// installed there, exactly one switch happens, and slot b's version file never names another
// build than its executable.
TEST_F(CheckNowTest, KilledAtAnyStepOfAnUpdateTheReleaseIsInstalledOnce) {
  const std::string new_agent = fmt::format("#!/bin/sh\nexec {} commit status-every=200 hang\n", TAVREL_TEST_AGENT_BIN);
  publish(5, "2.0", new_agent);
  const std::string old_b = "#!/bin/sh\nexit 1\n";
  // The update-state remembers the manifest it last saw at seq 5 by its issued time.
  auto published = DecodeManifest(ReadFile(www_ + "/v1/update/manifest.json").value_or(""));
  ASSERT_TRUE(published.has_value());
  const std::string closed = R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":"",)"
                             R"("seen_manifest":{"seq":5,"issued":")" + published->Issued + R"("}})";
  const std::string b_exe = dev_->path("/opt/tavrel/slots/b/tavrel-agent");
  const std::string b_version = dev_->path("/opt/tavrel/slots/b/version");
  bool covered = false;
  for (int k = 1; k <= 40 && !covered; ++k) {
    SCOPED_TRACE(::testing::Message() << "killed at event " << k);
    dev_->InstallTestAgent("a", {"commit", "status-every=200", "hang"});
    dev_->InstallScript("b", "exit 1");
    WriteFile(b_version, "1.0\n");
    dev_->SetCurrent("a");
    dev_->WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
    fs::remove("/var/lib/tavrel/update-state.json");
    const std::string b_before = ReadFile(b_exe).value_or("");
    int installs = 0;
    {
      SupervisorProcess sup(*dev_, options({"TAVREL_CHECK_RETRY_BASE_MS=50"}));
      ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
      KillAtEvent killer(sup.pid(), k, {kRoot, dev_->path("/opt/tavrel/slots/b"), "/var/lib/tavrel"});
      sup.Signal(SIGHUP);
      ASSERT_TRUE(sup.WaitExit()) << sup.Stderr();
      covered = !killer.fired();
      installs += sup.Count("TAVREL_UPDATE staged version=2.0 slot=b");
    }
    auto after_kill = LoadState(dev_->path("/opt/tavrel/state.json"));
    ASSERT_TRUE(after_kill) << after_kill.error().message();
    const std::string exe = ReadFile(b_exe).value_or("<missing>");
    const std::string version = ReadFile(b_version).value_or("<missing>");
    EXPECT_TRUE(version == "<missing>" || (version == "1.0\n" && exe == b_before) || (version == "2.0\n" && exe == new_agent))
        << "slot b: version " << version << " beside " << exe;
    auto us = LoadUpdateState("/var/lib/tavrel/update-state.json");
    ASSERT_TRUE(us) << us.error().message();
    EXPECT_TRUE(us->LastSeq == 0 || us->LastSeq == 5) << us->LastSeq;

    // Started again: a release left open is retried soon on its own; a SIGHUP covers the rest.
    SupervisorProcess again(*dev_, options({"TAVREL_CHECK_RETRY_BASE_MS=50"}));
    ASSERT_TRUE(WaitUntil([&] { return logged(again, "update: next check at "); })) << again.Stderr();
    if (after_kill->ActiveSlot != "b") {
      again.Signal(SIGHUP);
      ASSERT_TRUE(again.WaitForMessage("TAVREL_UPDATE staged version=2.0 slot=b")) << again.Stderr();
      ASSERT_TRUE(again.WaitExit()) << again.Stderr();
      installs += again.Count("TAVREL_UPDATE staged version=2.0 slot=b");
      EXPECT_EQ(installs, 1) << again.Stderr();
    } else {
      again.Signal(SIGHUP);
      ASSERT_TRUE(again.WaitForMessage("update: no-op action=skip reason=seq_not_new")) << again.Stderr();
      EXPECT_EQ(again.Count("TAVREL_UPDATE staged version=2.0 slot=b"), 0) << again.Stderr();
      EXPECT_LE(installs, 1);
      again.Signal(SIGTERM);
      ASSERT_TRUE(again.WaitExit()) << again.Stderr();
    }
    EXPECT_EQ(ReadFile("/var/lib/tavrel/update-state.json"), closed);
    auto st = LoadState(dev_->path("/opt/tavrel/state.json"));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->ActiveSlot, "b");  // (its staged version cleared once the new build committed)
    EXPECT_EQ(ReadFile(b_exe), new_agent);
    EXPECT_EQ(ReadFile(b_version), "2.0\n");
    EXPECT_EQ(dev_->Current(), "slots/b");
  }
  EXPECT_TRUE(covered) << "the kills never got past the update";
}

// A halt is the same seq re-signed at 0 %. The device chose the release before (its download
// failed, so the release is open); after it saw the halt, the manifest from before the halt put
// back on the server (a replay by whoever controls the server or the path to it) is refused, by
// supervisors started after it, and nothing is installed. (checker_test kills the check at every
// step of its writes.)
TEST_F(CheckNowTest, AHaltIsNotUndoneByReplayingTheManifestBeforeIt) {
  const std::string new_agent = fmt::format("#!/bin/sh\nexec {} commit hang\n", TAVREL_TEST_AGENT_BIN);
  publish(5, "2.0", new_agent, 100);
  const std::string manifest = www_ + "/v1/update/manifest.json";
  const std::string build = www_ + "/v1/update/artifacts/2.0/linux-amd64/tavrel-agent";
  const std::string offer = ReadFile(manifest).value();
  // Every form of the build goes, so that no download can succeed.
  fs::rename(build, build + ".away");
  fs::rename(build + ".zst", build + ".zst.away");
  const std::string b_before = ReadFile(dev_->path("/opt/tavrel/slots/b/tavrel-agent")).value_or("");
  // One check per supervisor: each start has its own request floor.
  auto checkOnce = [&](const std::string& wanted) {
    SupervisorProcess sup(*dev_, options());
    EXPECT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
    sup.Signal(SIGHUP);
    EXPECT_TRUE(WaitUntil([&] { return logged(sup, wanted); })) << sup.Stderr();
    EXPECT_EQ(sup.Count("TAVREL_UPDATE staged version=2.0 slot=b"), 0) << sup.Stderr();
    sup.Signal(SIGTERM);
    EXPECT_TRUE(sup.WaitExit());
    return sup.Messages();
  };
  checkOnce("update: check failed: stage 2.0 into slot b: download artifact: status 404");
  ASSERT_TRUE(LoadUpdateState("/var/lib/tavrel/update-state.json").value().Open.has_value());

  Ran halted = ctl(fmt::format("rollout --tree {} --key {}/ci.key --channel stable --percent 0", www_, d_));
  ASSERT_EQ(halted.code, 0) << halted.err;
  const std::string halt = ReadFile(manifest).value();
  checkOnce("update: no-op action=skip reason=not_in_rollout");

  fs::rename(build + ".away", build);
  fs::rename(build + ".zst.away", build + ".zst");
  WriteFile(manifest, offer);
  for (int replay = 0; replay < 2; ++replay) {
    SCOPED_TRACE(replay);
    const auto lines = checkOnce("update: no-op action=refuse reason=rollback_manifest");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TAVREL_ALARM rollback_manifest reason=rollback_manifest"),
              lines.end());
  }
  EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/b/tavrel-agent")).value_or(""), b_before);
  EXPECT_EQ(dev_->Current(), "slots/a");
  // The publisher raises it again (a later issued): now it installs.
  WriteFile(manifest, halt);
  Ran raised = ctl(fmt::format("rollout --tree {} --key {}/ci.key --channel stable --percent 100", www_, d_));
  ASSERT_EQ(raised.code, 0) << raised.err;
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  sup.Signal(SIGHUP);
  ASSERT_TRUE(sup.WaitForMessage("TAVREL_UPDATE staged version=2.0 slot=b")) << sup.Stderr();
  ASSERT_TRUE(sup.WaitExit());
  EXPECT_EQ(dev_->Current(), "slots/b");
}

TEST_F(CheckNowTest, SighupNeverStopsTheSupervisor) {
  // Without an identity there is no checker: SIGHUP is logged and changes nothing else.
  fs::remove("/var/lib/tavrel/device_id");
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(sup.WaitForMessage(kNoIdentity)) << sup.Stderr();
  for (int i = 1; i <= 3; ++i) {
    sup.Signal(SIGHUP);
    ASSERT_TRUE(sup.WaitForMessage("supervisor: SIGHUP: update checker disabled, nothing to check", i))
        << sup.Stderr();
  }
  Ran st = ctl("status --json");
  EXPECT_EQ(member(st.out, "checker"), "\"disabled\"");
  EXPECT_EQ(member(st.out, "supervisor.running"), "true");
  sup.Signal(SIGTERM);
  auto status = sup.WaitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(CheckNowTest, CommandLine) {
  struct Case {
    const char* args;
    int code;
    const char* out_has;
    const char* err_has;
  } cases[] = {
      {"--help", 2, "", "usage: tavrel-supervisor [--help | --version]"},
      {"-h", 2, "", "usage: tavrel-supervisor"},
      {"--bogus", 2, "", "tavrel-supervisor: unknown argument: --bogus\nusage: tavrel-supervisor"},
      {"run now", 2, "", "unknown argument: run"},
      {"--version", 0, "tavrel-supervisor 1.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // None of these may start a supervisor: no status file, no socket.
    Ran r = run(fmt::format("timeout 20 {} {}", TAVREL_SUPERVISOR_BIN, c.args));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists("/run/tavrel/status.json"));
  }
  Ran agent = run(fmt::format("{} --version", TAVREL_AGENT_BIN));
  EXPECT_EQ(agent.code, 0);
  EXPECT_TRUE(agent.out.starts_with("tavrel-agent 1.")) << agent.out;
}

}  // namespace
}  // namespace tavrel::systest
