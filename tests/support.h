// Fixtures that the unit tests and the system tests share: a temporary directory, environment
// variables for a scope, the wait for a condition, small file helpers, and history events.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/status/events.h"

namespace tavrel {

// Generous bound for waiting on something that must happen; never a measure of speed.
inline constexpr std::chrono::seconds kWait{20};

// Polls `cond` every few milliseconds until it holds or `timeout` passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Replaces `path` with exactly `content` (no durability: a test's own fixture).
inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The permission bits of the name itself (a symbolic link is not followed); 0 when it is missing.
inline mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end of scope.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrel-test.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets or (for nullptr) unsets environment variables for the scope, and restores the earlier
// values at its end, the last set first. Only while no other thread of the process reads the
// environment.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, const char*>>;

  ScopedEnv(const char* name, const char* value) { Set(name, value); }
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) Set(name, value);
  }
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const char* value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// 2026-12-16, whole seconds: the time of the history events the tests make.
inline constexpr int64_t kEventTime = 1'797'400'000LL * 1'000'000'000;

// A history event as the recorder takes it.
inline Event MakeEvent(EventKind kind, std::string version, int64_t seq = 0, std::string reason = "",
                       int64_t time = kEventTime) {
  Event e;
  e.Kind = kind;
  e.Version = std::move(version);
  e.Seq = seq;
  e.Reason = std::move(reason);
  e.Time = time;
  return e;
}

}  // namespace tavrel
