// The control socket: any bytes a local client may send on one connection, through the real
// server (framing, byte cap, line handling, reply).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fuzz/fuzz.h"
#include "internal/supervise/control.h"

using namespace tavrel;

namespace {

std::string sock_path;
std::unique_ptr<ControlServer> server;
std::atomic<int> statuses{0};

void stop() {
  server.reset();
  ::unlink(sock_path.c_str());
  ::rmdir(sock_path.substr(0, sock_path.rfind('/')).c_str());
}

int connectServer() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock_path.data(), sock_path.size());
  int rc;
  do {
    rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && fd >= 0 && errno == EINTR);
  if (rc != 0) {
    std::perror("fuzz_control_line: connect");
    std::abort();
  }
  return fd;
}

// Sends everything, then reads the reply until the server closes. libFuzzer's timers interrupt
// system calls now and then; that is no answer from the server.
std::string exchange(std::string_view sent) {
  const int fd = connectServer();
  for (size_t off = 0; off < sent.size();) {
    const ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server stops reading at its cap
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tavrel-fuzz-control.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("fuzz_control_line: mkdtemp");
    std::abort();
  }
  sock_path = std::string(dir) + "/s";
  auto s = ControlServer::Start(sock_path, ControlHooks{.OnReport = [] { statuses++; }, .Log = nullptr});
  if (!s) {
    std::fprintf(stderr, "fuzz_control_line: %s\n", s.error().message().c_str());
    std::abort();
  }
  server = std::move(*s);
  std::atexit(stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sent = fuzz::Input(data, size);
  // The line acted on: what arrived up to the cap, cut after the first line feed.
  std::string_view line = sent.substr(0, kControlLineCap);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl + 1);
  const bool commit = line == "commit\n";
  const bool status = line.starts_with("status");

  const int before = statuses.load();
  const std::string reply = exchange(sent);
  fuzz::Require(reply == (commit || status ? "ok\n" : ""), "a known line gets one \"ok\", others nothing");
  fuzz::Require(statuses.load() - before == (status ? 1 : 0), "exactly a status line reports");
  return 0;
}
