// A real update service for system tests: nginx over TLS with a throw-away certificate authority,
// and tinyproxy in front of it. Both run as children of the test process, in a process group of
// their own, and die with it: killed when their object goes, and by the kernel
// (PR_SET_PDEATHSIG) when the test process dies first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"

namespace tavrel::systest {

// A server program started by a test. Standard input is /dev/null; standard output and error go
// to `output`.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::string& output);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the program has exited (it is then reaped).
  bool Running();
  // Waits until something accepts connections on 127.0.0.1:`port`; false when the program exits
  // first or the wait times out.
  bool WaitListening(int port);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A certificate authority made for one test, and a server certificate it signed for the given DNS
// names and the address 127.0.0.1. P-256 keys, made with the openssl command.
struct TestPki {
  std::string ca_cert;      // PEM, the file SSL_CERT_FILE names
  std::string server_cert;  // PEM
  std::string server_key;   // PEM
};
// Empty paths (after a test failure) when the openssl command fails.
TestPki MakePki(const std::string& dir, const std::vector<std::string>& dns_names);

// nginx serving `docroot` over TLS on 127.0.0.1, one process (no master, no workers), with its
// configuration, logs and temporary files in `dir`. Each request is logged as one line
// "CLIENT_ADDRESS METHOD URI STATUS BODY_BYTES".
class Nginx {
 public:
  // `http_extra` and `server_extra` are more directives for the http and the server block (a
  // log_format, a location).
  Nginx(const std::string& dir, const TestPki& pki, const std::string& docroot, const std::string& http_extra = "",
        const std::string& server_extra = "");
  bool ok() const { return proc_ != nullptr; }
  int port() const { return port_; }
  std::vector<std::string> AccessLog() const;
  // Start-up and error output, for failure messages.
  std::string ErrorLog() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

// tinyproxy on 127.0.0.1, allowing CONNECT to `connect_port` only. Its outgoing connections come
// from `bind_addr` (another loopback address), so the server's log tells proxied requests from
// direct ones.
class TinyProxy {
 public:
  TinyProxy(const std::string& dir, int connect_port, const std::string& bind_addr);
  bool ok() const { return proc_ != nullptr; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The CONNECT requests it received, e.g. "CONNECT updates.test:443 HTTP/1.1".
  std::vector<std::string> Connects() const;
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> proc_;
};

// The proxy and trust-store variables a request reads, all unset: the start of every test that
// talks to the update service, whatever the host's environment holds.
ScopedEnv::Vars CleanNetworkEnv();

}  // namespace tavrel::systest
