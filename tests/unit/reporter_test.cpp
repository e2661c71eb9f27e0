// The report sender: the request it builds, and how it treats each kind of answer, a server that
// is down or stalls, wake-ups and cancellation, against a scripted loopback server.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/net/url.h"
#include "internal/publish/fleet.h"
#include "internal/status/events.h"
#include "internal/update/reporter.h"
#include "tests/support.h"
#include "tests/unit/http_server.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = kEventTime;

TEST(Report, DeviceHashIsTheFirst16HexDigitsOfTheTaggedDigest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"device-1", "34670b8c18c9385b"},
      {"", "5e0d5a40fd68691c"},
      {"d\xc3\xa9vice 42", "76a0005c8417cfde"},
      {"0123456789abcdef0123456789abcdef", "96b37dc9217c0dfe"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ReportDeviceHash(id), want);
  }
}

TEST(Report, QueryEscapeLeavesOnlyUnreservedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.1.0-rc_1~x", "2.1.0-rc_1~x"},
      {"", ""},
      {"a b&c=d?e#f+g/h%", "a%20b%26c%3Dd%3Fe%23f%2Bg%2Fh%25"},
      {"\n\r\t\x7f", "%0A%0D%09%7F"},
      {std::string("\0", 1), "%00"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QueryEscape(in), want);
  }
}

TEST(Report, RequestURLTable) {
  const Event reverted = MakeEvent(EventKind::Reverted, "2.1", 7, "exit_status", kT0 + 999'999'999);
  const std::string q = "device=34670b8c18c9385b&event=reverted&version=2.1&seq=7&running=2.0&reason=exit_status"
                        "&t=1797400000";
  struct Case {
    const char* name;
    std::string url;
    Event e;
    std::string running;
    std::string want;  // or the error
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"plain", "https://updates.test/report", reverted, "2.0", "https://updates.test/report?" + q},
      {"with a query", "https://updates.test/report?fleet=eu", reverted, "2.0",
       "https://updates.test/report?fleet=eu&" + q},
      {"with an empty query", "https://updates.test/report?", reverted, "2.0", "https://updates.test/report?" + q},
      {"query ending in &", "https://updates.test/r?a=1&", reverted, "2.0", "https://updates.test/r?a=1&" + q},
      {"port and no path", "http://10.0.0.1:8080", reverted, "2.0", "http://10.0.0.1:8080?" + q},
      {"a fragment is left out", "https://updates.test/report#top", reverted, "2.0",
       "https://updates.test/report?" + q},
      {"installed: no reason, seq 0, no running version", "https://u.test/r", MakeEvent(EventKind::Installed, "3.0"), "",
       "https://u.test/r?device=34670b8c18c9385b&event=installed&version=3.0&seq=0&running=&reason=&t=1797400000"},
      {"outside text is escaped", "https://u.test/r", MakeEvent(EventKind::Failed, "1.0&event=committed", 2, "digest x"),
       "a b",
       "https://u.test/r?device=34670b8c18c9385b&event=failed&version=1.0%26event%3Dcommitted&seq=2&running=a%20b"
       "&reason=digest%20x&t=1797400000"},
      {"a time before the epoch rounds down", "https://u.test/r", MakeEvent(EventKind::Committed, "1", 1, "", -1), "1",
       "https://u.test/r?device=34670b8c18c9385b&event=committed&version=1&seq=1&running=1&reason=&t=-1"},
      {"relative", "/report", reverted, "", R"(report_url "/report": not an absolute http or https URL)", false},
      {"no host", "https:///report", reverted, "", R"(report_url "https:///report": not an absolute http or https URL)",
       false},
      {"another scheme", "file:///etc/passwd", reverted, "",
       R"(report_url "file:///etc/passwd": not an absolute http or https URL)", false},
      {"a control character", "https://u.test/r\n", reverted, "",
       "report_url \"https://u.test/r\n\": net/url: invalid control character in URL", false},
      {"too long", "https://u.test/" + std::string(kReportURLMaxBytes, 'a'), reverted, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReportRequestURL(c.url, c.e, ReportDeviceHash("device-1"), c.running);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      if (c.want.empty()) {
        EXPECT_TRUE(got.error().message().ends_with(": longer than 2048 bytes")) << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.want);
      }
    }
  }
}

