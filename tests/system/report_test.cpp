// Reports to the publisher through the static server, on the real supervisor: nginx serves the
// tree and answers the report location with 204, its access log being the collection. The device
// sends nothing before a signed manifest names report_url, then each event once and in order; a
// 5xx is tried again after the back-off, a 4xx is dropped with one log line; a report server that
// never answers holds up neither a check nor the stop.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/status/events.h"
#include "tests/support.h"
#include "tests/system/harness.h"
#include "tests/system/update_service.h"
#include "tests/unit/http_server.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDir = "/run/tavrel-test/report";
constexpr const char* kDeviceHash = "77fff54c684f0428";  // of "device-42"
constexpr int64_t kT0 = 1'797'400'000'000'000'000;     // 2026-12-16, whole seconds

Ran ctl(const std::string& args) { return RunCaptured(std::string(TAVRELCTL_BIN) + " " + args, kDir); }

bool logged(const SupervisorProcess& sup, std::string_view prefix) {
  for (const auto& m : sup.Messages())
    if (m.starts_with(prefix)) return true;
  return false;
}

class ReportTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(www_ + "/v1/update");
    pki_ = MakePki(d_ + "/pki", {"updates.test"});
    ASSERT_FALSE(pki_.ca_cert.empty());
    // The reference setup of the README: the report location answers 204 and logs to its own
    // file. For the test, a marker file turns the answers into 503, and failed events get a 404.
    nginx_ = std::make_unique<Nginx>(
        d_ + "/nginx", pki_, www_, "  log_format report '$status $request_uri \"$http_user_agent\"';\n",
        "    location = /report {\n"
        "      access_log " + d_ + "/report.log report;\n"
        "      if (-f " + d_ + "/report-503) { return 503; }\n"
        "      if ($arg_event = failed) { return 404; }\n"
        "      return 204;\n"
        "    }\n");
    ASSERT_TRUE(nginx_->ok()) << nginx_->ErrorLog();
    base_ = fmt::format("https://127.0.0.1:{}", nginx_->port());

    ASSERT_EQ(ctl("keygen " + d_ + "/root").code, 0);
    ASSERT_EQ(ctl("keygen " + d_ + "/ci").code, 0);
    WriteFile("/etc/tavrel/update-keys.pem", *ReadFile(d_ + "/root.pub"));
    ASSERT_EQ(ctl(fmt::format("keys --tree {} --anchor {}/root.key {}/ci.pub", www_, d_, d_)).code, 0);
    WriteFile("/etc/tavrel/agent.yaml", fmt::format("api_base: {}/\nupdate_channel: stable\n", base_));
    WriteFile("/var/lib/tavrel/device_id", "device-42\n");

    dev_.emplace();
    dev_->InstallTestAgent("a", {"commit", "status-every=200", "hang"});
    WriteFile(dev_->path("/opt/tavrel/slots/a/version"), "1.0\n");
    dev_->SetCurrent("a");
    dev_->WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  }

  // Publishes 2.0 as manifest 5, offered to `percent` of the devices.
  Ran publish(int percent, const std::string& report_url) {
    const std::string build = d_ + "/agent-2.0";
    WriteFile(build, fmt::format("#!/bin/sh\nexec {} commit hang\n", TAVREL_TEST_AGENT_BIN));
    return ctl(fmt::format("release --tree {} --agent {} --version 2.0 --channel stable --percent {} --key {}/ci.key "
                           "--base-url {} --seq 5 --report-url '{}'",
                           www_, build, percent, d_, base_, report_url));
  }

  // The events a previous run left unsent, oldest first.
  void leaveEvents(const std::string& report_url) {
    EventLog log;
    log.ReportURL = report_url;
    AddEvent(log, MakeEvent(EventKind::Installed, "1.0", 4, "", kT0));
    AddEvent(log, MakeEvent(EventKind::Failed, "1.5", 4, "digest", kT0 + kSecond));
    AddEvent(log, MakeEvent(EventKind::Reverted, "1.5", 4, "exit_status", kT0 + 2 * kSecond));
    ASSERT_FALSE(SaveEventLog(kEventLogPath, log));
  }

  std::vector<bool> sentMarks() {
    std::vector<bool> out;
    auto log = LoadEventLog(kEventLogPath);
    if (!log) return out;
    for (const Event& e : log->Events) out.push_back(e.Sent);
    return out;
  }

  std::vector<std::string> reports() const { return ReadLines(d_ + "/report.log"); }

  StartOptions options() {
    StartOptions o;
    o.env = {"SSL_CERT_FILE=" + pki_.ca_cert, "TAVREL_REPORT_BACKOFF_MS=100"};
    return o;
  }

  const std::string d_ = kDir;
  const std::string www_ = d_ + "/www";
  TestPki pki_;
  std::unique_ptr<Nginx> nginx_;
  std::string base_;
  std::optional<Device> dev_;
};

