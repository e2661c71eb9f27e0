// The update checker against a real update service: nginx over TLS with a certificate authority
// made for the test, reached directly or through tinyproxy. The checker runs in this process on an
// update target whose stop is counted; a wake-up starts each check.
//
// The service's host name, updates.test, is 127.0.0.1 through an /etc/hosts bound over the real
// one in this test's mount namespace, for the client and for the proxy alike (the client always
// bypasses a proxy for loopback addresses and "localhost").
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/supervise/layout.h"
#include "internal/update/checker.h"
#include "internal/update/manifest.h"
#include "tests/system/harness.h"
#include "tests/system/update_service.h"
#include "tests/unit/http_server.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDir = "/run/tavrel-test/service";
constexpr const char* kHost = "updates.test";
constexpr const char* kUpdateState = "/var/lib/tavrel/update-state.json";
constexpr const char* kStateBefore =
    R"({"active_slot":"a","boot_count":1,"bad_versions":["0.9"],"staged_version":""})";
constexpr const char* kStateAfter =
    R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9"],"staged_version":"2.0","unproven_slots":["b"]})";

class AcceptAll : public Verifier {
 public:
  Error Verify(std::string_view) override { return {}; }
};

std::string Sha256Of(const std::string& path) {
  int status = 0;
  std::string out = RunCommand("sha256sum '" + path + "'", &status);
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 64);
}

class UpdateServiceTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(kDir);
    WriteFile(std::string(kDir) + "/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kHost + "\n");
    ASSERT_EQ(::mount((std::string(kDir) + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    hosts_bound_ = true;

    env_ = std::make_unique<ScopedEnv>(CleanNetworkEnv());
    pki_ = MakePki(std::string(kDir) + "/pki", {kHost});
    ::setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
    docroot_ = std::string(kDir) + "/www";
    fs::create_directories(docroot_ + "/v1/update");
    fs::create_directories(docroot_ + "/builds");
    nginx_ = std::make_unique<Nginx>(std::string(kDir) + "/nginx", pki_, docroot_);
    ASSERT_TRUE(nginx_->ok());
    base_ = fmt::format("https://{}:{}", kHost, nginx_->port());

    target_.Root = kRoot;
    target_.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string_view text = line.substr(20, line.size() - 21);  // without header and line feed
      // The checker's next-check line at start says nothing about a check (checker_test covers it).
      if (!text.starts_with("update: next check at ")) lines_.emplace_back(text);
    });
    target_.Stop = [this] {
      signals_++;
      return Error();
    };
    target_.HoldNanos = 1;  // nothing here cancels the context after the stop
    deps_.APIBase = base_ + "/";
    deps_.Channel = "stable";
    deps_.DeviceID = "device-1";
    deps_.Platform = "linux/amd64";
    deps_.UpdateStatePath = kUpdateState;
    deps_.Verifier = std::make_shared<AcceptAll>();
    dev_.emplace();
    LayOut();
  }

  void TearDown() override {
    proxy_.reset();
    nginx_.reset();
    env_.reset();
    if (hosts_bound_) ::umount2("/etc/hosts", MNT_DETACH);
  }

  // Slot a active with its first boot behind it, slot b holding an older build, no update-state.
  void LayOut() {
    dev_->InstallScript("a", "old a");
    dev_->InstallScript("b", "old b");
    dev_->SetCurrent("a");
    dev_->WriteState(kStateBefore);
    fs::remove(kUpdateState);
    signals_ = 0;
  }

  // Publishes the real agent executable as version 2.0 on channel "stable", at `artifact_base`
  // (the service itself when empty).
  void Publish(std::string artifact_base = "") {
    if (artifact_base.empty()) artifact_base = base_;
    build_ = docroot_ + "/builds/tavrel-agent-2.0";
    fs::copy_file(TAVREL_AGENT_BIN, build_, fs::copy_options::overwrite_existing);
    build_size_ = static_cast<int64_t>(fs::file_size(build_));
    manifest_ = fmt::format(
        R"({{"schema":1,"seq":5,"expires":"2999-01-01T00:00:00Z","min_agent_version":"1.0",)"
        R"("channels":{{"stable":{{"version":"2.0","rollout_percent":100}}}},)"
        R"("artifacts":{{"linux/amd64":{{"url":"{}/builds/tavrel-agent-2.0","sha256":"{}","size":{}}}}}}})",
        artifact_base, Sha256Of(build_), build_size_);
    WriteFile(docroot_ + "/v1/update/manifest.json", manifest_);
  }

  // The update-state while release 5 (Publish's) is open.
  std::string OpenRelease5() const {
    return R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":"1.0","open_release":{"seq":5,"version":"2.0","sha256":")" +
           Sha256Of(build_) + R"("}})";
  }

  // The access-log lines of one update: the manifest, then the build, both from `client`.
  std::vector<std::string> UpdateRequests(const std::string& client) const {
    return {fmt::format("{} GET /v1/update/manifest.json 200 {}", client, manifest_.size()),
            fmt::format("{} GET /builds/tavrel-agent-2.0 200 {}", client, build_size_)};
  }

  // Starts the checker, posts one wake-up, waits until that check has ended (the self-signal, or
  // a line of the checker's own), stops the checker and returns what it logged.
  std::vector<std::string> WakeOnce() {
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    Context ctx;
    WakeSource wake;
    std::thread checker([&] { RunUpdateChecker(ctx, target_, &wake, deps_); });
    wake.Post();
    const bool ended = WaitUntil([&] {
      if (signals_ > 0) return true;
      for (const auto& l : Lines())
        if (l.starts_with("update: ")) return true;
      return false;
    });
    ctx.Cancel();
    checker.join();
    EXPECT_TRUE(ended) << "no check ended";
    return Lines();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // What a successful update leaves on the device.
  void ExpectSwitchedToB() {
    EXPECT_EQ(signals_.load(), 1);
    EXPECT_EQ(dev_->State(), kStateAfter);
    EXPECT_EQ(dev_->Current(), "slots/b");
    EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/b/tavrel-agent")), ReadFile(TAVREL_AGENT_BIN));
    EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/a/tavrel-agent")), "old a");
    struct stat st {};
    ASSERT_EQ(::stat(dev_->path("/opt/tavrel/slots/b/tavrel-agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(dev_->path("/opt/tavrel/slots/b/tavrel-agent.tmp")));
    EXPECT_EQ(ReadFile(kUpdateState), R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":"1.0"})");
  }

  std::optional<Device> dev_;  // made after the mounts are reset
  TestPki pki_;
  std::string docroot_, base_, build_, manifest_;
  int64_t build_size_ = 0;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<TinyProxy> proxy_;
  bool hosts_bound_ = false;

  UpdateTarget target_;
  UpdateDeps deps_;
  std::atomic<int> signals_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(UpdateServiceTest, WakeUpFetchesStagesSwitchesAndSignalsOnce) {
  Publish();
  EXPECT_THAT(WakeOnce(), ElementsAre("TAVREL_UPDATE staged version=2.0 slot=b"));
  ExpectSwitchedToB();
  // The API base's trailing slash is not doubled; the build is fetched once.
  EXPECT_EQ(nginx_->AccessLog(), UpdateRequests("127.0.0.1")) << nginx_->ErrorLog();
}

// tinyproxy connects to nginx from 127.0.0.2, so nginx's log shows which requests it carried.
struct ProxyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // "PROXY" stands for the proxy's URL
  const char* client;                                   // the address nginx sees
  bool proxied;
};

TEST_F(UpdateServiceTest, ProxyFromTheEnvironment) {
  proxy_ = std::make_unique<TinyProxy>(std::string(kDir) + "/proxy", nginx_->port(), "127.0.0.2");
  ASSERT_TRUE(proxy_->ok());
  const std::vector<ProxyCase> cases = {
      {"HTTPS_PROXY: a CONNECT tunnel per request", {{"HTTPS_PROXY", "PROXY"}}, "127.0.0.2", true},
      {"https_proxy in lower case", {{"https_proxy", "PROXY"}}, "127.0.0.2", true},
      {"NO_PROXY naming the host goes direct", {{"HTTPS_PROXY", "PROXY"}, {"NO_PROXY", kHost}}, "127.0.0.1", false},
      {"HTTP_PROXY is not for https URLs", {{"HTTP_PROXY", "PROXY"}}, "127.0.0.1", false},
  };
  Publish();
  const std::string tunnel = fmt::format("CONNECT {}:{} HTTP/1.1", kHost, nginx_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayOut();
    const std::string proxy = proxy_->url();
    std::vector<std::pair<std::string, const char*>> vars;
    for (const auto& [name, value] : c.env) vars.emplace_back(name, value == "PROXY" ? proxy.c_str() : value.c_str());
    const size_t logged = nginx_->AccessLog().size();
    const size_t tunnels = proxy_->Connects().size();
    {
      ScopedEnv env(vars);
      EXPECT_THAT(WakeOnce(), ElementsAre("TAVREL_UPDATE staged version=2.0 slot=b"));
    }
    ExpectSwitchedToB();
    const auto log = nginx_->AccessLog();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(logged), log.end()),
              UpdateRequests(c.client));
    const auto connects = proxy_->Connects();
    const std::vector<std::string> mine(connects.begin() + static_cast<ptrdiff_t>(tunnels), connects.end());
    if (c.proxied) {
      EXPECT_THAT(mine, ElementsAre(tunnel, tunnel)) << proxy_->Log();
    } else {
      EXPECT_THAT(mine, IsEmpty()) << proxy_->Log();
    }
  }
}

TEST_F(UpdateServiceTest, UntrustedServerFailsTheCheck) {
  // A second server whose certificate comes from an authority the device does not trust.
  auto other_pki = MakePki(std::string(kDir) + "/other-pki", {kHost});
  Nginx other(std::string(kDir) + "/other-nginx", other_pki, docroot_);
  ASSERT_TRUE(other.ok());
  const std::string other_base = fmt::format("https://{}:{}", kHost, other.port());
  const std::string unknown_ca = "tls: failed to verify certificate: x509: certificate signed by unknown authority";

  // Without SSL_CERT_FILE only the system's roots are trusted: the manifest fetch fails, and
  // the update-state is neither read nor written.
  Publish();
  {
    ScopedEnv env({{"SSL_CERT_FILE", nullptr}});
    EXPECT_THAT(WakeOnce(), ElementsAre(fmt::format(R"(update: check failed: get manifest: Get "{}/v1/update/manifest.json": {})",
                                                    base_, unknown_ca)));
  }
  EXPECT_FALSE(fs::exists(kUpdateState));
  EXPECT_THAT(nginx_->AccessLog(), IsEmpty());

  // A trusted manifest naming a build on the untrusted server: nothing is installed, and the
  // release stays open for the next check while the raised version floor is kept.
  Publish(other_base);
  EXPECT_THAT(WakeOnce(),
              ElementsAre("update: release seq=5 version=2.0 not installed; the next check tries it again",
                          fmt::format(R"(update: check failed: stage 2.0 into slot b: download artifact: Get "{}/builds/tavrel-agent-2.0": {})",
                                      other_base, unknown_ca)));
  EXPECT_EQ(ReadFile(kUpdateState), OpenRelease5());
  EXPECT_THAT(other.AccessLog(), IsEmpty());

  EXPECT_EQ(signals_.load(), 0);
  EXPECT_EQ(dev_->State(), kStateBefore);
  EXPECT_EQ(dev_->Current(), "slots/a");
  EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/b/tavrel-agent")), "old b");
  EXPECT_FALSE(fs::exists(dev_->path("/opt/tavrel/slots/b/tavrel-agent.tmp")));
}

// An artifact server in this process that sends the first `held` bytes of the build at once and
// the rest only when released, or never (the connection is then cut).
class DripServer {
 public:
  DripServer(std::string body, size_t held)
      : body_(std::move(body)), held_(held), server_([this](Peer& p) { serve(p); }) {}
  ~DripServer() { Release(false); }
  std::string Url() const { return server_.Url(""); }
  // Waits until a request has received the first part.
  bool WaitSent() { return WaitUntil([this] { return sent_ > 0; }); }
  // Sends the rest (`complete`) or cuts the connection.
  void Release(bool complete) {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    complete_ = complete;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    released_ = false;
    sent_ = 0;
  }
  int requests() const { return requests_; }

 private:
  void serve(Peer& p) {
    if (p.ReadHead().empty()) return;
    requests_++;
    if (!p.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body_.size()) + body_.substr(0, held_)))
      return;
    sent_++;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
    if (complete_) p.Write(body_.substr(held_));
    // Returning closes the connection: a cut when the rest was not sent.
  }

  std::string body_;
  size_t held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool complete_ = false;
  std::atomic<int> sent_{0};
  std::atomic<int> requests_{0};
  TestServer server_;
};

