// An install root with scripted agents and a supervisor on it, for the tests of the run loop and
// its control socket.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervise/supervisor.h"
#include "tests/unit/testutil.h"

namespace tavrel {

// Connects to the control socket at `path`, sends `text`, half-closes when asked, and returns the
// reply ("" when the connection was closed without one).
inline std::string request(const std::string& path, const std::string& text, bool half_close = true) {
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

// An install root in a temporary directory with scripted agents, and a supervisor on it whose log
// lines are collected.
class Device {
 public:
  Device() {
    sup.Root = dir.path() + "/root";
    sup.SockPath = dir.path() + "/run/supervisor.sock";
    sup.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the "YYYY/MM/DD HH:MM:SS " header and the line feed.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
    MkdirAll(sup.Root + "/slots/a", 0755).ok();
    MkdirAll(sup.Root + "/slots/b", 0755).ok();
    (void)SwapCurrent(sup.Root, "a");
  }

  // Makes slot's agent run the test agent with these steps; prelude is shell run before it.
  void agent(const std::string& slot, const std::string& steps, const std::string& prelude = "") {
    const std::string path = sup.Root + "/slots/" + slot + "/tavrel-agent";
    std::ofstream(path) << "#!/bin/sh\n" << prelude << "exec " TAVREL_TEST_AGENT_BIN " " << steps << "\n";
    ::chmod(path.c_str(), 0755);
  }
  void state(const std::string& bytes) { ASSERT_FALSE(WriteFileAtomic(sup.statePath(), bytes, ".t.*")); }
  std::string state() { return ReadFile(sup.statePath()).value_or("<missing>"); }
  std::string current() { return std::filesystem::read_symlink(sup.Root + "/current").string(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  TempDir dir;
  Supervisor sup;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrel
