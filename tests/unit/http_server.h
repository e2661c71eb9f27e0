// Scripted loopback HTTP(S) servers and helpers shared by the tests of the HTTP client and of the
// update pipeline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/errorf.h"
#include "internal/net/http.h"
#include "tests/support.h"

namespace tavrel {

// One accepted connection, on the server's side.
class Peer {
 public:
  Peer(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}

  // The request head through its blank line; "" when the client went away first.
  std::string ReadHead() {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char c;
      if (!readSome(&c, 1)) return "";
      head += c;
    }
    return head;
  }

  // Writes all of `data`; false once the client has gone or the server is stopping.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (!ready(POLLOUT)) return false;
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        if (!ssl_ && n < 0 && errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until the client closes the connection or the server stops.
  void WaitClosed() {
    char buf[4096];
    while (readSome(buf, sizeof buf)) {
    }
  }

  bool stopping() const {
    struct pollfd p = {stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  int fd() const { return fd_; }
  // Readable once the server is stopping.
  int stop_fd() const { return stop_fd_; }

 private:
  // Polls the connection together with the server's stop descriptor.
  bool ready(short events) {
    if (ssl_ && (events & POLLIN) && SSL_pending(ssl_) > 0) return true;
    struct pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }

  bool readSome(char* buf, size_t n) {
    if (!ready(POLLIN)) return false;
    ssize_t got = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
    return got > 0;
  }

  int fd_;
  SSL* ssl_;
  int stop_fd_;
};

// A loopback server that hands each connection to `handler`, one at a time, on its own thread.
class TestServer {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) ADD_FAILURE() << "stop server";
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }
  int connections() const { return connections_; }
  // Server Name Indication of the last TLS connection.
  std::string sni() {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  void serve() {
    for (;;) {
      struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_++;
      SSL* ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mu_);
        sni_ = name ? name : "";
      }
      Peer peer(fd, ssl, stop_fd_);
      handler_(peer);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  int stop_fd_ = -1;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string sni_;
  std::thread thread_;
};

// A handler that reads the request and answers with `raw` bytes.
inline TestServer::Handler Answer(std::string raw) {
  return [raw](Peer& p) {
    if (!p.ReadHead().empty()) p.Write(raw);
  };
}

inline std::string Ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// The request path of a request head.
inline std::string PathOf(const std::string& head) {
  size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A port on 127.0.0.1 that nobody listens on.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reads the whole body in reads of at most `chunk` bytes, checking that no read returns more.
inline Result<std::string> ReadAll(HttpResponse& r, size_t chunk = 1000) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n > chunk) return Fail(Errorf("read returned {} > {}", *n, chunk));
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace tavrel
