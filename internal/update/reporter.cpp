/*
 * Delivers the device's recorded update events to the report server and runs the retry loop around
 * that. Run drives everything from one thread: it calls SendPending for a round, then sleeps in
 * poll on the context, the eventfd that Wake writes and a one-shot back-off timer. Progress lives
 * in the event log, which a round loads afresh and marks event by event. The back-off state is
 * local to Run and bad_url_ has no lock, so rounds must not overlap; Wake touches just the
 * descriptor.
 */
#include "internal/update/reporter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/crypto/digest.h"
#include "internal/net/http.h"
#include "internal/net/url.h"
#include "internal/supervise/layout.h"
#include "internal/supervise/slots.h"

namespace tavrel {

// The prefix makes the result differ from a plain SHA-256 of the id, and 16 digits keep 64 bits of
// it. Changing either gives each device a new identity in the server's logs.
std::string ReportDeviceHash(std::string_view device_id) {
  Sha256 h;
  h.update("tavrel-report:");
  h.update(device_id);
  return h.hexDigest().substr(0, 16);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would index outside kHex below; as
    // unsigned it gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

namespace {

// Unix seconds of a nanosecond instant, rounded down (before the epoch as well).
int64_t unixSeconds(int64_t nanos) { return nanos / kSecond - (nanos < 0 && nanos % kSecond != 0 ? 1 : 0); }

// The URL for a log line: a password in it is not for the journal.
std::string redacted(std::string_view url) {
  auto u = ParseUrl(url);
  return u ? u->Redacted() : std::string(url);
}

Error badURL(std::string_view url, std::string_view why) {
  return Errorf("report_url \"{}\": {}", Clip(redacted(url)), why);
}

}  // namespace

Result<std::string> ReportRequestURL(std::string_view report_url, const Event& e, std::string_view device_hash,
                                     std::string_view running) {
  if (report_url.size() > kReportURLMaxBytes)
    return Fail(badURL(report_url, fmt::format("longer than {} bytes", kReportURLMaxBytes)));
  auto u = ParseUrl(report_url);
  if (!u) return Fail(badURL(report_url, u.error().cause() ? u.error().cause().message() : u.error().message()));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Fail(badURL(report_url, "not an absolute http or https URL"));
  const std::string query = fmt::format(
      "device={}&event={}&version={}&seq={}&running={}&reason={}&t={}", QueryEscape(device_hash),
      QueryEscape(EventKindName(e.Kind)), QueryEscape(e.Version), e.Seq, QueryEscape(running), QueryEscape(e.Reason),
      unixSeconds(e.Time));
  // A query "a=1" becomes "a=1&device=...", while "a=1&" and a bare "?" get no extra separator.
  if (u->has_query && !u->query.empty() && !u->query.ends_with('&')) u->query += '&';
  u->query += query;
  u->has_query = true;
  u->has_fragment = false;
  u->fragment.clear();
  return u->String();
}

// Unreadable state, no running slot and an unreadable version file all end as "", so a report
// still goes out, with an empty `running`.
std::string RunningVersion(const std::string& root) {
  auto state = LoadState(StatePath(root));
  if (!state) return "";
  const std::string slot = RunningSlot(root, *state);
  if (slot.empty()) return "";
  return ReadSlotVersion(root, slot).value_or("");
}

// The hash reads opts_, not the moved-from parameter; this relies on opts_ being declared before
// device_hash_.
Reporter::Reporter(ReporterOptions opts)
    : opts_(std::move(opts)),
      device_hash_(ReportDeviceHash(opts_.DeviceID)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (opts_.Timeout <= 0) opts_.Timeout = kReportTimeout;
  if (opts_.BackoffMin <= 0) opts_.BackoffMin = kReportBackoffMin;
  if (opts_.BackoffMax <= 0) opts_.BackoffMax = kReportBackoffMax;
  // A minimum above the maximum wins: with BackoffMin at 7200 s and BackoffMax unset, each wait is
  // 7200 s.
  if (opts_.BackoffMax < opts_.BackoffMin) opts_.BackoffMax = opts_.BackoffMin;
  // Works on a copy of the options, so the caller's client keeps its own redirect setting. A
  // positive timeout found there is kept, even one longer than opts_.Timeout.
  HttpClientOptions client = opts_.Client ? opts_.Client->options() : HttpClientOptions{};
  if (client.timeout_nanos <= 0) client.timeout_nanos = opts_.Timeout;
  // A beacon needs no redirect, and following one would let the report host aim the device's
  // requests anywhere, its own loopback services included: a 3xx is retried like a 5xx.
  client.max_redirects = 0;
  opts_.Client = std::make_shared<HttpClient>(std::move(client));
}

Reporter::~Reporter() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Reporter::Wake() {
  // An eventfd write takes exactly eight bytes and adds to a counter, so several wake-ups before
  // the next read merge into one.
  const uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter is still readable: the wake-up is not lost
}

int64_t Reporter::Backoff(int failures) const {
  int64_t d = opts_.BackoffMin;
  // With the defaults the waits run 10 s, 20 s, 40 s up to 2560 s for the ninth failure, then 3600
  // s. The INT64_MAX test keeps the doubling from overflowing under a very large BackoffMax.
  for (int i = 1; i < failures && d < opts_.BackoffMax; ++i) d = d > INT64_MAX / 2 ? INT64_MAX : d * 2;
  return std::min(d, opts_.BackoffMax);
}

ReportRound Reporter::SendPending(const Context& ctx) {
  ReportRound r;
  Logger* log = opts_.Log.get();
  auto held = opts_.Events->Load();
  // r.URL is still empty here, so in Run a later Wake that can load a log with a report URL starts
  // a round without waiting for the timer.
  if (!held) {
    r.Retry = true;
    r.Err = Error::Wrap(held.error(), "load event log");
    return r;
  }
  r.URL = held->ReportURL;
  if (r.URL.empty()) return r;
  // Asked once per round: events sent together carry the same running version, whatever ran when
  // they were recorded.
  const std::string running = opts_.Running ? opts_.Running() : "";
  for (const Event& e : held->Events) {
    if (e.Sent) continue;
    auto url = ReportRequestURL(r.URL, e, device_hash_, running);
    if (!url) {
      // Nothing to try until a manifest brings another URL; the events wait for it.
      if (bad_url_ != r.URL) LogErrorf(log, "update: {}; reports wait for another", url.error().message());
      bad_url_ = r.URL;
      return r;
    }
    auto resp = opts_.Client->Get(ctx, *url);
    if (!resp) {
      r.Retry = true;
      r.Err = resp.error();
      return r;
    }
    const int status = (*resp)->status();
    resp->reset();  // the body is not wanted
    const bool sent = status >= 200 && status < 300;
    const bool refused = status >= 400 && status < 500;
    if (!sent && !refused) {
      r.Retry = true;
      r.Err = Errorf("status {} from {}", status, Clip(redacted(r.URL)));
      return r;
    }
    const uint64_t id = e.Id;
    // Marked before the next request, so a crash repeats at most the event in hand. The server has
    // already answered by now, so a failed mark means it may see this event twice.
    if (Error err = opts_.Events->MarkSent({&id, 1})) {
      // Sending on would report later events before this one when it goes out again.
      r.Retry = true;
      r.Err = Error::Wrap(err, "mark report sent");
      return r;
    }
    if (sent) {
      r.Sent++;
    } else {
      r.Dropped++;
      LogErrorf(log, "update: report dropped: {} version={} seq={}: status {} from {}", EventKindName(e.Kind),
                Clip(e.Version), e.Seq, status, Clip(redacted(r.URL)));
    }
  }
  return r;
}

namespace {

// Whole seconds print as "10s", anything else as milliseconds cut down: 1.5 s gives "1500ms".
std::string waitText(int64_t nanos) {
  if (nanos % kSecond == 0) return fmt::format("{}s", nanos / kSecond);
  return fmt::format("{}ms", nanos / kMillisecond);
}

// Uses the monotonic clock, so setting the wall time does not stretch or shorten a back-off.
class Timer {
 public:
  Timer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~Timer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // 0 stops it; re-arming discards an expiry not yet read.
  void arm(int64_t nanos) {
    // Zeroed so that it_interval stays 0 and the timer fires once per arming.
    struct itimerspec spec {};
    spec.it_value.tv_sec = nanos / kSecond;
    spec.it_value.tv_nsec = nanos % kSecond;
    ::timerfd_settime(fd_, 0, &spec, nullptr);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The read resets the counter of an eventfd or timerfd; without it poll would keep returning at
// once. Both descriptors are non-blocking, so an empty one does not stall the thread.
void drain(int fd) {
  uint64_t count;
  ssize_t n = ::read(fd, &count, sizeof count);
  (void)n;
}

}  // namespace

void Reporter::Run(const Context& ctx) {
  Logger* log = opts_.Log.get();
  Timer timer;
  int failures = 0;
  std::string failed_url;  // the URL of the failed rounds
  bool due = true;         // events left unsent by an earlier run go out at start
  for (;;) {
    if (ctx.Done()) return;
    if (due) {
      due = false;
      ReportRound r = SendPending(ctx);
      // Cancellation can fail the request under way; leaving here keeps that from being logged as
      // a failed report.
      if (ctx.Done()) return;
      if (r.Retry) {
        failures++;
        failed_url = r.URL;
        const int64_t wait = Backoff(failures);
        timer.arm(wait);
        LogErrorf(log, "update: report not sent (next try in {}): {}", waitText(wait),
                  Clip(r.Err.message(), kErrorTextMaxBytes));
      } else {
        // Silent when the failures ended without an answer, for instance because the report URL
        // was removed.
        if (failures > 0 && r.Sent + r.Dropped > 0)
          LogPrintf(log, "update: reports sent again after {} failed tries", failures);
        failures = 0;
        timer.arm(0);
      }
    }
    // After EINTR nothing is flagged in revents, so the loop simply polls again.
    struct pollfd fds[3] = {{ctx.Fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}, {timer.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (ctx.Done()) return;
    if (fds[2].revents != 0) {
      drain(timer.fd());
      due = true;
    }
    if (fds[1].revents != 0) {
      // Drained before the round loads the log: a Wake arriving during that round leaves the
      // descriptor readable and brings another one.
      drain(wake_fd_);
      // During a back-off a Wake for the same URL can be dropped, since the armed timer will start
      // a round that loads the new events too.
      if (failures == 0) {
        due = true;
      } else if (auto held = opts_.Events->Load(); held && held->ReportURL != failed_url) {
        // Another report URL: the back-off was about the old one.
        failures = 0;
        timer.arm(0);
        due = true;
      }
    }
  }
}

}  // namespace tavrel
