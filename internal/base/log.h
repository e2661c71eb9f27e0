// The process logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, one write per line.
//
// Each call writes exactly one line: the logger itself escapes every byte of the message that could
// end the line or forge another (control characters, line separators, invalid UTF-8), so callers
// interpolate outside text as it is. Texts of printable characters are written unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tavrel {

enum class LogLevel {
  Info,
  Error,  // errors and alarms: rate-limited, and marked for the journal
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes each line to `fd` with a single write(2) (retried only for the unwritten rest). When
  // $JOURNAL_STREAM names the device and inode of `fd`, error lines start with "<3>" so that the
  // journal records them at error priority; otherwise the text is the same without it.
  explicit Logger(int fd = 2);
  // Hands each finished line, header and line feed included, to `sink` (tests).
  explicit Logger(Sink sink);

  // fmt-style, checked at compile time like the error texts: Printf("update: next check at {}", t).
  // A line feed ending the message is dropped (the line gets its own). Safe from any thread: lines
  // from different threads never mix.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    VFormat(LogLevel::Info, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    VFormat(LogLevel::Error, f, fmt::make_format_args(args...));
  }
  void VFormat(LogLevel level, fmt::string_view f, fmt::format_args args);
  void Line(std::string_view message, LogLevel level = LogLevel::Info);

  // Error lines of identical text beyond `burst` within `window_nanos` (counted from the first of
  // them) are not written; the first error line after the window ends is preceded by
  // "log: suppressed N repeats of: TEXT".
  static constexpr int kBurst = 10;
  static constexpr int64_t kWindowNanos = 60'000'000'000;
  // The clock the rate limit reads (monotonic nanoseconds); tests replace it.
  std::function<int64_t()> Now;
  // Marks error lines for the journal regardless of where they go (tests).
  void SetJournal(bool on) { journal_ = on; }

 private:
  struct Repeat {
    int64_t since = 0;
    int count = 0;
    uint64_t suppressed = 0;
  };
  void emitLocked(const std::string& text, LogLevel level);
  void flushExpiredLocked(int64_t now);

  int fd_ = 2;
  Sink sink_;
  bool journal_ = false;
  std::mutex mu_;
  std::map<std::string, Repeat> repeats_;  // by escaped text, bounded
};

// Printf/Errorf on `log`; nothing when it is null (a component whose owner gave it no logger).
template <typename... Args>
void LogPrintf(Logger* log, fmt::format_string<Args...> f, Args&&... args) {
  if (log != nullptr) log->VFormat(LogLevel::Info, f, fmt::make_format_args(args...));
}
template <typename... Args>
void LogErrorf(Logger* log, fmt::format_string<Args...> f, Args&&... args) {
  if (log != nullptr) log->VFormat(LogLevel::Error, f, fmt::make_format_args(args...));
}

// `text` with each control character (C0, DEL, C1), the line and paragraph separators (U+2028,
// U+2029, which end a line for some viewers) and each byte that is not part of valid UTF-8 written
// as an escape: \n, \r, \t, else \xHH for a byte, \u00HH for a C1 character, \u2028 and \u2029.
std::string EscapeLogText(std::string_view text);

// Whether $JOURNAL_STREAM ("DEV:INODE") names the file open on `fd`.
bool IsJournalStream(int fd);

// The header for a wall-clock instant (nanoseconds since the epoch) in local time:
// "YYYY/MM/DD HH:MM:SS ".
std::string LogHeader(int64_t unix_nanos);

}  // namespace tavrel