// The real supervisor runs the agent on the device while this process installs an update into
// it: the two writers of the slot state in two processes, meeting only through the slot-state
// lock. The update's stop is SIGTERM to the supervisor.
class UpdateBesideSupervisorTest : public UpdateServiceTest {
 protected:
  static constexpr const char* kRuns = "/run/tavrel-test/runs";

  void SetUp() override {
    UpdateServiceTest::SetUp();
    if (IsSkipped()) return;
    target_.Stop = [this] {
      signals_++;
      if (sup_) sup_->Signal(SIGTERM);
      return Error();
    };
    // This process's context is not the supervisor's: the lock is held for the bound after the stop.
    target_.HoldNanos = 3 * kSecond;
  }
  void TearDown() override {
    sup_.reset();
    UpdateServiceTest::TearDown();
  }

  // A committing agent in slot a that exits at once, so that runs end all the time.
  void StartSupervisor() {
    dev_->InstallTestAgent("a", {std::string("mark=") + kRuns, "commit"});
    dev_->WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
    fs::remove(kRuns);
    sup_ = std::make_unique<SupervisorProcess>(*dev_);
  }
  size_t Runs() const { return ReadLines(kRuns).size(); }

  std::unique_ptr<SupervisorProcess> sup_;
};

TEST_F(UpdateBesideSupervisorTest, AgentKeepsRunningDuringASlowDownload) {
  const std::string build = *ReadFile(TAVREL_AGENT_BIN);
  DripServer drip(build, build.size() / 2);
  Publish(drip.Url());
  StartSupervisor();
  ASSERT_TRUE(WaitUntil([&] { return Runs() >= 1; })) << sup_->Stderr();

  Context ctx;
  std::thread check([&] { (void)CheckAndApply(ctx, target_, deps_); });
  ASSERT_TRUE(drip.WaitSent());
  // Half the build is here and the rest held back: the agent must still be started again and
  // again meanwhile.
  const size_t before = Runs();
  EXPECT_TRUE(WaitUntil([&] { return Runs() >= before + 3; })) << "the agent was not restarted during the download\n"
                                                                 << sup_->Stderr();
  drip.Release(true);
  check.join();
  auto status = sup_->WaitExit();
  ASSERT_TRUE(status.has_value()) << sup_->Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(signals_.load(), 1);
  EXPECT_EQ(dev_->State(),
            R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0","unproven_slots":["b"]})")
      << sup_->Stderr();
  EXPECT_EQ(dev_->Current(), "slots/b");
  EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/b/tavrel-agent")), build);
  EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/b/version")), "2.0\n");
}

