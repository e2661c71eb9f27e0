/*
 * Turns web-server access logs into counts of distinct devices per version and judges from them
 * whether a version passes a health gate. ReadFleet pulls each log through a LogSource, plain or
 * inflated; Reader cuts the bytes into lines, ParseAccessLine and ParseReport turn a line into a
 * Report, and FleetTally files the device under its version, event kind and reason word. One tally
 * and one summary serve all logs of a call, so a device seen in two files counts once. Counts()
 * has to follow the last Add, because it copies the set sizes as they stand. The Format functions
 * and CheckHealth work on the finished summary, and a read error in one log fails the whole call.
 */
#include "internal/publish/fleet.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/json/json.h"
#include "internal/publish/tree.h"
#include "internal/update/decision.h"

namespace tavrel::publish {

namespace {

// --- access-log lines -----------------------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of s[pos, pos+n) as a number, or -1.
int64_t digitsAt(std::string_view s, size_t pos, size_t n) {
  // -1 stands for a range past the end as well as for a non-digit. Callers ask for four digits at
  // most, so v cannot overflow.
  if (pos + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "10/Oct/2000:13:55:36 -0700]" at the start of `s`: unix seconds, or nullopt.
std::optional<int64_t> parseLogTime(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length test has to come first: the fixed positions up to s[26] are read without further
  // checks. 27 is the stamp with its closing bracket.
  if (s.size() < 27 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' || s[17] != ':' ||
      s[20] != ' ' || (s[21] != '+' && s[21] != '-') || s[26] != ']')
    return std::nullopt;
  const int64_t day = digitsAt(s, 0, 2), year = digitsAt(s, 7, 4), hour = digitsAt(s, 12, 2), min = digitsAt(s, 15, 2),
                sec = digitsAt(s, 18, 2), off_h = digitsAt(s, 22, 2), off_m = digitsAt(s, 24, 2);
  const auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(3, 3));
  // Second 60 is let through for leap seconds. The day's upper bound has to wait until the month
  // is known to be valid.
  if (day < 1 || year < 0 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60 || off_h < 0 ||
      off_h > 23 || off_m < 0 || off_m > 59 || month == kMonths.end())
    return std::nullopt;
  const int64_t m = month - kMonths.begin() + 1;
  if (day > DaysInMonth(year, static_cast<int>(m))) return std::nullopt;
  // The offset is local time minus UTC, so it is subtracted: 13:55:36 -0700 has offset -25200 and
  // becomes 20:55:36 UTC.
  const int64_t offset = (off_h * 3600 + off_m * 60) * (s[21] == '-' ? -1 : 1);
  return DaysFromCivil(year, static_cast<int>(m), static_cast<int>(day)) * 86400 + hour * 3600 + min * 60 + sec - offset;
}

// The request field's text with the log's escapes undone: \" \\ and \xHH; any other backslash
// stays as it is.
std::string unescapeLogField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if (c == '"' || c == '\\') {
        out += c;
        ++i;
        continue;
      }
      // An \x without two hex digits falls through: the backslash is copied and the x follows on
      // the next round.
      if (c == 'x' && i + 3 < s.size() && hexValue(s[i + 2]) >= 0 && hexValue(s[i + 3]) >= 0) {
        out += static_cast<char>(hexValue(s[i + 2]) * 16 + hexValue(s[i + 3]));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// At `pos`: a space, three digits, then the end or a space.
bool statusFollows(std::string_view s, size_t pos) {
  // ParseAccessLine uses this to tell the request's closing quote from a bare quote inside it.
  return pos + 4 <= s.size() && s[pos] == ' ' && digitsAt(s, pos + 1, 3) >= 0 &&
         (pos + 4 == s.size() || s[pos + 4] == ' ');
}

// --- reports ----------------------------------------------------------------------------------------

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Strict: one broken escape fails the whole text, "%4" at the end included. A '+' is not
    // turned into a space.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// What a device may report as a version: any version a decision takes (ValidVersion), but only
// printable ASCII without spaces, so that the table and a terminal show it as it is.
bool validVersion(std::string_view v) {
  // An empty version passes, so a report without one is still counted; the text table shows it as
  // "-".
  if (v.size() > kMaxVersionBytes) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<uint64_t> parseDevice(std::string_view s) {
  // Exactly 16 hex digits of 4 bits each fill the 64 bits, so nothing is shifted out. Upper and
  // lower case give the same device.
  if (s.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int h = hexValue(c);
    if (h < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(h);
  }
  return v;
}

// Folding unknown words into "other" limits how many reason sets a version can have, whatever the
// log contains. Empty stays empty and means that no reason is counted.
std::string reasonWord(std::string_view r) {
  if (r.empty()) return "";
  for (std::string_view w : ReasonWords())
    if (w == r) return std::string(w);
  return "other";
}

}  // namespace

// --- distinct devices ---------------------------------------------------------------------------------
// Outside the anonymous namespace: FleetTally::Impl holds them.
namespace fleetset {

// A set of 64-bit values: open addressing with linear probing, 0 marking a free slot (the value 0
// is held apart). Keys pass a mix seeded per process, so a log cannot choose colliding values.
class DeviceSet {
 public:
  explicit DeviceSet(uint64_t seed) : seed_(seed) {}
  bool contains(uint64_t v) const {
    if (v == 0) return has_zero_;
    if (slots_.empty()) return false;
    // The table size is a power of two, so the mask wraps the index. The loop ends because
    // insertNew always leaves free slots.
    for (size_t i = index(v);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == v) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // Adds a value known to be missing.
  void insertNew(uint64_t v) {
    // A value that is already present would take a second slot and be counted twice, so callers
    // ask contains() first.
    ++size_;
    if (v == 0) {
      has_zero_ = true;
      return;
    }
    // Keeps the table at most about two thirds full. With 16 slots the tenth value gives (10 + 1)
    // * 3 = 33 > 32 and doubles it to 32; an empty table grows on its first non-zero value.
    if ((size_ + 1) * 3 > slots_.size() * 2) grow();
    place(v);
  }
  int64_t size() const { return static_cast<int64_t>(size_); }
  template <typename F>
  void forEach(F f) const {
    if (has_zero_) f(uint64_t{0});
    for (uint64_t v : slots_)
      if (v != 0) f(v);
  }

 private:
  // Needs a table that is not empty, since the mask is its size minus one. The result depends on
  // that size, so a slot number does not survive grow().
  size_t index(uint64_t v) const {
    uint64_t z = v ^ seed_;  // splitmix64's finaliser
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<size_t>(z) & (slots_.size() - 1);
  }
  void place(uint64_t v) {
    size_t i = index(v);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = v;
  }
  // Values are placed anew instead of copied across, because their index changes with the size.
  // size_ stays as it is: place() does not touch it.
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (uint64_t v : old)
      if (v != 0) place(v);
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  bool has_zero_ = false;
  uint64_t seed_;
};

// Add and Counts use the numeric value of an EventKind as index without a bounds check, so this
// has to be greater than the largest one.
constexpr size_t kKinds = 5;

// The sets of one version. The reason sets are not split by event kind: a device that gives the
// same word with two kinds of event counts once under that word.
struct VersionSets {
  explicit VersionSets(uint64_t seed) {
    for (size_t i = 0; i < kKinds; ++i) kinds.emplace_back(seed);
  }
  std::vector<DeviceSet> kinds;
  std::map<std::string, DeviceSet, std::less<>> reasons;
};

}  // namespace fleetset

namespace {

// --- reading ------------------------------------------------------------------------------------------

constexpr size_t kReadChunk = 256 << 10;
// Limits the unfinished line carried from one chunk to the next. It is tested only on that
// remainder, so a longer line that ends within the chunk is still parsed.
constexpr size_t kMaxLineBytes = 64 << 10;

// The bytes of one log, inflated when they start with gzip's magic.
class LogSource {
 public:
  // The descriptor is borrowed: the caller opens it and closes it.
  LogSource(int fd, std::string name) : fd_(fd), name_(std::move(name)), in_(kReadChunk) {}
  ~LogSource() {
    if (z_open_) inflateEnd(&z_);
  }
  // Two copies would share one zlib state and both would end it.
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

  // Appends the next bytes to `out`; false at the end.
  Result<bool> next(std::string& out) {
    // The first read decides between plain and gzip for the whole log. Its bytes stay in in_ with
    // pos_ at 0, so the chosen branch still gets them from the start.
    if (!started_) {
      started_ = true;
      auto n = fill();
      if (!n) return Fail(n.error());
      if (*n == 0) return false;
      gzip_ = avail_ >= 2 && static_cast<unsigned char>(in_[0]) == 0x1f && static_cast<unsigned char>(in_[1]) == 0x8b;
      if (gzip_) {
        std::memset(&z_, 0, sizeof z_);
        // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer
        // instead of its own format.
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return Fail(Errorf("{}: gzip: cannot start inflating", name_));
        z_open_ = true;
      }
    }
    return gzip_ ? inflated(out) : plain(out);
  }

 private:
  // Overwrites the buffer from the start, so it may be called only once pos_ has reached avail_. A
  // result of 0 means the end of the log.
  Result<size_t> fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n >= 0) {
        avail_ = static_cast<size_t>(n);
        pos_ = 0;
        return avail_;
      }
      if (errno != EINTR) return Fail(Error::Errno(errno, "read " + name_));
    }
  }

  Result<bool> plain(std::string& out) {
    // On the first call the buffer still holds what next() read to look for the magic, so no read
    // happens then.
    if (pos_ == avail_) {
      auto n = fill();
      if (!n) return Fail(n.error());
      if (*n == 0) return false;
    }
    out.append(in_.data() + pos_, avail_ - pos_);
    pos_ = avail_;
    return true;
  }

  // Loops until it has bytes to give or the log ends, because the caller takes false as the end.
  // One inflate call may well yield nothing, for example when it only gets through a header.
  Result<bool> inflated(std::string& out) {
    for (;;) {
      if (pos_ == avail_) {
        auto n = fill();
        if (!n) return Fail(n.error());
        if (*n == 0) {
          // The end is accepted only between members; anywhere else the data stops short.
          if (member_done_) return false;
          return Fail(Errorf("{}: gzip: unexpected end of file (truncated?)", name_));
        }
      }
      if (member_done_) {
        // Another member follows (files joined with cat), or trailing zero padding.
        if (in_[pos_] == 0) {
          // A gzip member starts with 0x1f, so a zero here can only be padding. Any other byte
          // goes to inflate, which rejects it if it is no header.
          ++pos_;
          continue;
        }
        if (inflateReset(&z_) != Z_OK) return Fail(Errorf("{}: gzip: cannot restart inflating", name_));
        member_done_ = false;
      }
      const size_t before = out.size();
      out.resize(before + kReadChunk);
      // The pointers are set anew on each round, after the resize, which may have moved the
      // string's storage.
      z_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      z_.avail_in = static_cast<uInt>(avail_ - pos_);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(kReadChunk);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Input that inflate left unread stays in in_ for the next round; after the end of a member
      // this is where the next one starts.
      pos_ = avail_ - z_.avail_in;
      out.resize(before + (kReadChunk - z_.avail_out));
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Z_BUF_ERROR is let through because it only says that no progress was possible with the
        // buffers given; the next round brings more input.
        return Fail(Errorf("{}: gzip: {}", name_, z_.msg ? z_.msg : "damaged data"));
      }
      if (out.size() > before) return true;
    }
  }

  int fd_;
  std::string name_;
  std::vector<char> in_;
  // in_[pos_, avail_) is what has been read but not yet used.
  size_t avail_ = 0, pos_ = 0;
  bool started_ = false, gzip_ = false, z_open_ = false, member_done_ = false;
  z_stream z_{};
};

// Sorts lines into the summary's counters. A blank line raises Lines alone; every other line also
// raises exactly one more counter.
struct Reader {
  const FleetOptions& opts;
  FleetSummary& report;
  FleetTally& tally;

  void line(std::string_view s) {
    ++report.Lines;
    if (s.find_first_not_of(" \t\r\v\f") == std::string_view::npos) return;  // a blank line
    auto l = ParseAccessLine(s);
    if (!l) {
      ++report.Malformed;
      return;
    }
    // The time is tested before the request, so an old line never shows up as an invalid report. A
    // line exactly at SinceUnix is kept.
    if (opts.SinceUnix && l->Time < *opts.SinceUnix) {
      ++report.BeforeSince;
      return;
    }
    // A line whose request field held no request has an empty Method and ends up here too.
    if (l->Method != "GET") {
      ++report.OtherRequests;
      return;
    }
    Report r;
    switch (ParseReport(l->Target, r)) {
      case ReportParse::NotReport: ++report.OtherRequests; return;
      case ReportParse::Invalid: ++report.InvalidReports; return;
      case ReportParse::Ok: break;
    }
    // Reports counts reports, not devices: a repeated one is accepted by Add and raises it again.
    if (tally.Add(r))
      ++report.Reports;
    else
      ++report.Uncounted;
  }

  Error file(int fd, const std::string& name) {
    LogSource src(fd, name);
    std::string buf;
    bool skipping = false;  // inside a line longer than kMaxLineBytes
    for (;;) {
      auto more = src.next(buf);
      if (!more) return more.error();
      size_t start = 0;
      for (;;) {
        const size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        if (skipping) {
          skipping = false;
        } else {
          line(std::string_view(buf).substr(start, nl - start));
        }
        start = nl + 1;
      }
      // The consumed lines go in one step after the scan; the unfinished rest stays in front for
      // next() to append to.
      buf.erase(0, start);
      if (buf.size() > kMaxLineBytes) {
        // An overlong line is counted once, when it first passes the limit. Its later pieces are
        // dropped until its line feed clears skipping.
        if (!skipping) {
          ++report.Lines;
          ++report.Malformed;
        }
        skipping = true;
        buf.clear();
      }
      if (!*more) break;
    }
    // While skipping, the rest belongs to a line already counted as malformed.
    if (!buf.empty() && !skipping) line(buf);  // the last line without its line feed
    return {};
  }
};

std::string percentText(double p) { return fmt::format("{:.1f}%", p); }

}  // namespace

// --- public -------------------------------------------------------------------------------------------

std::optional<AccessLine> ParseAccessLine(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  // The first " [" that opens a time stamp followed by a quoted request.
  size_t open = 0;
  std::optional<int64_t> time;
  // An earlier field such as the user name may itself contain " [", so each candidate has to prove
  // itself by a valid stamp and the quote after it.
  for (size_t i = s.find(" ["); i != std::string_view::npos; i = s.find(" [", i + 1)) {
    time = parseLogTime(s.substr(i + 2));
    // The order matters: substr throws when it starts past the end, and only a parsed stamp proves
    // that 27 characters are there.
    if (time && s.substr(i + 2 + 27, 2) == " \"") {
      open = i + 2 + 27 + 2;
      break;
    }
    // Without this, a valid stamp with no quoted request after it would outlive the loop and pass
    // for a match.
    time.reset();
  }
  if (!time) return std::nullopt;
  size_t close = std::string_view::npos;
  bool escaped = false;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '\\') {
      escaped = true;
      // Steps over the escaped character, so that \" does not end the request.
      ++i;
    } else if (s[i] == '"' && statusFollows(s, i + 1)) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  // The status, then the size (digits or "-").
  const size_t size_at = close + 6;
  if (size_at >= s.size() || s[size_at - 1] != ' ') return std::nullopt;
  size_t size_end = s.find(' ', size_at);
  // Fields after the size, such as referrer and user agent, are not looked at.
  if (size_end == std::string_view::npos) size_end = s.size();
  const std::string_view size = s.substr(size_at, size_end - size_at);
  if (size != "-" && (size.empty() || !std::all_of(size.begin(), size.end(), isDigit))) return std::nullopt;

