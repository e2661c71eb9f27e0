// A scriptable agent for system tests and the demo. Its arguments are steps run in order:
//   commit            send "commit\n" on the control socket and wait for the reply
//   status            send "status\n" once
//   send=TEXT         send TEXT (with \n, \r escapes) and wait for the reply or the close
//   status-every=MS   from now on send "status\n" every MS milliseconds in the background
//   sleep=MS          sleep
//   hang              sleep until killed
//   exit=N            exit with status N
//   say=TEXT          write TEXT and a line feed to standard error
//   mark=PATH         append one line "SOCK_VALUE" to PATH (counts runs, shows the environment)
//   fds=PATH          write one line "N TARGET" per open descriptor to PATH (what the agent inherited)
// The control socket path comes from TAVREL_SUPERVISOR_SOCK. Without steps it exits 0.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sends `text` and returns the reply ("" when the supervisor closed without one).
std::string request(const std::string& text) {
  const char* path = std::getenv("TAVREL_SUPERVISOR_SOCK");
  if (path == nullptr) return "";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "test-agent: connect %s: %s\n", path, std::strerror(errno));
    ::close(fd);
    return "";
  }
  ssize_t w = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  (void)w;
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// The open descriptors, except the one used to list them, with what they refer to.
std::string listFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "";
  std::map<int, std::string> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(d)) continue;
    char target[256];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    fds[fd] = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
  }
  ::closedir(d);
  std::string out;
  for (const auto& [fd, target] : fds) out += std::to_string(fd) + " " + target + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    std::string arg;
    if (size_t eq = step.find('='); eq != std::string::npos) {
      arg = step.substr(eq + 1);
      step = step.substr(0, eq);
    }
    if (step == "commit") {
      request("commit\n");
    } else if (step == "status") {
      request("status\n");
    } else if (step == "send") {
      request(unescape(arg));
    } else if (step == "status-every") {
      int ms = std::atoi(arg.c_str());
      std::thread([ms] {
        for (;;) {
          request("status\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
      }).detach();
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (step == "hang") {
      for (;;) ::pause();
    } else if (step == "exit") {
      return std::atoi(arg.c_str());
    } else if (step == "say") {
      std::fprintf(stderr, "%s\n", arg.c_str());
    } else if (step == "mark") {
      FILE* f = std::fopen(arg.c_str(), "a");
      if (f) {
        const char* sock = std::getenv("TAVREL_SUPERVISOR_SOCK");
        std::fprintf(f, "%s\n", sock ? sock : "");
        std::fclose(f);
      }
    } else if (step == "fds") {
      const std::string list = listFds();
      if (FILE* f = std::fopen(arg.c_str(), "w")) {
        std::fputs(list.c_str(), f);
        std::fclose(f);
      }
    } else {
      std::fprintf(stderr, "test-agent: unknown step %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