// The run that the stop interrupts, or one started right after the switch, is never counted
// against the new slot.
TEST_F(UpdateBesideSupervisorTest, NewSlotStartsAtBootCountZero) {
  Publish();
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE(::testing::Message() << "try " << i);
    LayOut();
    StartSupervisor();
    ASSERT_TRUE(WaitUntil([&] { return Runs() >= 2; })) << sup_->Stderr();
    Context ctx;
    ASSERT_FALSE(CheckAndApply(ctx, target_, deps_).Err);
    auto status = sup_->WaitExit();
    ASSERT_TRUE(status.has_value()) << sup_->Stderr();
    EXPECT_EQ(dev_->State(),
              R"({"active_slot":"b","boot_count":0,"bad_versions":null,"staged_version":"2.0","unproven_slots":["b"]})")
        << sup_->Stderr();
    EXPECT_EQ(dev_->Current(), "slots/b");
    sup_.reset();
  }
}

// A transfer cut half-way leaves the release open: the next check downloads it again and installs.
TEST_F(UpdateServiceTest, CutDownloadIsRetriedAtTheNextCheck) {
  const std::string build = *ReadFile(TAVREL_AGENT_BIN);
  DripServer drip(build, build.size() / 2);
  Publish(drip.Url());
  target_.ResumeTries = 0;  // no resume within the check: the next check takes it up
  std::thread cut([&] {
    if (drip.WaitSent()) drip.Release(false);
  });
  const std::vector<std::string> first = WakeOnce();
  cut.join();
  ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(first);
  EXPECT_EQ(first[0], "update: release seq=5 version=2.0 not installed; the next check tries it again");
  EXPECT_TRUE(first[1].starts_with("update: check failed: stage 2.0 into slot b: stream artifact: ")) << first[1];
  EXPECT_EQ(ReadFile(kUpdateState), OpenRelease5());
  EXPECT_EQ(dev_->State(), kStateBefore);
  EXPECT_EQ(ReadFile(dev_->path("/opt/tavrel/slots/b/tavrel-agent")), "old b");
  EXPECT_FALSE(fs::exists(dev_->path("/opt/tavrel/slots/b/tavrel-agent.tmp")));

  drip.Reset();
  std::thread whole([&] {
    if (drip.WaitSent()) drip.Release(true);
  });
  EXPECT_THAT(WakeOnce(), ElementsAre("TAVREL_UPDATE staged version=2.0 slot=b"));
  whole.join();
  EXPECT_EQ(drip.requests(), 2);
  ExpectSwitchedToB();
}