  AccessLine l;
  l.Time = *time;
  l.Status = static_cast<int>(digitsAt(s, close + 2, 3));
  std::string unescaped;
  std::string_view request = s.substr(open, close - open);
  // Unescaping waits until the closing quote is found, so a decoded quote cannot be mistaken for
  // it. request then views unescaped, which has to live as long.
  if (escaped) request = unescaped = unescapeLogField(request);
  const size_t sp1 = request.find(' ');
  if (sp1 == std::string_view::npos) return l;  // "-" or a bare word: no request
  const size_t sp2 = request.find(' ', sp1 + 1);
  l.Method = request.substr(0, sp1);
  // Without a second space there is no protocol part, and the target is all the rest.
  l.Target = request.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
  return l;
}

// Only the query decides whether a target is a report; the path is not examined. out is written
// after the last check, so it stays untouched unless the result is Ok.
ReportParse ParseReport(std::string_view target, Report& out) {
  target = target.substr(0, target.find('#'));
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return ReportParse::NotReport;
  std::string_view query = target.substr(q + 1);
  static constexpr std::array<std::string_view, 7> kKeys = {"device", "event", "version", "seq",
                                                            "running", "reason", "t"};
  // Values as they stand in the query; decoded below only where they are used.
  std::array<std::optional<std::string_view>, kKeys.size()> raw;
  // Remembered rather than returned at once: a query lacking device or event is NotReport whatever
  // else is wrong with it, so "?x%zz=1" is not an invalid report.
  bool bad = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Declared outside the if because key views it until the lookup below.
    std::optional<std::string> decoded_key;
    if (key.find('%') != std::string_view::npos) {
      decoded_key = percentDecode(key);
      if (!decoded_key) {
        bad = true;
        continue;
      }
      key = *decoded_key;
    }
    const auto k = std::find(kKeys.begin(), kKeys.end(), key);
    if (k == kKeys.end()) continue;
    auto& slot = raw[static_cast<size_t>(k - kKeys.begin())];
    // A known key given twice makes the report invalid rather than letting one of the values win.
    if (slot) bad = true;
    // A key without '=' counts as present with an empty value, so "?device&event" gets past the
    // NotReport test and is then Invalid.
    slot = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  if (!raw[0] || !raw[1]) return ReportParse::NotReport;
  if (bad) return ReportParse::Invalid;
  std::array<std::string, kKeys.size()> value;
  // The positions of device, event, version and reason in kKeys; these lists have to change
  // together with it.
  for (size_t i : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    if (!raw[i]) continue;
    if (raw[i]->find('%') == std::string_view::npos) {
      value[i] = *raw[i];
      continue;
    }
    auto v = percentDecode(*raw[i]);
    if (!v) return ReportParse::Invalid;
    value[i] = std::move(*v);
  }
  // seq, running and t are not counted, but a report with broken encoding there is no device's.
  for (size_t i : {size_t{3}, size_t{4}, size_t{6}})
    if (raw[i] && raw[i]->find('%') != std::string_view::npos && !percentDecode(*raw[i])) return ReportParse::Invalid;
  auto device = parseDevice(value[0]);
  auto kind = ParseEventKind(value[1]);
  if (!device || !kind || !validVersion(value[2])) return ReportParse::Invalid;
  out.Device = *device;
  out.Kind = *kind;
  out.Version = std::move(value[2]);
  out.Reason = reasonWord(value[5]);
  return ReportParse::Ok;
}

std::optional<double> VersionCounts::RevertedPercent() const {
  if (Tried <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(Reverted) / static_cast<double>(Tried);
}

namespace fleetset {
// is_transparent, together with std::equal_to<> in the map, lets a lookup take a string_view
// without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace fleetset

struct FleetTally::Impl {
  int64_t max_entries;
  // Values held in all kind and reason sets of all versions together; Add raises it only while the
  // sum stays within max_entries.
  int64_t entries = 0;
  uint64_t seed;
  // At most kFleetMaxVersions, so a hostile log's choice of texts cannot grow a chain far.
  std::unordered_map<std::string, fleetset::VersionSets, fleetset::TextHash, std::equal_to<>> versions;
};

FleetTally::FleetTally(int64_t max_entries) : impl_(new Impl{max_entries, 0, std::random_device{}(), {}}) {
  // random_device yields 32 bits a draw, so a second draw fills the lower half of the seed.
  impl_->seed = impl_->seed << 32 ^ std::random_device{}();
}

FleetTally::~FleetTally() { delete impl_; }

bool FleetTally::Add(const Report& r) {
  auto v = impl_->versions.find(r.Version);
  if (v == impl_->versions.end()) {
    // A full version table turns away new versions only; those already known go on counting.
    if (impl_->versions.size() >= kFleetMaxVersions) return false;
    v = impl_->versions.emplace(r.Version, fleetset::VersionSets(impl_->seed)).first;
  }
  fleetset::DeviceSet& kind = v->second.kinds[static_cast<size_t>(r.Kind)];
  fleetset::DeviceSet* reason = nullptr;
  if (!r.Reason.empty()) {
    auto it = v->second.reasons.find(r.Reason);
    if (it == v->second.reasons.end()) it = v->second.reasons.emplace(r.Reason, fleetset::DeviceSet(impl_->seed)).first;
    reason = &it->second;
  }
  const bool new_kind = !kind.contains(r.Device);
  const bool new_reason = reason && !reason->contains(r.Device);
  // Both answers are worked out before anything is inserted, so a report is counted in full or not
  // at all. A device's first failure with a new reason costs 2 entries, the same report again 0.
  const int64_t more = int64_t{new_kind} + int64_t{new_reason};
  // A repeat needs no room and is accepted even when the tally is full.
  if (more == 0) return true;
  if (impl_->entries + more > impl_->max_entries) return false;
  impl_->entries += more;
  if (new_kind) kind.insertNew(r.Device);
  if (new_reason) reason->insertNew(r.Device);
  return true;
}

std::map<std::string, VersionCounts> FleetTally::Counts() const {
  std::map<std::string, VersionCounts> out;
  for (const auto& [version, sets] : impl_->versions) {
    VersionCounts& c = out[version];
    const auto size = [&](EventKind k) { return sets.kinds[static_cast<size_t>(k)].size(); };
    c.Installed = size(EventKind::Installed);
    c.Committed = size(EventKind::Committed);
    c.Reverted = size(EventKind::Reverted);
    c.Failed = size(EventKind::Failed);
    c.Refused = size(EventKind::Refused);
    const fleetset::DeviceSet& installed = sets.kinds[static_cast<size_t>(EventKind::Installed)];
    // Tried is the union of installed and reverted devices, which keeps the reverted share at 100%
    // or below even if the log lacks some installs. With 100 installed and 3 reverted, one of them
    // never seen installing, Tried is 101 and the share 2.97%.
    c.Tried = c.Installed;
    sets.kinds[static_cast<size_t>(EventKind::Reverted)].forEach([&](uint64_t d) {
      if (!installed.contains(d)) ++c.Tried;
    });
    for (const auto& [word, set] : sets.reasons) c.Reasons[word] = set.size();
  }
  return out;
}

Result<FleetSummary> ReadFleet(const FleetOptions& opts) {
  FleetSummary report;
  FleetTally tally;
  Reader reader{opts, report, tally};
  for (const std::string& log : opts.Logs) {
    if (log == "-") {
      if (Error e = reader.file(STDIN_FILENO, "standard input")) return Fail(e);
      continue;
    }
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(Error::Errno(errno, "open " + log));
    // The result is kept until the descriptor is closed, so success and failure both release it.
    // Standard input above is left open.
    Error e = reader.file(fd, log);
    ::close(fd);
    if (e) return Fail(e);
  }
  report.Versions = tally.Counts();
  return report;
}

Result<int64_t> ParseSince(std::string_view text, int64_t now_nanos) {
  // A fixed time is tried first and loses its fraction of a second. A duration counts back from
  // now: at second 1000000, "30m" gives 998200.
  if (auto t = ParseRFC3339(text)) return t->Sec;
  auto d = ParseLifetime(text);
  if (!d) return Fail(Errorf("--since \"{}\": want an RFC 3339 time or a duration such as 24h, 30m or 7d",
                             Clip(text)));
  return (now_nanos - *d) / kSecond;
}

Result<double> ParseShare(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.back() == '%') t.remove_suffix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The parse has to use up all the text, so "5x" fails, as does a lone "%". from_chars also reads
  // "inf" and "nan", and a NaN would slip through both range comparisons, hence isfinite.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v < 0 || v > 100)
    return Fail(Errorf("--max-reverted \"{}\": want a percentage from 0 to 100, e.g. 5%", Clip(text)));
  return v;
}

namespace {

// Version order, then text, so 2.10 follows 2.9 and "2.1" and "2.1.0" both show.
std::vector<const std::pair<const std::string, VersionCounts>*> ordered(const FleetSummary& r) {
  // The pointers lead into r.Versions, so the result is good only while that map lives unchanged.
  std::vector<const std::pair<const std::string, VersionCounts>*> v;
  for (const auto& e : r.Versions) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const auto* a, const auto* b) {
    const int c = compareVersion(a->first, b->first);
    return c != 0 ? c < 0 : a->first < b->first;
  });
  return v;
}

}  // namespace

