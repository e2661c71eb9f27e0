// The agent process as the real supervisor starts it, the real tavrel-agent, and how both
// programs are linked.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

using ::testing::ElementsAreArray;

std::string FdTarget(pid_t pid, int fd) {
  char buf[256];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// What the agent inherits: the supervisor's environment with exactly one TAVREL_SUPERVISOR_SOCK,
// the null device as input, the supervisor's own output descriptors, and nothing else.
struct EnvCase {
  const char* name;
  std::vector<std::string> env;  // the supervisor's environment
  std::vector<std::string> agent_env;
};

TEST_F(SystemTest, AgentEnvironmentAndDescriptors) {
  const std::string path = "PATH=/usr/bin:/bin";
  const std::string notify = "NOTIFY_SOCKET=/run/tavrel-test/notify";
  const std::string sock = "TAVREL_SUPERVISOR_SOCK=/run/tavrel/supervisor.sock";
  const std::vector<EnvCase> cases = {
      {"not set before", {path, notify, "FOO=bar"}, {path, notify, "FOO=bar", sock}},
      {"set to another path", {path, "TAVREL_SUPERVISOR_SOCK=/run/tavrel-test/other.sock", notify},
       {path, notify, sock}},
      {"set twice", {"TAVREL_SUPERVISOR_SOCK=/run/tavrel-test/one.sock", path, "TAVREL_SUPERVISOR_SOCK=/run/tavrel-test/two.sock"},
       {path, sock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    // The shell's own initial environment, as the supervisor passed it (before the shell
    // imports it), then the test agent lists the descriptors it inherited through the exec.
    dev.InstallScript("a", std::string("#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > /run/tavrel-test/env\nexec '") +
                               TAVREL_TEST_AGENT_BIN + "' fds=/run/tavrel-test/fds mark=/run/tavrel-test/runs hang\n");
    dev.SetCurrent("a");
    dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
    // A descriptor the supervisor itself inherited, as from a service manager, is not the agent's.
    int held = ::open("/run/tavrel-test/held", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 3);

    SupervisorProcess sup(dev, {.env = c.env, .inherit_fds = {held}});
    ASSERT_TRUE(WaitUntil([] { return ReadLines("/run/tavrel-test/runs").size() == 1; })) << sup.Stderr();
    ::close(held);
    EXPECT_THAT(ReadLines("/run/tavrel-test/env"), ElementsAreArray(c.agent_env));
    EXPECT_THAT(ReadLines("/run/tavrel-test/runs"), ElementsAreArray({"/run/tavrel/supervisor.sock"}));
    const std::vector<std::string> fds = {"0 /dev/null", "1 " + FdTarget(sup.pid(), 1), "2 " + FdTarget(sup.pid(), 2)};
    EXPECT_THAT(ReadLines("/run/tavrel-test/fds"), ElementsAreArray(fds));
    EXPECT_EQ(FdTarget(sup.pid(), held), "/run/tavrel-test/held") << "precondition: the supervisor holds it";

    sup.Signal(SIGTERM);
    auto status = sup.WaitExit();
    ASSERT_TRUE(status.has_value()) << sup.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

// Whether `pid` names a process that has not been reaped (a zombie counts: it was not reaped).
bool Exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The children of `parent` that have exited and wait to be reaped.
int ZombieChildren(pid_t parent) {
  int zombies = 0;
  for (const auto& line : ReadLines("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                   "/children")) {
    std::istringstream in(line);
    for (pid_t pid; in >> pid;) {
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
      const size_t close = stat.rfind(')');
      zombies += close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z' ? 1 : 0;
    }
  }
  return zombies;
}

std::vector<pid_t> Pids(size_t first, size_t count) {
  std::vector<pid_t> out;
  const auto lines = ReadLines("/run/tavrel-test/pids");
  for (size_t i = first; i - first < count && i < lines.size(); ++i) out.push_back(std::atoi(lines[i].c_str()));
  return out;
}

// What an agent starts ends with its run, however it detached: a child in a new session, the
// grandchild of a double fork, a child that ignores every signal but SIGKILL. None survives the
// end of its run (the agent's exit) or the supervisor's stop, and the orphans that exit during a
// run are reaped rather than left as zombies.
TEST_F(SystemTest, AgentDescendantsEndWithTheRun) {
  struct Case {
    const char* name;
    const char* tail;  // how the agent's run goes on after it started its processes
  } cases[] = {
      {"agent exits, then the next run is stopped", "exit 3"},
      {"run stopped", "exec sleep 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev;
    // Each process appends its own pid ($$ of a new shell) to the list before it becomes a sleep;
    // the grandchildren of the short double forks exit at once and only need reaping.
    dev.InstallScript("a", std::string(R"sh(#!/bin/sh
exec >/dev/null 2>&1
L=/run/tavrel-test/pids
n=$(cat $L 2>/dev/null | wc -l)
setsid sh -c 'echo $$ >> /run/tavrel-test/pids; exec sleep 1000' &
sh -c 'sh -c "echo \$\$ >> /run/tavrel-test/pids; exec sleep 1000" & exit 0'
sh -c 'trap "" HUP INT QUIT TERM USR1 USR2 PIPE ALRM; echo $$ >> /run/tavrel-test/pids; exec sleep 1000' &
i=0; while [ $i -lt 20 ]; do sh -c 'true & exit 0'; i=$((i+1)); done
while [ "$(wc -l < $L)" -lt $((n + 3)) ]; do sleep 0.01; done
echo run >> /run/tavrel-test/runs
)sh") + c.tail + "\n");
    dev.SetCurrent("a");
    dev.WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");

    SupervisorProcess sup(dev);
    ASSERT_TRUE(WaitUntil([] { return ReadLines("/run/tavrel-test/runs").size() == 1; })) << sup.Stderr();
    const std::vector<pid_t> first = Pids(0, 3);
    ASSERT_EQ(first.size(), 3u);
    size_t runs = 1;
    if (std::string(c.tail).starts_with("exit")) {
      // The next run starts only once the first one's processes are gone.
      ASSERT_TRUE(WaitUntil([] { return ReadLines("/run/tavrel-test/runs").size() == 2; })) << sup.Stderr();
      for (pid_t pid : first) EXPECT_FALSE(Exists(pid)) << "pid " << pid << " outlived its run";
      runs = 2;
    }
    // The orphans that exited during the running run were reaped.
    EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(sup.pid()) == 0; })) << ZombieChildren(sup.pid()) << " zombies";
    sup.Signal(SIGTERM);
    auto status = sup.WaitExit();
    ASSERT_TRUE(status.has_value()) << sup.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::vector<pid_t> all = Pids(0, SIZE_MAX);
    EXPECT_GE(all.size(), 3 * runs);
    for (pid_t pid : all) {
      EXPECT_FALSE(Exists(pid)) << "pid " << pid << " outlived the supervisor's stop";
      if (Exists(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// Started by hand, with arguments and no environment, or with a live socket named in its
// environment: status 0 at once, no output, no connection.
TEST_F(SystemTest, RealAgentExitsAtOnceSilently) {
  int status = -1;
  EXPECT_EQ(RunCommand(std::string("env -i '") + TAVREL_AGENT_BIN + "' --help extra </dev/null 2>&1", &status), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  const std::string sock = "/run/tavrel-test/agent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);
  EXPECT_EQ(RunCommand("TAVREL_SUPERVISOR_SOCK=" + sock + " '" + TAVREL_AGENT_BIN + "' </dev/null 2>&1", &status),
            "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  // It has exited, so a connection it made would be waiting in the backlog now.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

TEST_F(SystemTest, ProgramsAreStaticallyLinked) {
  for (const char* bin : {TAVREL_SUPERVISOR_BIN, TAVREL_AGENT_BIN, TAVRELCTL_BIN}) {
    SCOPED_TRACE(bin);
    EXPECT_THAT(RunCommand(std::string("file -b '") + bin + "'"), ::testing::HasSubstr("statically linked"));
    EXPECT_THAT(RunCommand(std::string("ldd '") + bin + "' 2>&1"), ::testing::HasSubstr("not a dynamic executable"));
  }
}

}  // namespace
}  // namespace tavrel::systest
