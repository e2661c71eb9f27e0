// The control socket of the real supervisor, spoken to directly by the test: the line protocol,
// clients that never finish their line, and peers of another user.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

constexpr const char* kStaged = R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":"2.0"})";
constexpr const char* kCommitted = R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})";
constexpr const char* kNotCommitted =
    R"({"active_slot":"a","boot_count":2,"bad_versions":null,"staged_version":"2.0"})";

// A device whose agent neither commits nor reports, so that whatever the run records comes from
// the test's own connections.
Device SilentDevice(const char* stored = kStaged) {
  Device dev;
  dev.InstallTestAgent("a", {"mark=/run/tavrel-test/runs", "hang"});
  dev.SetCurrent("a");
  dev.WriteState(stored);
  return dev;
}

void WaitForAgent(const SupervisorProcess& sup) {
  ASSERT_TRUE(WaitUntil([] { return ReadLines("/run/tavrel-test/runs").size() == 1; })) << sup.Stderr();
}

void StopCleanly(SupervisorProcess& sup) {
  sup.Signal(SIGTERM);
  auto status = sup.WaitExit();
  ASSERT_TRUE(status.has_value()) << sup.Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// One request per supervisor run. Whether a commit counted shows in state.json after the stop;
// that a status report was recorded shows in the keep-alives (watchdog_test.cpp).
struct ProtocolCase {
  const char* name;
  std::string request;
  bool close_write;  // send end of input after the request
  std::string reply;
  bool commits;
};

TEST_F(SystemTest, ControlProtocol) {
  const std::string big(10 * 1024, 'x');
  const std::vector<ProtocolCase> cases = {
      {"commit", "commit\n", false, "ok\n", true},
      {"commit then end of input", "commit", true, "", false},
      {"commit CR LF", "commit\r\n", false, "", false},
      {"upper case", "COMMIT\n", false, "", false},
      {"empty line", "\n", false, "", false},
      {"other text", "hello\n", false, "", false},
      {"nothing, end of input", "", true, "", false},
      {"status then end of input", "status", true, "ok\n", false},
      {"status line", "status\n", false, "ok\n", false},
      {"status with more letters", "statusXYZ\n", false, "ok\n", false},
      {"two lines, commit first", "commit\nhello\n", false, "ok\n", true},
      {"two lines, commit second", "hello\ncommit\n", false, "", false},
      {"two lines, status first", "status\ncommit\n", false, "ok\n", false},
      // Past the cap the supervisor acts on what it has without waiting for the line's end (the
      // connection stays open from this side, so a reply proves it did not wait for it).
      {"10 KB status line without line feed", "status" + big, false, "ok\n", false},
      {"10 KB without line feed", big, false, "", false},
      {"commit after 10 KB", big + "commit\n", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMounts();
    Device dev = SilentDevice();
    SupervisorProcess sup(dev);
    WaitForAgent(sup);
    EXPECT_EQ(Request(dev.sock(), c.request, c.close_write), c.reply);
    StopCleanly(sup);
    EXPECT_EQ(dev.State(), c.commits ? kCommitted : kNotCommitted);
  }
}

// Clients that connect and never finish their line hold up neither other clients nor the stop.
TEST_F(SystemTest, StalledClientsDelayNobody) {
  Device dev = SilentDevice();
  SupervisorProcess sup(dev);
  WaitForAgent(sup);

  // Served one after the other, twenty stalled clients would hold the next one back for twenty
  // line deadlines, far beyond the wait of Request.
  std::vector<std::unique_ptr<ControlConn>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<ControlConn>(dev.sock()));
    ASSERT_TRUE(stalled.back()->connected()) << std::strerror(stalled.back()->connect_errno());
    stalled.back()->Send("sta");
  }
  EXPECT_EQ(Request(dev.sock(), "status\n", false), "ok\n");
  EXPECT_EQ(Request(dev.sock(), "commit\n", false), "ok\n");

  // Each stalled connection is closed at its deadline, without a reply.
  for (const auto& conn : stalled) EXPECT_EQ(conn->ReadUntilClosed(), "");

  // One still stalled when the stop comes does not hold up the exit.
  ControlConn last(dev.sock());
  ASSERT_TRUE(last.connected());
  last.Send("sta");
  StopCleanly(sup);
  EXPECT_EQ(last.ReadUntilClosed(), "");
  EXPECT_EQ(dev.State(), kCommitted);
}

// What a client running as another user got: the connect error and the bytes before the close.
struct ForeignResult {
  int connect_errno = -1;
  std::string reply;
};

// Connects as uid/gid 65534 (nobody) from a forked child and sends `request`. Only system calls
// run in the child: the test process has threads, so the child must not allocate.
ForeignResult RequestAsNobody(const std::string& sock, const char* request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const size_t request_len = std::strlen(request);
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ssize_t w = ::write(result[1], &err, sizeof err);
    if (err == 0) {
      w = ::send(fd, request, request_len, MSG_NOSIGNAL);
      char buf[256];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) w = ::write(result[1], buf, static_cast<size_t>(n));
    }
    (void)w;
    ::_exit(0);
  }
  ::close(result[1]);
  ForeignResult r;
  int err = -1;
  if (::read(result[0], &err, sizeof err) == sizeof err) r.connect_errno = err;
  char buf[256];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) r.reply.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client as nobody: wait status " << status;
  return r;
}

TEST_F(SystemTest, ClientOfAnotherUserIsRefused) {
  Device dev = SilentDevice();
  // The socket file takes its permissions from the supervisor's umask. Under the usual 022 the
  // kernel already refuses other users at connect; with umask 0 the socket is writable by all,
  // so only the supervisor's own peer check stands between them and a commit.
  SupervisorProcess sup(dev, {.umask = 0});
  WaitForAgent(sup);
  struct stat st {};
  ASSERT_EQ(::stat(dev.sock().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0777u) << "precondition: the socket is open to every user";

  ForeignResult r = RequestAsNobody(dev.sock(), "commit\n");
  EXPECT_EQ(r.connect_errno, 0) << std::strerror(r.connect_errno);
  EXPECT_EQ(r.reply, "") << "closed without a reply";
  EXPECT_EQ(Request(dev.sock(), "status\n", false), "ok\n") << "root is still served";

  StopCleanly(sup);
  EXPECT_EQ(dev.State(), kNotCommitted) << "the foreign commit must not count";
}

}  // namespace
}  // namespace tavrel::systest