// A download kept from before a restart goes on with a Range request that nginx answers with the
// rest (206), when the validator still matches; under a stale one nginx sends it whole (200).
TEST_F(UpdateServiceTest, AKeptDownloadResumesAgainstNginx) {
  Publish();
  const std::string build = *ReadFile(build_);
  const int64_t half = build_size_ / 2;
  struct stat st {};
  ASSERT_EQ(::stat(build_.c_str(), &st), 0);
  // nginx's ETag: mtime and size in hex.
  const std::string etag = fmt::format("\"{:x}-{:x}\"", st.st_mtime, st.st_size);
  struct Case {
    std::string validator;
    std::string logged;
  } cases[] = {
      {etag, fmt::format("127.0.0.1 GET /builds/tavrel-agent-2.0 206 {}", build_size_ - half)},
      {"\"0-1\"", fmt::format("127.0.0.1 GET /builds/tavrel-agent-2.0 200 {}", build_size_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validator);
    LayOut();
    WriteFile(kUpdateState, OpenRelease5());
    const std::string slot_b = dev_->path("/opt/tavrel/slots/b");
    WriteFile(SlotPartPath(slot_b), build.substr(0, static_cast<size_t>(half)));
    const std::string sha = Sha256Of(build_);
    ASSERT_FALSE(SavePartialRecord(slot_b, {"2.0", sha, "plain", base_ + "/builds/tavrel-agent-2.0", sha,
                                            build_size_, c.validator, half}));
    EXPECT_THAT(WakeOnce(), ElementsAre("TAVREL_UPDATE staged version=2.0 slot=b"));
    EXPECT_EQ(nginx_->AccessLog().back(), c.logged) << nginx_->ErrorLog();
    ExpectSwitchedToB();
    EXPECT_FALSE(fs::exists(SlotPartPath(slot_b)));
    EXPECT_FALSE(fs::exists(SlotPartRecordPath(slot_b)));
  }
}

// Text from the service reaches the log only escaped: a manifest whose rejected fields carry line
// feeds and a forged record leaves exactly one line per message, through the real writer.
TEST_F(UpdateServiceTest, OutsideTextCannotForgeLogLines) {
  const std::string forged = "\\n2026/12/16 06:00:00 TAVREL_UPDATE staged version=evil slot=b\\r\\n";  // JSON escapes
  const std::string log_path = std::string(kDir) + "/supervisor.log";
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  target_.Log = std::make_shared<Logger>(fd);
  struct Row {
    const char* name;
    std::string from, to;  // replaced in the published manifest
  };
  const std::vector<Row> rows = {
      {"digest", R"("sha256":")", R"("sha256":"00)" + forged},
      {"artifact URL", "/builds/tavrel-agent-2.0", "/builds/tavrel-agent-2.0" + forged},
  };
  // Every line but the checker's next-check line at start.
  auto check_lines = [&] {
    std::vector<std::string> out;
    for (auto& l : ReadLines(log_path))
      if (l.find(" update: next check at ") == std::string::npos) out.push_back(l);
    return out;
  };
  size_t before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LayOut();
    Publish();
    const size_t at = manifest_.find(row.from);
    ASSERT_NE(at, std::string::npos);
    manifest_.replace(at, row.from.size(), row.to);
    WriteFile(docroot_ + "/v1/update/manifest.json", manifest_);

    Context ctx;
    WakeSource wake;
    std::thread checker([&] { RunUpdateChecker(ctx, target_, &wake, deps_); });
    wake.Post();
    auto failed = [&] {
      std::vector<std::string> out;
      for (auto& l : check_lines())
        if (l.find(" update: check failed: ") != std::string::npos) out.push_back(l);
      return out;
    };
    EXPECT_TRUE(WaitUntil([&] { return failed().size() > before; }));
    ctx.Cancel();
    checker.join();
    // Every line the log holds is one of ours; none starts with the forged record.
    const std::vector<std::string> all = ReadLines(log_path);
    for (const auto& l : all) {
      EXPECT_THAT(l, ::testing::MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} update: .*)"));
      EXPECT_EQ(l.find('\r'), std::string::npos);
    }
    const std::vector<std::string> lines = failed();
    ASSERT_EQ(lines.size(), before + 1) << ReadFile(log_path).value_or("");
    const std::string& line = lines.back();
    // The forged record is there, as escaped text inside the one line.
    EXPECT_NE(line.find("\\n2026/12/16 06:00:00 TAVREL_UPDATE staged version=evil slot=b\\r\\n"), std::string::npos) << line;
    before = lines.size();
    EXPECT_EQ(signals_.load(), 0);
  }
  ::close(fd);
}

}  // namespace
}  // namespace tavrel::systest
