// A file-system seam for tests: every durable-write system call (open, write, fsync, close,
// rename, symlink, fchmod) is recorded as one step, and one chosen step, or every step of a kind,
// can fail with an errno or end the process there, as a crash would (no
// clean-up runs). AllOps() records the reads, unlinks, link reads and locks as well, and reads the
// plan's clock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace tavrel {

class FaultPlan {
 public:
  enum class Mode { Fail, Exit };
  static constexpr int kExitStatus = 77;

  // Starts a new recording; paths in step names are shown relative to `root`.
  void Reset(std::string root, int fail_at = -1, Mode mode = Mode::Fail, int err = EIO) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
    steps_.clear();
    fds_.clear();
    fail_at_ = fail_at;
    fail_every_.clear();
    mode_ = mode;
    err_ = err;
  }
  // Makes every later step `step` fail with `err`; one that ends with a space stands for every
  // step it begins ("write " for every write). "" : none.
  void FailEvery(std::string step, int err = EIO) {
    std::lock_guard lock(mu_);
    fail_every_ = std::move(step);
    err_ = err;
  }
  // The clock of AllOps(): both clocks read `now`, which each reading then advances by `tick`.
  void SetClock(int64_t now, int64_t tick) {
    std::lock_guard lock(mu_);
    now_ = now;
    tick_ = tick;
  }
  int64_t Now() {
    std::lock_guard lock(mu_);
    const int64_t t = now_;
    now_ += tick_;
    return t;
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

  // Records a step; true when it is the one to fail (errno is set). Never returns at an Exit step.
  bool Step(const std::string& what) {
    std::lock_guard lock(mu_);
    const int index = static_cast<int>(steps_.size());
    steps_.push_back(what);
    const bool every = !fail_every_.empty() &&
                       (fail_every_.ends_with(' ') ? what.starts_with(fail_every_) : what == fail_every_);
    if (index != fail_at_ && !every) return false;
    if (mode_ == Mode::Exit) ::_exit(kExitStatus);
    errno = err_;
    return true;
  }
  std::string Rel(const std::string& path) {
    std::lock_guard lock(mu_);
    if (!root_.empty() && path.starts_with(root_ + "/")) return path.substr(root_.size() + 1);
    if (path == root_) return ".";
    return path;
  }
  std::string FdName(int fd) {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? "fd" + std::to_string(fd) : it->second;
  }
  void SetFd(int fd, std::string name) {
    std::lock_guard lock(mu_);
    fds_[fd] = std::move(name);
  }

  // Where in `steps` the step named "NAME" (its first occurrence) or "NAME#N" (its Nth) is; -1:
  // nowhere.
  static int IndexOf(const std::vector<std::string>& steps, const std::string& step) {
    const size_t hash = step.find('#');
    const std::string name = step.substr(0, hash);
    const int occurrence = hash == std::string::npos ? 1 : std::stoi(step.substr(hash + 1));
    for (int i = 0, seen = 0; i < static_cast<int>(steps.size()); ++i)
      if (steps[i] == name && ++seen == occurrence) return i;
    return -1;
  }

  static FaultPlan& Get() {
    static FaultPlan plan;
    return plan;
  }

  // The seam: the real calls behind the recording.
  static const FileOps& Ops() {
    static const FileOps ops{
        .write = [](int fd, const void* buf, size_t n) -> ssize_t {
          if (Get().Step("write " + Get().FdName(fd))) return -1;
          return ::write(fd, buf, n);
        },
        .fsync = [](int fd) {
          if (Get().Step("fsync " + Get().FdName(fd))) return -1;
          return ::fsync(fd);
        },
        .close = [](int fd) {
          if (Get().Step("close " + Get().FdName(fd))) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
          }
          return ::close(fd);
        },
        .rename = [](const char* from, const char* to) {
          if (Get().Step("rename " + Get().Rel(from) + " " + Get().Rel(to))) return -1;
          return ::rename(from, to);
        },
        .open = [](const char* path, int flags, mode_t mode) {
          const std::string name = Get().Rel(path);
          if (Get().Step("open " + name)) return -1;
          const int fd = ::open(path, flags, mode);
          if (fd >= 0) Get().SetFd(fd, name);
          return fd;
        },
        .symlink = [](const char* target, const char* link) {
          if (Get().Step("symlink " + std::string(target) + " " + Get().Rel(link))) return -1;
          return ::symlink(target, link);
        },
        .fchmod = [](int fd, mode_t mode) {
          if (Get().Step("fchmod " + Get().FdName(fd))) return -1;
          return ::fchmod(fd, mode);
        },
    };
    return ops;
  }

  // Ops() with the reads, unlinks, link reads and locks recorded too, and the plan's clock.
  static const FileOps& AllOps() {
    static const FileOps ops = [] {
      FileOps o = Ops();
      o.read = [](int fd, void* buf, size_t n) -> ssize_t {
        if (Get().Step("read " + Get().FdName(fd))) return -1;
        return ::read(fd, buf, n);
      };
      o.unlink = [](const char* path) {
        if (Get().Step("unlink " + Get().Rel(path))) return -1;
        return ::unlink(path);
      };
      o.readlink = [](const char* path, char* buf, size_t n) -> ssize_t {
        if (Get().Step("readlink " + Get().Rel(path))) return -1;
        return ::readlink(path, buf, n);
      };
      o.flock = [](int fd, int operation) {
        if (Get().Step("flock " + Get().FdName(fd))) return -1;
        return ::flock(fd, operation);
      };
      o.wall = [] { return Get().Now(); };
      o.mono = [] { return Get().Now(); };
      return o;
    }();
    return ops;
  }

 private:
  std::mutex mu_;
  std::string root_;
  std::vector<std::string> steps_;
  std::map<int, std::string> fds_;
  int fail_at_ = -1;
  std::string fail_every_;
  int64_t now_ = 0, tick_ = 0;
  Mode mode_ = Mode::Fail;
  int err_ = EIO;
};

// Runs `body` in a forked child whose plan ends it, as a crash would, at step `step` (paths shown
// relative to `root`); succeeds when the child ended there.
inline ::testing::AssertionResult CrashedAtStep(const std::string& root, int step, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    FaultPlan::Get().Reset(root, step, FaultPlan::Mode::Exit);
    body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != FaultPlan::kExitStatus)
    return ::testing::AssertionFailure() << "the step was not reached (wait status " << status << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace tavrel