std::string FormatFleetText(const FleetSummary& r) {
  if (r.Versions.empty()) return fmt::format("no reports in {} lines\n", r.Lines);
  // The widths here and in the row format below have to stay the same, or the columns no longer
  // line up.
  std::string out = fmt::format("{:<16} {:>9} {:>9} {:>8} {:>8} {:>6} {:>7}  {}\n", "VERSION", "INSTALLED",
                                "COMMITTED", "REVERTED", "SHARE", "FAILED", "REFUSED", "REASONS");
  for (const auto* e : ordered(r)) {
    const VersionCounts& c = e->second;
    std::string reasons;
    for (const auto& [word, n] : c.Reasons) reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", word, n);
    const auto share = c.RevertedPercent();
    out += fmt::format("{:<16} {:>9} {:>9} {:>8} {:>8} {:>6} {:>7}  {}\n", e->first.empty() ? "-" : e->first,
                       c.Installed, c.Committed, c.Reverted, share ? percentText(*share) : "-", c.Failed, c.Refused,
                       reasons.empty() ? "-" : reasons);
  }
  return out;
}

std::string FormatFleetJSON(const FleetSummary& r) {
  std::string out = "{\"versions\":{";
  bool first = true;
  for (const auto* e : ordered(r)) {
    const VersionCounts& c = e->second;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, e->first);
    out += fmt::format(":{{\"installed\":{},\"committed\":{},\"reverted\":{},\"failed\":{},\"refused\":{},"
                       "\"reverted_percent\":",
                       c.Installed, c.Committed, c.Reverted, c.Failed, c.Refused);
    const auto share = c.RevertedPercent();
    // null tells "nobody tried it" apart from a share of 0.00.
    out += share ? fmt::format("{:.2f}", *share) : "null";
    out += ",\"reasons\":{";
    bool first_reason = true;
    for (const auto& [word, n] : c.Reasons) {
      if (!first_reason) out += ',';
      first_reason = false;
      json::AppendQuoted(out, word);
      out += fmt::format(":{}", n);
    }
    // A plain string, so these are two real braces, closing the reasons and the version. In the
    // format string below, the doubled brace prints one and closes the versions.
    out += "}}";
  }
  out += fmt::format("}},\"lines\":{},\"reports\":{},\"malformed\":{},\"invalid_reports\":{},\"other_requests\":{},"
                     "\"before_since\":{},\"uncounted\":{}}}\n",
                     r.Lines, r.Reports, r.Malformed, r.InvalidReports, r.OtherRequests, r.BeforeSince, r.Uncounted);
  return out;
}

