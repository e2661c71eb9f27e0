// The process logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write per line.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace tavrel {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes each line to `fd` with a single write(2) (retried only for the unwritten rest).
  explicit Logger(int fd = 2);
  // Hands each finished line, header and line feed included, to `sink` (tests).
  explicit Logger(Sink sink);

  // printf-style; a line feed is added when the message lacks one. Safe from any thread.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void VPrintf(const char* fmt, va_list ap);
  void Line(std::string_view message);

 private:
  int fd_ = 2;
  Sink sink_;
};

// Printf on `log`; nothing when it is null (a component whose owner gave it no logger).
void LogPrintf(Logger* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The header for a wall-clock instant (nanoseconds since the epoch) in local time:
// "YYYY/MM/DD HH:MM:SS ".
std::string LogHeader(int64_t unix_nanos);

}  // namespace tavrel
