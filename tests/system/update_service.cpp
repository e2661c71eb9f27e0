/*
 * Starts helper servers for system tests as child processes and makes the certificates and
 * configuration they need. The Nginx and TinyProxy constructors hand a setup callback to
 * startOnFreePort, which picks a port, has the callback write a configuration for it, forks the
 * server and waits until the port accepts connections. The resulting ServerProcess belongs to the
 * Nginx or TinyProxy object, so destroying that object kills and reaps the server. MakePki has to
 * run before Nginx, whose configuration names the certificate and key files. Failures are reported
 * as test failures, and callers see a null process or empty paths.
 */
#include "tests/system/update_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace fs = std::filesystem;

namespace tavrel::systest {

// ---- ServerProcess ----

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& output) {
  // execv wants pointers to mutable characters, so the strings are copied and cargv points into
  // the copies; args must not change afterwards. All of this is built before the fork, so the
  // child allocates no memory.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Dies with the test process, also when that one crashes before any destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would never trigger the death signal. The child
    // then has a new parent, which this comparison detects.
    if (::getppid() != parent) ::_exit(126);
    // A blocked-signal mask survives execv; without this reset the server would inherit whatever
    // the test process blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    // Append mode keeps the output of earlier start attempts, and for Nginx this is also the file
    // its error_log names.
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // pid_ stays -1 here, so Running answers false and the destructor does nothing.
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  ::setpgid(pid_, pid_);
}

// Blocks until the killed child is reaped. Once reaped_ is set the kernel may give the pid to
// another process, so nothing is signalled then.
ServerProcess::~ServerProcess() {
  if (pid_ <= 0 || reaped_) return;
  // The group id stays ours until the leader is reaped.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
}

bool ServerProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status;
  // With WNOHANG the call returns 0 while the child lives and its pid once it has exited. The exit
  // status can be collected only once, hence the flag.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Connects and closes without sending a byte, so the probe makes no HTTP request.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readOr(const std::string& path) { return ReadFile(path).value_or("<" + path + " missing>"); }

// Starts a server on a fresh port, `attempts` times at most: another process may take the port
// between FreePort and the server's bind.
std::unique_ptr<ServerProcess> startOnFreePort(int& port, const std::function<std::vector<std::string>(int)>& setup,
                                               const std::string& output) {
  // The callback rewrites the configuration for the new port on every attempt. A server that did
  // not come up is killed and reaped at the end of its iteration, before the next one starts.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    auto proc = std::make_unique<ServerProcess>(setup(port), output);
    if (proc->WaitListening(port)) return proc;
  }
  ADD_FAILURE() << "server did not start; output:\n" << readOr(output);
  return nullptr;
}

}  // namespace

