// Name lookup in the real static programs: the host of api_base is found in /etc/hosts (a test
// file bind-mounted over it in this namespace), and the lookup opens no name-service configuration
// or module (each program is traced with strace while it looks the name up).
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

constexpr const char* kDir = "/run/tavrel-test/lookup";
constexpr const char* kHost = "update-host.test";

// A loopback port that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
    ADD_FAILURE() << "bind: " << std::strerror(errno);
  ::close(fd);
  return ntohs(sin.sin_port);
}

// The files a traced program opened that have to do with name lookup.
struct Opened {
  bool hosts = false, resolv_conf = false;
  std::vector<std::string> name_service;  // nsswitch.conf, libnss_* modules
};
Opened openedFiles(const std::string& trace) {
  Opened o;
  for (const auto& line : ReadLines(trace)) {
    if (line.find("\"/etc/hosts\"") != std::string::npos) o.hosts = true;
    if (line.find("\"/etc/resolv.conf\"") != std::string::npos) o.resolv_conf = true;
    if (line.find("nsswitch.conf") != std::string::npos || line.find("libnss_") != std::string::npos)
      o.name_service.push_back(line);
  }
  return o;
}

// The first message of `sup` that starts with `prefix`; empty when none.
std::string firstWith(const SupervisorProcess& sup, std::string_view prefix) {
  for (const auto& m : sup.Messages())
    if (m.starts_with(prefix)) return m;
  return "";
}

// Whether every thread of `pid` is traced.
bool allTraced(pid_t pid) {
  std::error_code ec;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++threads;
    for (const auto& line : ReadLines(task.path().string() + "/status"))
      if (line.starts_with("TracerPid:") && std::stoi(line.substr(10)) == 0) return false;
  }
  return threads > 0;
}

class NameLookupTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    if (RunCommand("command -v strace").empty()) GTEST_SKIP() << "strace is not installed";
    std::filesystem::create_directories(kDir);
    hosts_ = std::string(kDir) + "/hosts";
    WriteFile(hosts_, fmt::format("# only in the test's hosts file\n127.0.0.1 {}\n", kHost));
    ASSERT_EQ(::mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_ = true;
    port_ = closedPort();
    WriteFile("/etc/tavrel/agent.yaml", fmt::format("api_base: http://{}:{}/\nupdate_channel: stable\n", kHost, port_));
    WriteFile("/var/lib/tavrel/device_id", "device-7\n");
  }
  void TearDown() override {
    if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
  }
  // What a fetch from api_base fails with once the name resolved through the hosts file.
  std::string refused() const { return fmt::format("dial tcp 127.0.0.1:{}: connection refused", port_); }

  std::string hosts_;
  bool mounted_ = false;
  int port_ = 0;
};

TEST_F(NameLookupTest, UpdateCheckOfTavrelctlResolvesWithoutNameServiceModules) {
  const std::string trace = std::string(kDir) + "/trace.ctl";
  Ran r = RunCaptured(fmt::format("strace -f -qq -e trace=open,openat -o {} {} update check --update-state {}/none.json",
                                  trace, TAVRELCTL_BIN, kDir),
                      kDir);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find(refused()), std::string::npos) << r.err;
  const Opened o = openedFiles(trace);
  EXPECT_TRUE(o.hosts);
  EXPECT_TRUE(o.resolv_conf);
  EXPECT_EQ(o.name_service, std::vector<std::string>{});
}

TEST_F(NameLookupTest, UpdateCheckOfTheSupervisorResolvesWithoutNameServiceModules) {
  Device dev;
  dev.InstallTestAgent("a", {"commit", "hang"});
  dev.SetCurrent("a");
  dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  SupervisorProcess sup(dev);
  ASSERT_TRUE(WaitUntil([&] { return !firstWith(sup, "update: next check at ").empty(); })) << sup.Stderr();
  // Traced from here on: every thread, the update checker's included.
  const std::string trace = std::string(kDir) + "/trace.supervisor";
  const pid_t strace = ::fork();
  ASSERT_GE(strace, 0);
  if (strace == 0) {
    const std::string pid = std::to_string(sup.pid());
    ::execlp("strace", "strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace.c_str(), "-p", pid.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool traced = WaitUntil([&] { return allTraced(sup.pid()); });
  if (traced) {
    sup.Signal(SIGHUP);
    EXPECT_TRUE(WaitUntil([&] { return !firstWith(sup, "update: check failed: ").empty(); })) << sup.Stderr();
  }
  ::kill(strace, SIGINT);  // detaches
  int status = 0;
  ::waitpid(strace, &status, 0);
  ASSERT_TRUE(traced) << "strace did not attach";
  EXPECT_NE(firstWith(sup, "update: check failed: ").find(refused()), std::string::npos) << sup.Stderr();
  const Opened o = openedFiles(trace);
  EXPECT_TRUE(o.hosts);
  EXPECT_TRUE(o.resolv_conf);
  EXPECT_EQ(o.name_service, std::vector<std::string>{});
  sup.Signal(SIGTERM);
  EXPECT_TRUE(sup.WaitExit());
}

}  // namespace
}  // namespace tavrel::systest