// What a device sends is what the publisher's fleet reader reads back, for every kind and reason
// word, through a report URL with a query of its own.
TEST(Report, TheFleetReaderReadsWhatADeviceSends) {
  const std::string hash = ReportDeviceHash("device-1");
  std::vector<Event> events = {MakeEvent(EventKind::Installed, "2.1.0+build_7~x", 8), MakeEvent(EventKind::Committed, "2.1.0", 8)};
  for (std::string_view word : ReasonWords()) {
    const EventKind kind = word == reason::kDownload || word == reason::kDigest || word == reason::kInstall
                               ? EventKind::Failed
                           : word == reason::kRollbackManifest || word == reason::kStaleManifest ||
                                   word == reason::kBelowFloor
                               ? EventKind::Refused
                               : EventKind::Reverted;
    events.push_back(MakeEvent(kind, "2.1.0", 8, std::string(word)));
  }
  for (const Event& e : events) {
    SCOPED_TRACE(std::string(EventKindName(e.Kind)) + " " + e.Reason);
    auto url = ReportRequestURL("https://r.test/report?fleet=eu", e, hash, "2.0");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    auto u = ParseUrl(*url);
    ASSERT_TRUE(u.has_value());
    publish::Report got;
    ASSERT_EQ(publish::ParseReport(u->RequestTarget(), got), publish::ReportParse::Ok) << *url;
    EXPECT_EQ(fmt::format("{:016x}", got.Device), hash);
    EXPECT_EQ(got.Kind, e.Kind);
    EXPECT_EQ(got.Version, e.Version);
    EXPECT_EQ(got.Reason, e.Reason);
  }
}

TEST(Report, BackoffDoublesUpToItsCap) {
  TempDir dir;
  ReporterOptions o;
  o.Events = std::make_shared<EventRecorder>(dir.path() + "/events.json");
  o.BackoffMin = 10 * kSec;
  o.BackoffMax = 3600 * kSec;
  Reporter r(o);
  const std::vector<std::pair<int, int64_t>> cases = {
      {1, 10 * kSec}, {2, 20 * kSec}, {3, 40 * kSec}, {9, 2560 * kSec}, {10, 3600 * kSec}, {1000, 3600 * kSec}};
  for (const auto& [failures, want] : cases) EXPECT_EQ(r.Backoff(failures), want) << failures;
}

// A report server whose answers the test scripts: each request takes the next status of the
// script (the last one repeats); 0 closes the connection without an answer.
class ReportServer {
 public:
  void script(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(statuses);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string url() const { return server_.Url("/report"); }

 private:
  void handle(Peer& p) {
    const std::string head = p.ReadHead();
    if (head.empty()) return;
    int status = 204;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(PathOf(head));
      if (!statuses_.empty()) {
        status = statuses_.front();
        if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
      }
    }
    if (status == 0) return;
    p.Write(fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\n\r\n", status));
  }
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::string> targets_;
  TestServer server_{[this](Peer& p) { handle(p); }};
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh log each time (a table calls it once per row).
    events_ = std::make_shared<EventRecorder>(fmt::format("{}/events-{}.json", dir_.path(), logs_++));
    log_ = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ReporterOptions options() {
    ReporterOptions o;
    o.Events = events_;
    o.DeviceID = "device-1";
    o.Running = [] { return std::string("2.0"); };
    o.Timeout = 2 * kSec;
    o.BackoffMin = 20'000'000;  // 20 ms
    o.BackoffMax = 80'000'000;
    o.Log = log_;
    return o;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<bool> sentMarks() {
    std::vector<bool> out;
    const EventLog log = events_->Load().value();
    for (const Event& e : log.Events) out.push_back(e.Sent);
    return out;
  }
  // Events whose query names their version, "v1", "v2", ...
  void record(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_FALSE(events_->Record(MakeEvent(EventKind::Installed, fmt::format("v{}", i), i)));
  }
  static std::vector<std::string> versions(const std::vector<std::string>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) {
      const size_t at = t.find("&version=") + 9;
      out.push_back(t.substr(at, t.find('&', at) - at));
    }
    return out;
  }

  TempDir dir_;
  int logs_ = 0;
  std::shared_ptr<EventRecorder> events_;
  std::shared_ptr<Logger> log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  Context ctx_;
};

// One round: 2xx marks sent, 4xx drops with one line and goes on, anything else stops the round
// with the rest kept in order.
TEST_F(ReporterTest, EachAnswerInOneRound) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::vector<std::string> asked;  // versions requested
    std::vector<bool> sent;
    int want_sent, want_dropped;
    bool retry;
    std::vector<std::string> lines;
  };
  const std::string drop2 = "update: report dropped: installed version=v2 seq=2: status 404 from ";
  const std::vector<Case> cases = {
      {"all 204", {204}, {"v1", "v2", "v3"}, {true, true, true}, 3, 0, false, {}},
      {"200 and 299 count as sent", {200, 299, 204}, {"v1", "v2", "v3"}, {true, true, true}, 3, 0, false, {}},
      {"404 dropped, the rest sent", {204, 404, 204}, {"v1", "v2", "v3"}, {true, true, true}, 2, 1, false, {drop2}},
      {"503 stops the round", {204, 503}, {"v1", "v2"}, {true, false, false}, 1, 0, true, {}},
      {"a 3xx without Location stops it as well", {302}, {"v1"}, {false, false, false}, 0, 0, true, {}},
      {"a connection closed without an answer", {204, 0}, {"v1", "v2"}, {true, false, false}, 1, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    ReportServer server;
    server.script(c.statuses);
    record(3);
    ASSERT_FALSE(events_->SetReportURL(server.url()));
    Reporter r(options());
    ReportRound round = r.SendPending(ctx_);
    EXPECT_EQ(versions(server.targets()), c.asked);
    EXPECT_EQ(sentMarks(), c.sent);
    EXPECT_EQ(round.Sent, c.want_sent);
    EXPECT_EQ(round.Dropped, c.want_dropped);
    EXPECT_EQ(round.Retry, c.retry) << round.Err.message();
    std::vector<std::string> want_lines;
    for (const auto& l : c.lines) want_lines.push_back(l + server.url());
    EXPECT_EQ(lines(), want_lines);
    // A second round sends only what is still unsent.
    const size_t before = server.targets().size();
    server.script({204});
    (void)r.SendPending(ctx_);
    EXPECT_EQ(server.targets().size() - before, static_cast<size_t>(std::count(c.sent.begin(), c.sent.end(), false)));
    EXPECT_EQ(sentMarks(), (std::vector<bool>{true, true, true}));
  }
}

