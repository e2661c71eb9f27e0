// `tavrelctl agent commit` and `agent status` against a control socket that this test serves:
// what goes over the wire, and every way the exchange can fail without hanging the agent (the
// messages are the agent SDK's, which does the talking).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/device/agentcmd.h"
#include "tests/unit/testutil.h"

namespace tavrel::device {
namespace {

// Runs the agent commands against a server that takes one connection on its own thread, then
// checks both ends: the error the command returns and the bytes the server read. The first test
// builds a new server on the same path for each table row; the second leaves the path to the
// environment, then passes an oversized one. received() waits for the server's thread to finish,
// so it must come after the command.
enum class Reply { Ok, Other, Nothing, Hold };

// Serves one connection on `path`: reads the first line, answers as told, closes. Hold keeps the
// connection open until the client goes.
class OneShotServer {
 public:
  OneShotServer(const std::string& path, Reply reply) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started last: the socket already listens, so a client may connect as soon as the constructor
    // returns, and waits in the backlog until accept4().
    thread_ = std::thread([this, reply] { serve(reply); });
  }
  ~OneShotServer() {
    // The thread still uses fd_, so it is joined before the close. Removing the file afterwards
    // lets the next server bind the same path.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // What the client sent, read after the exchange.
  std::string received() {
    thread_.join();
    // Leaves a joinable thread behind: the destructor joins unconditionally, and joining an
    // already joined thread throws.
    thread_ = std::thread([] {});
    return got_;
  }

 private:
  void serve(Reply reply) {
    pollfd p{fd_, POLLIN, 0};
    // Bounded at 10 s, so a client that fails before connecting leaves got_ empty instead of
    // blocking the join forever.
    if (::poll(&p, 1, 10'000) != 1) return;  // the client never came
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    // A stream may deliver the line in pieces, so reading goes on until a line feed, end of input
    // or an error.
    ssize_t n;
    while (got_.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) got_.append(buf, n);
    if (reply == Reply::Ok) (void)!::write(c, "ok\n", 3);
    if (reply == Reply::Other) (void)!::write(c, "no\n", 3);
    // read() returns 0 once the client gives up and closes, which ends this thread without a stop
    // signal.
    if (reply == Reply::Hold)
      while (::read(c, buf, sizeof buf) > 0) {
      }
    ::close(c);
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  // Written by the server's thread without a lock; read only after the join.
  std::string got_;
};

TEST(AgentCommand, Exchanges) {
  TempDir dir;
  const std::string sock = dir.path() + "/supervisor.sock";
  struct Case {
    const char* name;
    Reply reply;
    std::function<Error(const AgentOptions&)> call;
    std::string sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"commit", Reply::Ok, [](const AgentOptions& o) { return AgentCommit(o); }, "commit\n", ""},
      {"status", Reply::Ok, [](const AgentOptions& o) { return AgentStatus(o, ""); }, "status\n", ""},
      {"status with text", Reply::Ok, [](const AgentOptions& o) { return AgentStatus(o, "queue=3 ok"); },
       "status queue=3 ok\n", ""},
      {"status text on one line", Reply::Ok, [](const AgentOptions& o) { return AgentStatus(o, "two\nlines"); },
       "status two lines\n", ""},
      {"refused line", Reply::Nothing, [](const AgentOptions& o) { return AgentCommit(o); }, "commit\n",
       sock + " closed the connection without a reply"},
      {"other reply", Reply::Other, [](const AgentOptions& o) { return AgentCommit(o); }, "commit\n",
       "unexpected reply from " + sock + R"(: "no\n")"},
      {"no reply", Reply::Hold, [](const AgentOptions& o) { return AgentStatus(o, "x"); }, "status x\n",
       "no reply from " + sock + " within 200 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(sock, c.reply);
    AgentOptions o;
    o.SocketPath = sock;
    // 200'000'000 ns is the 200 ms named in the expected message; the other rows get 10 s, so a
    // slow machine does not time them out.
    o.TimeoutNanos = c.reply == Reply::Hold ? 200'000'000 : 10'000'000'000;
    Error e = c.call(o);
    EXPECT_EQ(e ? e.message() : "", c.error);
    EXPECT_EQ(server.received(), c.sent);
  }
}

TEST(AgentCommand, FailsClearlyWithoutASupervisor) {
  TempDir dir;
  const std::string sock = dir.path() + "/supervisor.sock";
  const char* old = ::getenv("TAVREL_SUPERVISOR_SOCK");
  // Copied, because the setenv and unsetenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  ::unsetenv("TAVREL_SUPERVISOR_SOCK");
  EXPECT_EQ(AgentCommit({}).message(),
            "TAVREL_SUPERVISOR_SOCK is not set: not started by the tavrel supervisor");
  ::setenv("TAVREL_SUPERVISOR_SOCK", sock.c_str(), 1);
  EXPECT_EQ(AgentCommit({}).message(), "connect " + sock + ": No such file or directory");
  {
    OneShotServer server(sock, Reply::Ok);
    EXPECT_FALSE(AgentCommit({})) << "the path comes from the environment";
    EXPECT_EQ(server.received(), "commit\n");
  }
  // The variable still names the short path, so a message about 200 bytes shows that the explicit
  // option wins.
  EXPECT_EQ(AgentCommit({.SocketPath = std::string(200, 'x')}).message(),
            "control socket path is 200 bytes, longer than the 107 a Unix socket address holds: " +
                std::string(200, 'x'));

  if (saved) {
    ::setenv("TAVREL_SUPERVISOR_SOCK", saved->c_str(), 1);
  } else {
    ::unsetenv("TAVREL_SUPERVISOR_SOCK");
  }
}

}  // namespace
}  // namespace tavrel::device
