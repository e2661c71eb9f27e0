// The control socket: the line protocol, failed replies, and connection bounds over the real
// socket of a run.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/errorf.h"
#include "internal/supervise/control.h"
#include "tests/unit/device.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

TEST(HandleConn, ProtocolTable) {
  struct Case {
    std::string line;
    bool commit;
    bool report;
  } cases[] = {
      {"commit\n", true, false},     {"status", false, true},    {"status\n", false, true},
      {"statusXYZ\n", false, true},  {"commit", false, false},   {"commit\r\n", false, false},
      {"COMMIT\n", false, false},    {"\n", false, false},       {"", false, false},
      {"stat", false, false},        {"Status\n", false, false}, {" status\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Device d;
    bool reported = false;
    const ControlHooks hooks{[&] { reported = true; }, d.sup.Log};
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(HandleControlLine(sv[0], c.line, hooks), c.commit);
    ::close(sv[0]);
    char buf[8];
    ssize_t n = ::read(sv[1], buf, sizeof buf);
    ::close(sv[1]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.commit || c.report ? "ok\n" : "");
    EXPECT_EQ(reported, c.report);
    EXPECT_TRUE(d.lines().empty());
  }
}

// A commit its owner does not take (an update switched slots) gets no reply and does not count.
TEST(HandleConn, CommitNotTakenGetsNoReply) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    Device d;
    int calls = 0;
    const ControlHooks hooks{nullptr, d.sup.Log, [&] {
                               ++calls;
                               return taken;
                             }};
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(HandleControlLine(sv[0], "commit\n", hooks), taken);
    ::close(sv[0]);
    char buf[8];
    ssize_t n = ::read(sv[1], buf, sizeof buf);
    ::close(sv[1]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), taken ? "ok\n" : "");
    EXPECT_EQ(calls, 1);
  }
}

TEST(HandleConn, FailedReplyIsLoggedAndStillCounts) {
  for (const char* what : {"commit", "status"}) {
    SCOPED_TRACE(what);
    Device d;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    EXPECT_EQ(HandleControlLine(sv[0], std::string(what) + "\n", {nullptr, d.sup.Log}), std::string(what) == "commit");
    ::close(sv[0]);
    auto l = d.lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], std::string("supervisor: ") + what + " reply: write: Broken pipe");
  }
}

// Over the real socket: a client that never finishes its line holds up nobody, a long line is
// acted on at the cap, and only the first line of a connection counts.
TEST(ControlSocket, StalledClientsDoNotBlockOthers) {
  Device d;
  d.agent("a", "hang");
  d.state(R"({"active_slot":"a"})");
  Context ctx;
  std::thread t([&] { d.sup.RunOnce(ctx); });
  const std::string sock = d.sup.sockPath();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sock) && d.sup.AgentAlive(); }));

  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "sta", 3, MSG_NOSIGNAL), 3);
    stalled.push_back(fd);
  }
  EXPECT_EQ(request(sock, "status\n", false), "ok\n");
  EXPECT_EQ(request(sock, "status" + std::string(10000, 'x'), false), "ok\n");
  EXPECT_EQ(request(sock, std::string(5000, 'x') + "commit\n"), "");
  EXPECT_EQ(request(sock, "status\ncommit\n"), "ok\n");
  for (int fd : stalled) ::close(fd);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(d.state(), R"({"active_slot":"a","boot_count":1,"bad_versions":null,"staged_version":""})");
}

int connectTo(const std::string& path, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sent before it closed; "<open>" when it has not closed within 20 s.
std::string readUntilClosed(int fd) {
  std::string got;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "<open>";
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

struct Served {
  std::mutex mu;
  std::vector<std::string> lines;
  int reports = 0;
  ControlHooks hooks() {
    return {[this] {
              std::lock_guard lock(mu);
              ++reports;
            },
            std::make_shared<Logger>([this](std::string_view l) {
              std::lock_guard lock(mu);
              lines.emplace_back(l.substr(20));
            })};
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A full table makes room by closing the oldest connection still waiting for its line, so a client
// that sends its line at once is served however many idle ones hold connections.
TEST(ControlSocket, IdleClientsBeyondTheTableMakeRoom) {
  TempDir dir;
  const std::string sock = dir.path() + "/s.sock";
  Served served;
  auto server = ControlServer::Start(sock, served.hooks());
  ASSERT_TRUE(server) << server.error().message();
  std::vector<int> idle;
  for (size_t i = 0; i < kControlMaxConns + 10; ++i) {
    idle.push_back(connectTo(sock));
    ASSERT_GE(idle.back(), 0);
  }
  // The ten oldest are closed without a reply, in order, to make room for the newest.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(readUntilClosed(idle[i]), "") << i;
  for (int round = 0; round < 3; ++round) EXPECT_EQ(request(sock, "status\n", false), "ok\n");
  EXPECT_FALSE((*server)->Stop());
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(served.reports, 3);
}

// Out of descriptors, the server stops accepting, says so once, and looks again on a short timer:
// the queued clients are served although no connection of its own ever closes.
TEST(ControlSocket, ResumesAcceptingAfterRunningOutOfDescriptors) {
  TempDir dir;
  const std::string sock = dir.path() + "/s.sock";
  Served served;
  auto server = ControlServer::Start(sock, served.hooks());
  ASSERT_TRUE(server) << server.error().message();
  // UBSan's vptr check probes the memory of a type it has not seen yet through a pipe, so a first
  // sight without descriptors reads as a bad object. Both the server's thread and the formatting of
  // its log lines are seen once before descriptors run out: one exchange and one formatted text.
  (void)Errorf("{}", "format once");
  const int first = connectTo(sock, ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(first, 0);
  ASSERT_EQ(::send(first, "status\n", 7, MSG_NOSIGNAL), 7);
  EXPECT_EQ(readUntilClosed(first), "ok\n");
  ::close(first);

  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  for (int& c : clients) {
    c = connectTo(sock, c);  // needs no new descriptor on this side
    ASSERT_GE(c, 0);
    ASSERT_EQ(::send(c, "status\n", 7, MSG_NOSIGNAL), 7);
  }
  const bool refused = WaitUntil([&] { return served.logged("supervisor: control socket: accept: Too many open files\n"); });
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(refused) << [&] {
    std::lock_guard lock(served.mu);
    std::string all;
    for (const auto& l : served.lines) all += l;
    return all + "reports: " + std::to_string(served.reports);
  }();
  for (int c : clients) {
    EXPECT_EQ(readUntilClosed(c), "ok\n");
    ::close(c);
  }
  EXPECT_FALSE((*server)->Stop());
  EXPECT_EQ(served.reports, 4);
  std::lock_guard lock(served.mu);
  EXPECT_EQ(std::count(served.lines.begin(), served.lines.end(),
                       "supervisor: control socket: accept: Too many open files\n"),
            1);
}

}  // namespace
}  // namespace tavrel
