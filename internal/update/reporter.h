// The report sender: tells the publisher what this device did, through nothing but the static
// server's access log. Each event of the device's history is sent once, oldest first, as a plain
// GET of the last authenticated report_url with the event in its query:
//
//   REPORT_URL?device=D&event=E&version=V&seq=N&running=R&reason=X&t=UNIX
//
// (`&` instead of `?` when the URL has a query already). `device` is ReportDeviceHash of the
// device id, so that logs hold no raw id; `running` is the version running when it is sent; `t`
// the event's time in unix seconds. A 2xx answer marks the event sent; a 4xx drops it (marked
// sent, one log line), since asking again would get the same answer; a transport error or any
// other status keeps it and everything after it for a later try, with a back-off that doubles
// from BackoffMin to BackoffMax. What waits is in the event log, so it survives restarts and
// power cuts. An answer changes nothing but the sent marks.
//
// The sender has its own thread: no supervision, check or install ever waits for it, and a
// report server that does not answer costs the device one time-out per attempt on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/status/events.h"

namespace tavrel {

class HttpClient;

inline constexpr int64_t kReportTimeout = 10 * kSecond;
inline constexpr int64_t kReportBackoffMin = 10 * kSecond;
inline constexpr int64_t kReportBackoffMax = 3600 * kSecond;
// Longer report URLs are not used: each report repeats it in a request line and a log line.
inline constexpr size_t kReportURLMaxBytes = 2048;

// The first 16 hex digits (lower case) of SHA-256("tavrel-report:" + device_id).
std::string ReportDeviceHash(std::string_view device_id);

// `s` with every byte but A-Z, a-z, 0-9, '-', '.', '_' and '~' written as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// The request for one event. Errors: "report_url \"U\": ..." when the URL is longer than
// kReportURLMaxBytes, does not parse, or is not an absolute http or https URL with a host. A
// fragment is left out (it would never reach the server).
Result<std::string> ReportRequestURL(std::string_view report_url, const Event& e, std::string_view device_hash,
                                     std::string_view running);

// The version of the build running in ROOT now ("" when unknown): the version file of the slot
// that state.json (or `current`) names.
std::string RunningVersion(const std::string& root);

struct ReporterOptions {
  std::shared_ptr<EventRecorder> Events;  // required
  std::string DeviceID;
  std::function<std::string()> Running;      // the version running now; unset: ""
  std::shared_ptr<const HttpClient> Client;  // used as BoundedClient(Client, Timeout); null: the defaults
  int64_t Timeout = 0;                       // <= 0: kReportTimeout
  int64_t BackoffMin = 0;                    // <= 0: kReportBackoffMin
  int64_t BackoffMax = 0;                    // <= 0: kReportBackoffMax
  std::shared_ptr<Logger> Log;               // null: no log lines
};

// What one round of sending did.
struct ReportRound {
  int Sent = 0;        // answered 2xx
  int Dropped = 0;     // answered 4xx
  bool Retry = false;  // stopped at an event that is to be tried again later
  std::string URL;     // the report URL of the round ("" : reports are off)
  Error Err;           // why it stopped, with Retry
};

class Reporter {
 public:
  explicit Reporter(ReporterOptions opts);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Asks for a round soon: at once, or when a back-off ends (at once when the report URL has
  // changed since the last failure). Never blocks and takes no lock, so the event recorder's
  // OnChange may call it. Safe from any thread.
  void Wake();

  // Sends the unsent events oldest first, until one is to be tried again. Logs "update: report
  // dropped: ..." for each 4xx, "update: report_url ...: ..." once per unusable URL.
  ReportRound SendPending(const Context& ctx);

  // A round at start, then one after each Wake and each back-off, until `ctx` is cancelled (a
  // request under way is cancelled with it). Logs each failed round with the wait before the next.
  void Run(const Context& ctx);

  // The wait after `failures` failed rounds in a row (1 for the first): BackoffMin doubled per
  // failure beyond the first, at most BackoffMax.
  int64_t Backoff(int failures) const;

 private:
  ReporterOptions opts_;
  std::string device_hash_;
  std::string bad_url_;  // the unusable URL last logged
  int wake_fd_ = -1;
};

}  // namespace tavrel