TEST_F(ReportTest, EventsReachTheAccessLogOnceInOrderWithRetriesAndDrops) {
  // Left by an earlier run while reports were off: nothing goes out for them yet.
  leaveEvents("");
  const std::string cut_save = "/var/lib/tavrel/.events.json.12345";  // a save a kill cut short
  WriteFile(cut_save, "{\"events\": [");
  // The device trusts the server's private CA only through ca_file, which reports share with the
  // checker's requests.
  WriteFile("/etc/tavrel/agent.yaml",
            fmt::format("api_base: {}/\nupdate_channel: stable\nca_file: {}\n", base_, pki_.ca_cert));
  SupervisorProcess sup(*dev_, StartOptions{.env = {"TAVREL_REPORT_BACKOFF_MS=100"}});
  ASSERT_TRUE(WaitUntil([&] { return logged(sup, "update: next check at "); })) << sup.Stderr();
  EXPECT_FALSE(fs::exists(cut_save));
  EXPECT_NE(ctl("status").out.find("\nreports:       off\n"), std::string::npos);

  // A signed manifest names the report location (this device is not in its rollout). The server
  // is failing at first.
  WriteFile(d_ + "/report-503", "");
  const std::string report_url = base_ + "/report";
  Ran r = publish(0, report_url);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(reports().empty()) << "sent before any manifest named report_url";
  sup.Signal(SIGHUP);
  ASSERT_TRUE(sup.WaitForMessage("update: no-op action=skip reason=not_in_rollout")) << sup.Stderr();
  // Retried after the back-off, the oldest event first each time, and kept.
  ASSERT_TRUE(WaitUntil([&] { return reports().size() >= 3; })) << sup.Stderr();
  const std::string first = fmt::format(
      "/report?device={}&event=installed&version=1.0&seq=4&running=1.0&reason=&t=1797400000", kDeviceHash);
  // "tavrel-supervisor 1.4.0" says the version that its User-Agent carries.
  std::string version = RunCaptured(std::string(TAVREL_SUPERVISOR_BIN) + " --version", kDir).out;
  version = version.substr(version.find(' ') + 1);
  version = version.substr(0, version.find('\n'));
  const std::string agent = fmt::format("\"tavrel-supervisor/{}\"", version);
  for (const auto& line : reports()) EXPECT_EQ(line, "503 " + first + " " + agent);
  EXPECT_TRUE(sup.WaitForMessage(
      "update: report not sent (next try in 100ms): status 503 from " + report_url))
      << sup.Stderr();
  EXPECT_EQ(sentMarks(), (std::vector<bool>{false, false, false}));
  Ran waiting = ctl("status");
  EXPECT_NE(waiting.out.find("\nreports:       to " + report_url + ", 3 waiting\n"), std::string::npos) << waiting.out;

  // The server recovers: every event goes out once, in order; the failed one is refused (404)
  // and dropped with one line, and the one after it still goes out.
  fs::remove(d_ + "/report-503");
  ASSERT_TRUE(WaitUntil([&] { return sentMarks() == std::vector<bool>{true, true, true}; })) << sup.Stderr();
  const auto answeredLines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : reports())
      if (!line.starts_with("503 ")) lines.push_back(line);
    return lines;
  };
  // nginx writes its access-log line after the answer, so the device may mark an event sent first.
  EXPECT_TRUE(WaitUntil([&] { return answeredLines().size() >= 3; })) << sup.Stderr();
  const std::vector<std::string> answered = answeredLines();
  EXPECT_EQ(answered,
            (std::vector<std::string>{
                "204 " + first + " " + agent,
                fmt::format("404 /report?device={}&event=failed&version=1.5&seq=4&running=1.0&reason=digest"
                            "&t=1797400001 {}",
                            kDeviceHash, agent),
                fmt::format("204 /report?device={}&event=reverted&version=1.5&seq=4&running=1.0"
                            "&reason=exit_status&t=1797400002 {}",
                            kDeviceHash, agent),
            }));
  EXPECT_EQ(sup.Count("update: report dropped: failed version=1.5 seq=4: status 404 from " + report_url), 1)
      << sup.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return logged(sup, "update: reports sent again after "); })) << sup.Stderr();
  Ran sent = ctl("status --json");
  EXPECT_NE(sent.out.find(R"("reports":{"url":")" + report_url + R"(","waiting":0,"error":""})"), std::string::npos)
      << sent.out;
  sup.Signal(SIGTERM);
  ASSERT_TRUE(sup.WaitExit());
  int answers = 0;
  for (const auto& line : reports()) answers += line.starts_with("503 ") ? 0 : 1;
  EXPECT_EQ(answers, 3) << "an event was sent again";
}

// A report server that takes the request and never answers: the check runs and installs at once,
// and the stop that follows the install is not held up either.
TEST_F(ReportTest, AReportServerThatNeverAnswersDelaysNeitherACheckNorTheStop) {
  std::atomic<int> held{0};
  std::atomic<bool> closed{false};
  TestServer stall([&](Peer& p) {
    if (p.ReadHead().empty()) return;
    held++;
    p.WaitClosed();
    closed = true;
  });
  const std::string report_url = stall.Url("/report");
  leaveEvents(report_url);
  Ran r = publish(100, report_url);
  ASSERT_EQ(r.code, 0) << r.err;
  SupervisorProcess sup(*dev_, options());
  ASSERT_TRUE(WaitUntil([&] { return held.load() == 1; })) << sup.Stderr();
  sup.Signal(SIGHUP);
  ASSERT_TRUE(sup.WaitForMessage("TAVREL_UPDATE staged version=2.0 slot=b")) << sup.Stderr();
  // The check ran while the report was still waiting for its answer.
  EXPECT_FALSE(closed.load());
  auto st = sup.WaitExit();
  ASSERT_TRUE(st.has_value()) << sup.Stderr();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_EQ(held.load(), 1);
  EXPECT_FALSE(logged(sup, "update: report")) << "the report neither failed nor went out before the stop";
  // The three left behind and the install of 2.0, none of them sent.
  EXPECT_EQ(sentMarks(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(dev_->Current(), "slots/b");
}

}  // namespace
}  // namespace tavrel::systest
