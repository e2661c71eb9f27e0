// Whether the real supervisor starts its update checker: a broken configuration or device
// identity disables only the checker, with at most one log line, and the agent is supervised as
// before.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

constexpr const char* kEnvConfig = "/run/tavrel-test/agent.yaml";
constexpr const char* kDefaultConfig = "/etc/tavrel/agent.yaml";
constexpr const char* kDeviceID = "/var/lib/tavrel/device_id";
constexpr const char* kRuns = "/run/tavrel-test/runs";

// The number of threads of a process.
int Threads(pid_t pid) {
  for (const auto& line : ReadLines("/proc/" + std::to_string(pid) + "/status"))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

struct StartupCase {
  const char* name;
  const char* config_path;          // where the configuration is written; nullptr for none
  const char* config;
  bool via_env;                     // the path is given in TAVREL_CONFIG
  std::optional<std::string> device_id;  // nullopt: no identity file
  std::vector<std::string> want;    // the supervisor's lines about the checker
  bool checker;                     // whether the checker's thread runs
};

TEST_F(SystemTest, UpdateCheckerStartsOnlyWithConfigurationAndIdentity) {
  const std::string bad_syntax = "api_base: https://updates.test\nupdate_channel: beta: gamma\n";
  const std::string unknown_key = "api_base: https://updates.test\nupdate-channel: beta\n";
  const std::string good = "api_base: https://updates.test\nupdate_channel: beta\n";
  const std::string disabled = "supervisor: update checker disabled: ";
  const std::string syntax_line = disabled + "config: parse config " + kEnvConfig +
                                  ": yaml: line 2, column 21: illegal map value";
  const std::string missing_id =
      disabled + "device_id: open /var/lib/tavrel/device_id: No such file or directory";
  const std::vector<StartupCase> cases = {
      {"syntax error in the file TAVREL_CONFIG names", kEnvConfig, bad_syntax.c_str(), true, "device-1\n",
       {syntax_line}, false},
      {"unknown key in the default file", kDefaultConfig, unknown_key.c_str(), false, "device-1\n",
       {disabled + "config: parse config /etc/tavrel/agent.yaml: yaml: line 2: unknown key \"update-channel\""},
       false},
      {"no identity file", kDefaultConfig, good.c_str(), false, std::nullopt, {missing_id}, false},
      {"no configuration file: the defaults, so the checker runs", nullptr, "", false, "device-1\n", {}, true},
      {"api_base empty in the file TAVREL_CONFIG names", kEnvConfig, "api_base: \"\"\nupdate_channel: beta\n", true,
       "device-1\n", {disabled + "api_base not set in " + kEnvConfig}, false},
      {"blank identity: no line", kDefaultConfig, good.c_str(), false, "  \n\t\n \n", {}, false},
      {"configuration and identity broken: the configuration line only", kEnvConfig, bad_syntax.c_str(), true,
       std::nullopt, {syntax_line}, false},
      {"both fine: the checker runs and says nothing", kDefaultConfig, good.c_str(), false, " device-1 \n", {},
       true},
  };
  // The supervisor's threads with an agent running: main, signals, watchdog, control socket, and
  // the checker when it was started. Rows without the checker must all have the same count, one
  // fewer than rows with it.
  std::optional<int> without, with;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    dev.InstallTestAgent("a", {std::string("mark=") + kRuns, "hang"});
    dev.SetCurrent("a");
    dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
    if (c.config_path) WriteFile(c.config_path, c.config);
    if (c.device_id) WriteFile(kDeviceID, *c.device_id);
    NotifyListener notify("/run/tavrel-test/notify");
    std::vector<std::string> env = {notify.env()};
    if (c.via_env) env.push_back(std::string("TAVREL_CONFIG=") + c.config_path);

    SupervisorProcess sup(dev, StartOptions{.env = env});
    // Supervised as ever: the agent runs and the service manager hears of it.
    ASSERT_TRUE(notify.WaitFor("READY=1")) << sup.Stderr();
    ASSERT_TRUE(WaitUntil([] { return ReadLines(kRuns).size() == 1; })) << sup.Stderr();
    const int threads = Threads(sup.pid());
    std::optional<int>& same = c.checker ? with : without;
    if (same) {
      EXPECT_EQ(threads, *same) << "rows that should have the same threads differ";
    }
    same = threads;
    sup.Signal(SIGTERM);
    auto status = sup.WaitExit();
    ASSERT_TRUE(status.has_value()) << sup.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

    // The start-up decision is logged before the run loop starts, so it is in by now.
    std::vector<std::string> about_checker;
    bool next_check = false;  // the running checker's one line at start
    for (const auto& m : sup.Messages()) {
      if (m.starts_with("update: next check at ")) {
        next_check = true;
      } else if (m.starts_with("supervisor: update checker") || m.starts_with("update: ")) {
        about_checker.push_back(m);
      }
    }
    EXPECT_EQ(about_checker, c.want) << sup.Stderr();
    EXPECT_EQ(next_check, c.checker) << sup.Stderr();
  }
  ASSERT_TRUE(with && without);
  // The checker's thread and the report sender's.
  EXPECT_EQ(*with, *without + 2) << "threads with the checker and without it";
}