TEST_F(ReporterTest, TheRequestCarriesTheEventAndTheDevice) {
  ReportServer server;
  ASSERT_FALSE(events_->Record(MakeEvent(EventKind::Reverted, "2.1", 7, "commit_deadline", kT0 + 5 * kSec)));
  ASSERT_FALSE(events_->SetReportURL(server.url() + "?fleet=eu"));
  Reporter r(options());
  EXPECT_EQ(r.SendPending(ctx_).Sent, 1);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                  "/report?fleet=eu&device=34670b8c18c9385b&event=reverted&version=2.1&seq=7"
                                  "&running=2.0&reason=commit_deadline&t=1797400005"}));
}

// Without a report URL nothing is sent and nothing is marked; an unusable one is logged once.
TEST_F(ReporterTest, NoURLOrAnUnusableOneSendsNothing) {
  record(2);
  Reporter r(options());
  ReportRound round = r.SendPending(ctx_);
  EXPECT_FALSE(round.Retry);
  EXPECT_EQ(round.Sent, 0);
  EXPECT_EQ(sentMarks(), (std::vector<bool>{false, false}));
  ASSERT_FALSE(events_->SetReportURL("ftp://u.test/r"));
  (void)r.SendPending(ctx_);
  (void)r.SendPending(ctx_);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"(update: report_url "ftp://u.test/r": not an absolute http or https URL; reports wait for another)"}));
  EXPECT_EQ(sentMarks(), (std::vector<bool>{false, false}));
}

// A redirect is not followed (the report host must not aim the device's requests elsewhere): it is
// kept for a later try like a 5xx, and a password in the URL stays out of the lines logged.
TEST_F(ReporterTest, RedirectsAreNotFollowedAndPasswordsNotLogged) {
  ReportServer elsewhere;
  std::atomic<int> asked{0};
  TestServer redirecting([&](Peer& p) {
    if (p.ReadHead().empty()) return;
    asked++;
    p.Write(fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", elsewhere.url()));
  });
  record(1);
  std::string url = redirecting.Url("/report");
  url.insert(url.find("//") + 2, "fleet:s3cret@");
  ASSERT_FALSE(events_->SetReportURL(url));
  ReporterOptions o = options();
  o.Client = std::make_shared<HttpClient>(HttpClientOptions{});  // the checker's own follows redirects
  Reporter r(o);
  ReportRound round = r.SendPending(ctx_);
  EXPECT_TRUE(round.Retry);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(elsewhere.targets().empty());
  EXPECT_EQ(sentMarks(), (std::vector<bool>{false}));
  EXPECT_EQ(round.Err.message().find("s3cret"), std::string::npos) << round.Err.message();
  // A refusal is logged with the URL, its password hidden.
  ReportServer refusing;
  refusing.script({404});
  url = refusing.url();
  url.insert(url.find("//") + 2, "fleet:s3cret@");
  ASSERT_FALSE(events_->SetReportURL(url));
  round = r.SendPending(ctx_);
  EXPECT_EQ(round.Dropped, 1);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("fleet:xxxxx@"), std::string::npos) << lines()[0];
  EXPECT_EQ(lines()[0].find("s3cret"), std::string::npos) << lines()[0];
}