bool ServerProcess::WaitListening(int port) {
  bool up = false;
  // Running is asked first: once the server has exited, say on a failed bind, another program
  // answering on the port is not mistaken for it.
  WaitUntil([&] { return !Running() || (up = accepts(port)); });
  return up;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "free port: " << std::strerror(errno);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- TestPki ----

TestPki MakePki(const std::string& dir, const std::vector<std::string>& dns_names) {
  fs::create_directories(dir);
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  WriteFile(dir + "/server.ext", san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // -nodes leaves the keys unencrypted; nginx could not start unattended with a passphrase to ask
  // for.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // set -e makes a failing step decide the exit status. The directory is put in single quotes, so
  // its path must not contain one.
  const std::string cmd =
      "set -e; cd '" + dir + "'; " +
      "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=tavrel test CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; " +
      "openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=tavrel test server'; " +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
      " -extfile server.ext -out server.pem 2>&1";
  int status = 0;
  std::string out = RunCommand("(" + cmd + ") 2>&1", &status);
  if (status != 0) {
    ADD_FAILURE() << "openssl: " << out;
    return {};
  }
  return pki;
}

// ---- Nginx ----

Nginx::Nginx(const std::string& dir, const TestPki& pki, const std::string& docroot, const std::string& http_extra,
             const std::string& server_extra)
    : dir_(dir) {
  // nginx creates the last directory of its temporary paths itself, but not their parent.
  fs::create_directories(dir + "/tmp");
  auto setup = [&](int port) {
    // "daemon off" keeps nginx in the forked child, so the pid that ServerProcess holds is the
    // server's. The extra directives are pasted in as they are and must bring their own
    // semicolons.
    WriteFile(dir + "/nginx.conf",
              "master_process off;\n"
              "daemon off;\n"
              "pid " + dir + "/nginx.pid;\n"
              "error_log " + dir + "/error.log info;\n"
              "events { worker_connections 64; }\n"
              "http {\n"
              "  log_format tavrel '$remote_addr $request_method $request_uri $status $body_bytes_sent';\n"
              "  access_log " + dir + "/access.log tavrel;\n"
              "  client_body_temp_path " + dir + "/tmp/body;\n"
              "  proxy_temp_path " + dir + "/tmp/proxy;\n"
              "  fastcgi_temp_path " + dir + "/tmp/fastcgi;\n"
              "  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n"
              "  scgi_temp_path " + dir + "/tmp/scgi;\n" + http_extra +
              "  server {\n"
              "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
              "    ssl_certificate " + pki.server_cert + ";\n"
              "    ssl_certificate_key " + pki.server_key + ";\n"
              "    root " + docroot + ";\n" + server_extra +
              "  }\n"
              "}\n");
    return std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
  };
  // port_ is passed by reference and is set before the callback runs; after a failed start it
  // holds the last port tried.
  proc_ = startOnFreePort(port_, setup, dir + "/error.log");
}

std::vector<std::string> Nginx::AccessLog() const { return ReadLines(dir_ + "/access.log"); }

std::string Nginx::ErrorLog() const { return readOr(dir_ + "/error.log"); }

// ---- TinyProxy ----

TinyProxy::TinyProxy(const std::string& dir, int connect_port, const std::string& bind_addr) : dir_(dir) {
  fs::create_directories(dir);
  auto setup = [&](int port) {
    WriteFile(dir + "/tinyproxy.conf",
              "Port " + std::to_string(port) + "\n"
              "Listen 127.0.0.1\n"
              "Bind " + bind_addr + "\n"
              "Timeout 30\n"
              "MaxClients 16\n"
              "Allow 127.0.0.1\n"
              "ConnectPort " + std::to_string(connect_port) + "\n"
              "LogFile \"" + dir + "/tinyproxy.log\"\n"
              "LogLevel Connect\n");
    // -d keeps tinyproxy in the foreground, as the child that ServerProcess watches.
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
  };
  proc_ = startOnFreePort(port_, setup, dir + "/tinyproxy.out");
}

std::vector<std::string> TinyProxy::Connects() const {
  // "CONNECT   Dec 15 23:41:06.489 [28581]: Request (file descriptor 5): CONNECT host:port HTTP/1.1"
  std::vector<std::string> out;
  for (const auto& line : ReadLines(dir_ + "/tinyproxy.log")) {
    // The match begins at the closing parenthesis, so skipping three characters leaves the request
    // line: "5): CONNECT updates.test:443 HTTP/1.1" gives "CONNECT updates.test:443 HTTP/1.1".
    const auto at = line.find("): CONNECT ");
    if (line.find("Request (file descriptor") != std::string::npos && at != std::string::npos)
      out.push_back(line.substr(at + 3));
  }
  return out;
}

std::string TinyProxy::Log() const { return readOr(dir_ + "/tinyproxy.log") + readOr(dir_ + "/tinyproxy.out"); }

// ---- The network environment ----

ScopedEnv::Vars CleanNetworkEnv() {
  ScopedEnv::Vars vars;
  // The proxy names are listed in both cases because clients may read either spelling.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    vars.emplace_back(name, nullptr);
  return vars;
}

}  // namespace tavrel::systest
