// The control socket: the line protocol, failed replies, and connection bounds over the real
// socket of a run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/supervise/control.h"
#include "tests/unit/device.h"

namespace tavrel {
namespace {

// Connects to the control socket, sends `text`, half-closes when asked, and returns the reply.
std::string request(const std::string& path, const std::string& text, bool half_close = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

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
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(sock) && d.sup.AgentAlive(); }));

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

}  // namespace
}  // namespace tavrel