// The loop: an event is sent within moments of being recorded; a 5xx is tried again after the
// back-off, in order; a cancel ends it at once, a request under way included.
TEST_F(ReporterTest, RunSendsOnWakeRetriesAfterBackoffAndStopsOnCancel) {
  ReportServer server;
  server.script({503, 503, 204});
  ASSERT_FALSE(events_->SetReportURL(server.url()));
  auto r = std::make_shared<Reporter>(options());
  // Weakly: the reporter holds the recorder.
  events_->OnChange([w = std::weak_ptr<Reporter>(r)] {
    if (auto p = w.lock()) p->Wake();
  });
  std::thread loop([&] { r->Run(ctx_); });
  record(2);
  EXPECT_TRUE(WaitUntil([&] { return sentMarks() == std::vector<bool>{true, true}; })) << server.targets().size();
  // v1 failed twice, then v1 and v2 went out, in order.
  EXPECT_EQ(versions(server.targets()), (std::vector<std::string>{"v1", "v1", "v1", "v2"}));
  // The line after a success is logged once the mark is saved: wait for it too.
  EXPECT_TRUE(WaitUntil([&] { return lines().size() >= 3; }));
  const auto l = lines();
  if (l.size() >= 3) {  // no ASSERT while the loop runs: its thread must be joined below
    EXPECT_TRUE(l[0].starts_with("update: report not sent (next try in 20ms): status 503 from ")) << l[0];
    EXPECT_TRUE(l[1].starts_with("update: report not sent (next try in 40ms): status 503 from ")) << l[1];
    EXPECT_EQ(l[2], "update: reports sent again after 2 failed tries");
  } else {
    ADD_FAILURE() << "lines: " << l.size();
  }

  // A later event goes out at once.
  ASSERT_FALSE(events_->Record(MakeEvent(EventKind::Committed, "v2", 2)));
  EXPECT_TRUE(WaitUntil([&] { return server.targets().size() == 5; }));
  ctx_.Cancel();
  loop.join();
}

TEST_F(ReporterTest, CancelEndsARequestUnderWay) {
  // Accepts and never answers.
  std::promise<void> asked;
  bool told = false;
  TestServer stall([&](Peer& p) {
    (void)p.ReadHead();
    if (!told) asked.set_value();
    told = true;
    p.WaitClosed();
  });
  record(1);
  ASSERT_FALSE(events_->SetReportURL(stall.Url("/report")));
  auto o = options();
  o.Timeout = 60 * kSec;
  Reporter r(o);
  auto done = std::async(std::launch::async, [&] { r.Run(ctx_); });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ctx_.Cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(sentMarks(), (std::vector<bool>{false}));
}

// A new report URL ends the back-off that the old one earned.
TEST_F(ReporterTest, ANewURLEndsTheBackoff) {
  ReportServer down, up;
  down.script({503});
  record(1);
  ASSERT_FALSE(events_->SetReportURL(down.url()));
  auto o = options();
  o.BackoffMin = 3600 * kSec;
  o.BackoffMax = 3600 * kSec;
  auto r = std::make_shared<Reporter>(o);
  // Weakly: the reporter holds the recorder.
  events_->OnChange([w = std::weak_ptr<Reporter>(r)] {
    if (auto p = w.lock()) p->Wake();
  });
  std::thread loop([&] { r->Run(ctx_); });
  EXPECT_TRUE(WaitUntil([&] { return down.targets().size() == 1; }));
  ASSERT_FALSE(events_->Record(MakeEvent(EventKind::Committed, "v1", 1)));  // a wake-up within the back-off
  ASSERT_FALSE(events_->SetReportURL(up.url()));
  EXPECT_TRUE(WaitUntil([&] { return sentMarks() == std::vector<bool>{true, true}; }));
  EXPECT_EQ(down.targets().size(), 1u) << "the old URL was not asked again within its back-off";
  EXPECT_EQ(versions(up.targets()), (std::vector<std::string>{"v1", "v1"}));
  ctx_.Cancel();
  loop.join();
}

}  // namespace
}  // namespace tavrel
