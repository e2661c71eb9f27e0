/*
 * Turns a message into one escaped, time-stamped line and writes it to a descriptor or a sink.
 * Printf and Errorf reach Line through VFormat; Line escapes the text, then takes the mutex,
 * flushes expired repeat records, applies the limit to error lines and emits. The methods ending
 * in Locked rely on that mutex being held, as it guards the repeat map and keeps lines whole.
 */
#include "internal/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/base/clock.h"

namespace tavrel {

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  // %n does not count as a conversion, so 2 means both numbers were read; `used` then shows where
  // parsing stopped, and trailing text as in "8:123x" is refused.
  if (std::sscanf(env, "%llu:%llu%n", &dev, &ino, &used) != 2 || env[used] != '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

Logger::Logger(int fd) : fd_(fd), journal_(IsJournalStream(fd)) {}
// `journal_` stays false here, so lines carry no priority mark unless SetJournal turns it on.
Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

std::string LogHeader(int64_t unix_nanos) {
  time_t secs = static_cast<time_t>(unix_nanos / 1'000'000'000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when it is not valid UTF-8.
size_t utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off at the end of the text counts as invalid
  // and is never read past.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

}  // namespace

std::string EscapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendHex(out, "\\x", c);
      }
      ++i;
      continue;
    }
    const size_t n = utf8Len(s, i);
    if (n == 0) {
      // Only one byte is consumed, so a valid character right after a broken one survives: 0xC3
      // followed by "A" gives "\xc3A".
      appendHex(out, "\\x", c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      appendHex(out, "\\u00", static_cast<unsigned char>(s[i + 1]));  // C1 control
      i += 2;
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      appendHex(out, "\\u20", static_cast<unsigned char>(s[i + 2] == '\xA8' ? 0x28 : 0x29));  // U+2028, U+2029
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void Logger::VFormat(LogLevel level, fmt::string_view f, fmt::format_args args) {
  Line(fmt::vformat(f, args), level);
}

void Logger::Line(std::string_view message, LogLevel level) {
  // Must precede the escaping, which would turn the final line feed into a visible "\n". Only one
  // is dropped.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string text = EscapeLogText(message);
  std::lock_guard lock(mu_);
  const int64_t now = Now ? Now() : MonoNanos();
  // Runs before the lookup below, so a text whose window has ended starts again from a count of
  // zero.
  flushExpiredLocked(now);
  if (level == LogLevel::Error) {
    // Bounded: a flood of distinct texts forgets the oldest record rather than growing.
    if (repeats_.size() >= 256 && !repeats_.contains(text)) repeats_.erase(repeats_.begin());
    Repeat& r = repeats_[text];
    if (r.count == 0) r.since = now;
    // The first 10 equal lines pass; the 11th makes the count 11 and is only tallied.
    if (++r.count > kBurst) {
      ++r.suppressed;
      return;
    }
  }
  emitLocked(text, level);
}

// Called for info lines too, so a line of either level can bring out a pending summary; with no
// further logging it stays pending. Of 25 equal errors in one window, 10 are written and the
// summary reports 15. The summary goes straight to emitLocked and is not itself rate-limited.
void Logger::flushExpiredLocked(int64_t now) {
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (now - it->second.since < kWindowNanos) {
      ++it;
      continue;
    }
    if (it->second.suppressed > 0)
      emitLocked("log: suppressed " + std::to_string(it->second.suppressed) + " repeats of: " + it->first,
                 LogLevel::Error);
    it = repeats_.erase(it);
  }
}

void Logger::emitLocked(const std::string& text, LogLevel level) {
  // The mark goes before the time stamp because the journal looks for a priority at the very start
  // of a line.
  std::string line = level == LogLevel::Error && journal_ ? "<3>" : "";
  line += LogHeader(WallNanos());
  line += text;
  line += '\n';
  if (sink_) {
    // Runs with the mutex held, so a sink must not log to this same logger: the mutex is not
    // recursive.
    sink_(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The rest of the line is dropped on any other error; callers are not told.
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace tavrel