// Empty when nothing was left out, which CheckHealth relies on to add no note. Lines before the
// start time and other requests are not mentioned.
std::string FleetSkippedNote(const FleetSummary& r) {
  std::string out;
  if (r.Malformed > 0) out += fmt::format("{} malformed line{} skipped", r.Malformed, r.Malformed == 1 ? "" : "s");
  if (r.InvalidReports > 0)
    out += fmt::format("{}{} invalid report{} skipped", out.empty() ? "" : ", ", r.InvalidReports,
                       r.InvalidReports == 1 ? "" : "s");
  if (r.Uncounted > 0)
    out += fmt::format("{}{} report{} not counted (more than {} devices per version and event or {} versions: the "
                       "counts are lower bounds)",
                       out.empty() ? "" : ", ", r.Uncounted, r.Uncounted == 1 ? "" : "s", kFleetMaxEntries,
                       kFleetMaxVersions);
  if (out.empty()) return out;
  return out + fmt::format(" (of {} lines)", r.Lines);
}

Result<std::string> CheckHealth(const HealthGate& gate, std::string_view version) {
  FleetOptions opts;
  opts.Logs = gate.Logs;
  opts.SinceUnix = gate.SinceUnix;
  auto report = ReadFleet(opts);
  if (!report) return Fail(Error::Wrap(report.error(), "--health"));
  VersionCounts c;
  // A version without any report is no error: c keeps its defaults.
  if (auto it = report->Versions.find(std::string(version)); it != report->Versions.end()) c = it->second;
  const double share = c.RevertedPercent().value_or(0);
  const std::string figures =
      fmt::format("{} reverted on {} of {} devices that installed it ({}), {} committed", version, c.Reverted, c.Tried,
                  c.Tried > 0 ? percentText(share) : "no installs", c.Committed);
  std::string skipped = FleetSkippedNote(*report);
  if (!skipped.empty()) skipped = "; " + skipped;
  // Multiplied out instead of divided, and a share exactly at the limit passes: with 5% allowed
  // and 40 tried, 2 reverted give 200 against 200 and pass, 3 give 300 and fail.
  if (c.Tried > 0 && static_cast<double>(c.Reverted) * 100.0 > gate.MaxRevertedPercent * static_cast<double>(c.Tried))
    return Fail(Errorf("health gate: {}: more than the allowed {} reverted{}", figures,
                       percentText(gate.MaxRevertedPercent), skipped));
  // A version that nobody tried gets past the share test, so this minimum is what can hold it
  // back. Skipped lines are only mentioned in the message and do not change the verdict.
  if (c.Committed < gate.MinCommitted)
    return Fail(Errorf("health gate: {}: fewer than the {} committed that --min-committed asks for{}", figures,
                       gate.MinCommitted, skipped));
  return fmt::format("health: {} (allowed: {} reverted, {} committed at least){}", figures,
                     percentText(gate.MaxRevertedPercent), gate.MinCommitted, skipped);
}

}  // namespace tavrel::publish
