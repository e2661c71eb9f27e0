// Small fixtures shared by the unit tests.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support.h"

namespace tavrel {

// Runs a shell command; returns its exit status and sets `out` to its standard output.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets TZ for the scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Special and oversized files that readers must refuse without waiting or exhausting memory. Each
// `make` puts its kind of file at `path` (absent before).
struct BadFile {
  const char* name;
  bool (*make)(const std::string& path);
};

inline const BadFile kBadFiles[] = {
    // A FIFO that nobody writes: a blocking open would wait forever, signals included.
    {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    // Endless zeros: a read to the end would fill memory.
    {"/dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    // 100 MB, sparse so that making it is free.
    {"100 MB file",
     [](const std::string& p) {
       FILE* f = ::fopen(p.c_str(), "w");
       if (f == nullptr) return false;
       const bool ok = ::ftruncate(::fileno(f), 100'000'000) == 0;
       ::fclose(f);
       return ok;
     }},
};

}  // namespace tavrel