// What an attacker or a careless operator can put at the paths the supervisor reads at start: each
// ends in its error line, the agent is supervised as before where it can be, and SIGTERM still
// stops the process with status 0 (a blocking open of a FIFO used to hold it forever).
TEST_F(SystemTest, HostileFilesNeverHoldUpTheStop) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb.append("a").append(std::to_string(i)).append(": &a").append(std::to_string(i)).append(" [");
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  const std::string disabled = "supervisor: update checker disabled: ";
  struct Row {
    const char* name;
    const char* path;
    std::function<void(const std::string&)> make;
    std::string line;  // logged before the stop
    bool agent_runs;
  };
  auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const std::vector<Row> rows = {
      {"FIFO as the configuration", kDefaultConfig, fifo,
       disabled + "config: read config /etc/tavrel/agent.yaml: read /etc/tavrel/agent.yaml: not a regular file", true},
      {"alias loop in the configuration", kDefaultConfig,
       [](const std::string& p) { WriteFile(p, "api_base: &a [*a]\n"); },
       disabled + "config: parse config /etc/tavrel/agent.yaml: yaml: line 1: anchors are not allowed", true},
      {"alias bomb in the configuration", kDefaultConfig, [&](const std::string& p) { WriteFile(p, bomb); },
       disabled + "config: parse config /etc/tavrel/agent.yaml: yaml: line 1: anchors are not allowed", true},
      {"FIFO as the identity", kDeviceID, fifo,
       disabled + "device_id: read /var/lib/tavrel/device_id: not a regular file", true},
      {"/dev/zero as the identity", kDeviceID,
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       disabled + "device_id: read /var/lib/tavrel/device_id: not a regular file", true},
      {"FIFO as state.json", "/opt/tavrel/state.json",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "supervisor: run error: load state: read /opt/tavrel/state.json: not a regular file", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetMounts();
    Device dev;
    dev.InstallTestAgent("a", {std::string("mark=") + kRuns, "hang"});
    dev.SetCurrent("a");
    dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
    WriteFile(kDeviceID, "device-1\n");
    WriteFile(kDefaultConfig, "api_base: https://updates.test\n");  // so that the identity is read
    ::unlink(row.path);
    row.make(row.path);
    SupervisorProcess sup(dev);
    ASSERT_TRUE(sup.WaitForMessage(row.line)) << sup.Stderr();
    if (row.agent_runs) {
      ASSERT_TRUE(WaitUntil([] { return ReadLines(kRuns).size() == 1; })) << sup.Stderr();
    }
    sup.Signal(SIGTERM);
    auto status = sup.WaitExit();
    ASSERT_TRUE(status.has_value()) << sup.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }
}

}  // namespace
}  // namespace tavrel::systest
