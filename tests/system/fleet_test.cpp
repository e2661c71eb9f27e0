// The publisher's view of the fleet: reports sent to a real nginx (a report location answering
// 204, the access log in the stock "combined" format, rotated and gzipped as logrotate does), read
// back by the real tavrelctl; and the health gate on a raise refusing while leaving the tree byte
// for byte as it was.
#include <time.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/system/harness.h"
#include "tests/system/update_service.h"

namespace tavrel::systest {
namespace {

namespace fs = std::filesystem;

// Lies in a tmpfs that SystemTest::SetUp empties, so no test sees files of the one before. It has
// to exist before ctl runs, because the captured stderr is written to a file in it.
constexpr const char* kDir = "/run/tavrel-test/fleet";

// The arguments pass through a shell, so they are split at spaces and may hold several paths. The
// stderr file is overwritten by the next call, but each Ran keeps its own copy of the text.
Ran ctl(const std::string& args) { return RunCaptured(fmt::format("{} {}", TAVRELCTL_BIN, args), kDir); }

// A failing command ends only this helper: ASSERT_EQ returns from sh, not from the test that
// called it, though the test is marked failed.
void sh(const std::string& cmd) {
  int status = 0;
  // The parentheses make 2>&1 cover a whole `a && b` chain. Without them only the last command's
  // errors would reach the failure text.
  const std::string out = RunCommand("(" + cmd + ") 2>&1", &status);
  ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

// nginx over plain HTTP: `/report` answers 204, anything else comes from `www`; every request is
// logged in the combined format to DIR/access.log.
class ReportServer {
 public:
  // Prepares the directories and config, then starts nginx as a single foreground process: `daemon
  // off` keeps it from detaching and `master_process off` from running a separate worker. A failed
  // start is not reported here, so callers check ok() before Get.
  explicit ReportServer(const std::string& dir) {
    fs::create_directories(dir + "/tmp");
    fs::create_directories(dir + "/www");
    // Another process can take the chosen port before nginx binds it, so up to five ports are
    // tried. The port is part of the config, which is why the file is rewritten on each attempt.
    for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
      port_ = FreePort();
      // In the format string {0} is the directory and {1} the port, while doubled braces come out
      // as nginx's single ones. The temp paths point into the directory so that nginx needs none
      // of its built-in locations.
      WriteFile(dir + "/nginx.conf",
                fmt::format(R"(master_process off;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log combined;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location = /report {{ return 204; }}
  }}
}}
)",
                            dir, port_));
      auto p = std::make_unique<ServerProcess>(
          std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
          dir + "/nginx.out");
      // Kept only once it accepts connections; otherwise p is destroyed at the end of this attempt
      // and the loop goes on with a new port.
      if (p->WaitListening(port_)) proc_ = std::move(p);
    }
  }
  bool ok() const { return proc_ != nullptr; }
  // GET of `target` as a device's sender would send it; the status.
  std::string Get(const std::string& target, const std::string& agent = "tavrel-http/1") const {
    // Single quotes carry `&`, double quotes and backslashes through the shell unchanged, so
    // neither argument may hold a single quote itself. When no answer arrives curl prints 000,
    // which fails a comparison with "204" instead of passing unseen.
    return RunCommand(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -A '{}' 'http://127.0.0.1:{}{}'", agent,
                                  port_, target));
  }

 private:
  int port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

// Only the four arguments vary; seq, running and t are the same in each report. Without a reason
// the query still carries an empty `reason=`. Nothing is URL-encoded, so the values must be plain.
std::string report(const char* device, const char* event, const char* version, const char* reason = "") {
  return fmt::format("/report?device={}&event={}&version={}&seq=7&running=2.0&reason={}&t=1798624800", device, event,
                     version, reason);
}

class FleetTest : public SystemTest {};

// Builds two logs whose contents are known line by line, then checks the tool's counts as JSON, as
// a table and from standard input, and last its refusals. The order matters: the first server's
// scope ends before its log is renamed, since a running nginx would go on writing to the renamed
// file.
TEST_F(FleetTest, ReadsNginxLogsPlainGzippedAndFromStandardInput) {
  const std::string d = kDir;
  {
    ReportServer nginx(d);
    ASSERT_TRUE(nginx.ok()) << ReadFile(d + "/error.log").value_or("");
    EXPECT_EQ(nginx.Get(report("00000000000000a1", "installed", "2.1")), "204");
    EXPECT_EQ(nginx.Get(report("00000000000000a1", "reverted", "2.1", "exit_status")), "204");
    EXPECT_EQ(nginx.Get(report("00000000000000b2", "installed", "2.1")), "204");
    // Nothing was put under www, hence the 404. The request is well formed but is no report, so it
    // ends up in other_requests.
    EXPECT_EQ(nginx.Get("/v1/update/manifest.json"), "404");
    // Not a device's: the client is anyone, its user agent holds quotes and backslashes.
    EXPECT_EQ(nginx.Get(report("zz", "installed", "2.1"), R"(evil" 200 0 \"x)"), "204");
  }
  // Rotated and compressed, then a new log.
  sh(fmt::format("cd {0} && mv access.log access.log.1 && gzip -n access.log.1", d));
  {
    // Same directory, but access.log was moved away, so this nginx starts a fresh one. Device b2
    // installed in the old log and commits in the new one, which makes the tool join devices
    // across files.
    ReportServer nginx(d);
    ASSERT_TRUE(nginx.ok()) << ReadFile(d + "/error.log").value_or("");
    EXPECT_EQ(nginx.Get(report("00000000000000b2", "committed", "2.1")), "204");
    EXPECT_EQ(nginx.Get(report("00000000000000c3", "installed", "2.1")), "204");
    EXPECT_EQ(nginx.Get(report("00000000000000c3", "committed", "2.1")), "204");
    // Device a1 already reported this install in the rotated log. It adds to the number of reports
    // but not to the installs, which count devices.
    EXPECT_EQ(nginx.Get(report("00000000000000a1", "installed", "2.1")), "204");  // sent again after a 5xx
    EXPECT_EQ(nginx.Get(report("00000000000000d4", "failed", "2.2", "download")), "204");
  }
  sh(fmt::format("echo 'a line that no web server wrote' >> {}/access.log", d));
  // Five requests and the echoed line. Checking this first separates a log that came out short
  // from a wrong count by the tool.
  ASSERT_EQ(ReadLines(d + "/access.log").size(), 6u);

  const std::string logs = d + "/access.log.1.gz " + d + "/access.log";
  Ran json = ctl("fleet --json " + logs);
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // The 11 lines are 5 rotated and 6 new: 8 reports, 1 malformed, 1 invalid and 1 other request.
  // Devices a1, b2 and c3 installed 2.1 and a1 reverted it, so the share is 1 of 3, or 33.33.
  // Nobody installed 2.2, so its share is null and not 0.
  EXPECT_EQ(json.out,
            R"({"versions":{"2.1":{"installed":3,"committed":2,"reverted":1,"failed":0,"refused":0,)"
            R"("reverted_percent":33.33,"reasons":{"exit_status":1}},"2.2":{"installed":0,"committed":0,)"
            R"("reverted":0,"failed":1,"refused":0,"reverted_percent":null,"reasons":{"download":1}}},"lines":11,)"
            R"("reports":8,"malformed":1,"invalid_reports":1,"other_requests":1,"before_since":0,"uncounted":0})"
            "\n");

  // The requests were made moments ago, so a window of one hour drops none and the table shows the
  // same counts as the JSON. The missing share of 2.2 appears as a dash.
  Ran text = ctl("fleet --since 1h " + logs);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "VERSION          INSTALLED COMMITTED REVERTED    SHARE FAILED REFUSED  REASONS\n"
            "2.1                      3         2        1    33.3%      0       0  exit_status 1\n"
            "2.2                      0         0        0        -      1       0  download 1\n");
  // The table has no place for skipped lines, so they are summed up on stderr. With --json the
  // same counts are fields of the output and stderr stays empty.
  EXPECT_EQ(text.err, "tavrelctl: fleet: 1 malformed line skipped, 1 invalid report skipped (of 11 lines)\n");

  // The compressed log on standard input, and a window that starts after every line.
  Ran piped = RunCaptured(fmt::format("{} fleet --json --since 2999-01-01T00:00:00Z - < {}/access.log.1.gz",
                                      TAVRELCTL_BIN, d),
                          kDir);
  ASSERT_EQ(piped.code, 0) << piped.err;
  // All five lines fall before the window and are counted there alone: the bad device id and the
  // 404 no longer show up as invalid_reports or other_requests.
  EXPECT_NE(piped.out.find(R"("versions":{},"lines":5,"reports":0,"malformed":0,"invalid_reports":0,)"
                           R"("other_requests":0,"before_since":5,)"),
            std::string::npos)
      << piped.out;

  struct Case {
    std::string args, err;
  };
  // Both cases must exit with 1, print nothing on stdout and give exactly this message.
  const Case bad[] = {
      {"fleet " + d + "/missing.log", "tavrelctl: fleet: open " + d + "/missing.log: No such file or directory\n"},
      {"fleet --since yesterday " + logs,
       "tavrelctl: --since \"yesterday\": want an RFC 3339 time or a duration such as 24h, 30m or 7d\n"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.args);
    Ran r = ctl(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by path and so sorted, which lets two snapshots be compared with == whatever order the
  // directory is read in. Modes, times and empty directories are not part of it.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string()).value_or("?");
  return files;
}

// Releases 2.1 at 5%, writes a canary log with a bad outcome and then tries rollouts against it.
// The steps build on each other: the refusals and the dry run must leave the tree at 5%, the halt
// then sets it to 0%, and the previews read that result.
TEST_F(FleetTest, HealthGateRefusesARaiseAndLeavesTheTreeAsItWas) {
  const std::string d = kDir;
  fs::create_directories(d);
  // keygen leaves release.key, used for signing here, and release.pub, used by verify further
  // down. The two lines in ids are the fleet that the previews count.
  sh(fmt::format("cd {0} && {1} keygen release >/dev/null && cp {2} agent && printf 'device-1\\ndevice-2\\n' > ids",
                 d, TAVRELCTL_BIN, TAVREL_AGENT_BIN));
  const std::string key = "--tree " + d + "/www --key " + d + "/release.key";
  Ran released = ctl(fmt::format("release {} --agent {}/agent --version 2.1 --channel stable --percent 5 "
                                 "--base-url https://updates.test",
                                 key, d));
  ASSERT_EQ(released.code, 0) << released.err;
  // One canary took 2.1 and reverted it; another committed it.
  WriteFile(d + "/canary.log",
            "192.0.2.1 - - [30/Dec/2026:10:00:00 +0000] \"GET /report?device=00000000000000a1&event=installed&"
            "version=2.1 HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n"
            "192.0.2.1 - - [30/Dec/2026:10:05:00 +0000] \"GET /report?device=00000000000000a1&event=reverted&"
            "version=2.1&reason=commit_deadline HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n"
            "192.0.2.2 - - [30/Dec/2026:10:00:00 +0000] \"GET /report?device=00000000000000b2&event=installed&"
            "version=2.1 HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n"
            "192.0.2.2 - - [30/Dec/2026:10:01:00 +0000] \"GET /report?device=00000000000000b2&event=committed&"
            "version=2.1 HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n");
  // -k keeps the plain log next to the compressed one, so the loop below can feed the gate both.
  sh(fmt::format("gzip -n -k {}/canary.log", d));

  const auto before = snapshot(d + "/www");
  for (const std::string& log : {d + "/canary.log", d + "/canary.log.gz"}) {
    SCOPED_TRACE(log);
    Ran raise = ctl(fmt::format("rollout {} --channel stable --percent 100 --health {}", key, log));
    EXPECT_EQ(raise.code, 1);
    EXPECT_EQ(raise.out, "");
    // Two devices installed and one reverted, so 50.0% stands against the 5.0% that applies when
    // --max-reverted is not given.
    EXPECT_EQ(raise.err,
              "tavrelctl: health gate: 2.1 reverted on 1 of 2 devices that installed it (50.0%), 1 committed: more "
              "than the allowed 5.0% reverted; channel stable stays at 5% (lowering, and halting with --percent 0, "
              "is never held back)\n");
    EXPECT_EQ(snapshot(d + "/www"), before) << "nothing in the tree changed";
  }
  // A share of exactly 50% passes a limit of 50%, as only more than the limit is refused. That
  // leaves --min-committed as the reason: 1 committed where 2 are asked for.
  Ran few = ctl(fmt::format("rollout {} --channel stable --percent 10 --health {}/canary.log --max-reverted 50% "
                            "--min-committed 2",
                            key, d));
  EXPECT_EQ(few.code, 1);
  EXPECT_NE(few.err.find("1 committed: fewer than the 2 committed that --min-committed asks for"), std::string::npos)
      << few.err;
  EXPECT_EQ(snapshot(d + "/www"), before);

  // A dry run of an allowed raise: the manifest on standard output, verifiable, and nothing written.
  Ran dry = ctl(fmt::format("rollout {} --channel stable --percent 50 --health {}/canary.log --max-reverted 50% "
                            "--dry-run",
                            key, d));
  ASSERT_EQ(dry.code, 0) << dry.err;
  // The summary goes to stderr because stdout carries the manifest itself, which is saved below
  // and verified as a file.
  EXPECT_NE(dry.err.find("dry run: nothing written; " + d + "/www/v1/update/manifest.json would change:\n"
                         "  channels.stable: 2.1 at 5% -> 2.1 at 50%\n"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(snapshot(d + "/www"), before);
  WriteFile(d + "/dry.json", dry.out);
  Ran verified = ctl(fmt::format("verify --keys {0}/release.pub {0}/dry.json", d));
  EXPECT_EQ(verified.code, 0) << verified.err;

  // Halting is never held back, however the logs look; seq stays.
  Ran halt = ctl(fmt::format("rollout {} --channel stable --percent 0 --health {}/canary.log", key, d));
  // The same log with the default limit refused the raise above, yet lowering to 0 goes through.
  ASSERT_EQ(halt.code, 0) << halt.err;
  const std::string manifest = ReadFile(d + "/www/v1/update/manifest.json").value_or("");
  EXPECT_NE(manifest.find(R"("stable":{"rollout_percent":0,"version":"2.1"})"), std::string::npos) << manifest;
  // The release was the first in this tree and got seq 1; changing only the share does not advance
  // it.
  EXPECT_NE(manifest.find(R"("seq":1,)"), std::string::npos) << manifest;

  // The preview takes the version and the share from the tree.
  Ran preview = ctl(fmt::format("rollout preview --tree {0}/www --percent 100 {0}/ids", d));
  ASSERT_EQ(preview.code, 0) << preview.err;
  // The tree stands at 0% after the halt, so 2 of 2 shows that --percent overrides the stored
  // share. The next call omits it and gets 0 of 2.
  EXPECT_NE(preview.out.find("2 of 2 devices take 2.1 at 100%"), std::string::npos) << preview.out;
  Ran halted = ctl(fmt::format("rollout preview --tree {0}/www {0}/ids", d));
  ASSERT_EQ(halted.code, 0) << halted.err;
  EXPECT_NE(halted.out.find("0 of 2 devices take 2.1 at 0%"), std::string::npos) << halted.out;
}

// The README's commands for watching a rollout, run as they are written: after 2.0.0 and then 2.1.0
// at 5 % were released, and with logs of the last hours in which three devices committed 2.1.0:
// fleet, a raise the health gate lets through, the halt, and the previous build sent back under a
// new seq.
TEST_F(FleetTest, ReadmeWatchingARolloutCommandsRunVerbatim) {
  const std::string d = std::string(kDir) + "/publisher";
  // Also creates kDir above it, which RunCaptured needs for the stderr file.
  fs::create_directories(d + "/build");
  const std::string readme = ReadFile(std::string(TAVREL_SOURCE_DIR) + "/README.md").value_or("");
  const std::string script = ReadmeBlocks(readme, "### Watching a rollout");
  // An unreadable README or a renamed heading gives an empty script, which bash would run
  // successfully. This line makes that fail, and pins the two log names that the test creates
  // below.
  ASSERT_NE(script.find("--health access.log --health access.log.1.gz"), std::string::npos) << script;
  WriteFile(d + "/commands.sh", script);

  // The line appended to the 2.0.0 copy makes its bytes differ from the 2.1.0 build, so the two
  // releases are distinct files.
  sh(fmt::format("cd {0} && {1} keygen release >/dev/null && cp {2} build/tavrel-agent && "
                 "cp {2} build/tavrel-agent-2.0.0 && echo '# 2.0.0' >> build/tavrel-agent-2.0.0 && "
                 "printf 'device-1\\ndevice-2\\n' > fleet-ids.txt",
                 d, TAVRELCTL_BIN, TAVREL_AGENT_BIN));
  const std::string release = fmt::format("cd {} && {} release --tree www --channel stable --key release.key "
                                          "--base-url https://updates.example.com ",
                                          d, TAVRELCTL_BIN);
  // This release takes seq 1 and the next one seq 2. The final check for seq 3 counts on exactly
  // these two coming before the script.
  sh(release + "--agent build/tavrel-agent-2.0.0 --version 2.0.0 --percent 100");
  sh(release + "--agent build/tavrel-agent --version 2.1.0 --percent 5");

  // An hour ago by the server's clock, in the log's own time format.
  const time_t hour_ago = ::time(nullptr) - 3600;
  // Broken down in UTC because the format string below ends in a fixed +0000.
  tm utc{};
  ::gmtime_r(&hour_ago, &utc);
  char stamp[64];
  ::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  std::string older, newer;
  // Each device's install goes to the older log and its commit to the newer one, so 3 installed
  // and 3 committed appear only if both files are read. Device 1 is written as 0000000000000001.
  for (int i = 1; i <= 3; ++i) {
    const auto line = [&](const char* event) {
      return fmt::format("192.0.2.{} - - [{}] \"GET /report?device={:016x}&event={}&version=2.1.0&seq=2&running=2.0.0"
                         "&reason=&t=1 HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n",
                         i, stamp, i, event);
    };
    older += line("installed");
    newer += line("committed");
  }
  WriteFile(d + "/access.log.1", older);
  WriteFile(d + "/access.log", newer);
  // Replaces access.log.1 with access.log.1.gz, the name the script passes to --health.
  sh(fmt::format("gzip -n {}/access.log.1", d));

  // The script calls the tool by its bare name, so the directory of the tested binary goes first.
  // $PATH is left for the shell to expand.
  const std::string path = "PATH=" + fs::path(TAVRELCTL_BIN).parent_path().string() + ":$PATH";
  // With -e the first failing command ends the script and its status reaches the assertion; -x
  // puts each command on stderr, where a failure message shows it.
  Ran ran = RunCaptured(fmt::format("cd {} && {} bash -ex commands.sh", d, path), kDir);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("2.1.0                    3         3        0     0.0%      0       0  -\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("health: 2.1.0 reverted on 0 of 3 devices that installed it (0.0%), 3 committed"),
            std::string::npos)
      << ran.out;
  const std::string manifest = ReadFile(d + "/www/v1/update/manifest.json").value_or("");
  // Of the script's steps only the return to 2.0.0 advances seq, from 2 to 3. The next line shows
  // that build offered to the whole channel again.
  EXPECT_NE(manifest.find(R"("seq":3,)"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"("stable":{"rollout_percent":100,"version":"2.0.0"})"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace tavrel::systest
