// Watchdog: readiness once the agent is seen, keep-alives only while it is proven live, the
// defaults, the counters, and the datagram send to NOTIFY_SOCKET.
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/supervise/watchdog.h"
#include "tests/unit/device.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

// A tick source the test fires by hand, and a record of what was notified.
struct Harness {
  int tick_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<int64_t> period{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  int64_t now = 1'000 * kSecond;

  ~Harness() { ::close(tick_fd); }

  void wire(Watchdog& wd) {
    wd.Ticker = [this](int64_t p) {
      period = p;
      return TickSource{tick_fd, [this] { stopped = true; }};
    };
    wd.Notify = [this](std::string_view s) {
      std::lock_guard lock(mu);
      sent.emplace_back(s);
      cv.notify_all();
      return NotifyResult{false, Error::New("no service manager")};
    };
    wd.Now = [this] { return now; };
  }
  void tick() {
    uint64_t one = 1;
    ASSERT_EQ(::write(tick_fd, &one, sizeof one), 8);
  }
  // Waits until the watchdog has read the pending tick; the tick is handled before the next wait,
  // so after cancel and join its outcome is visible.
  bool waitConsumed() {
    for (int i = 0; i < 10000; ++i) {
      struct pollfd p = {tick_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until `n` notifications were handed over.
  std::vector<std::string> waitSent(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
    return sent;
  }
};

TEST(Watchdog, LivenessTable) {
  const int64_t now = 1'000 * kSecond;
  struct Case {
    const char* name;
    bool set_alive, alive, set_report;
    int64_t report, max_age;
    bool want;
  } cases[] = {
      {"fresh", true, true, true, now - kSecond, 0, true},
      {"AgentAlive unset", false, false, true, now - kSecond, 0, false},
      {"agent not running", true, false, true, now - kSecond, 0, false},
      {"LastReport unset", true, true, false, 0, 0, false},
      {"never reported", true, true, true, 0, 0, false},
      {"exactly MaxAge old", true, true, true, now - 5 * kSecond, 5 * kSecond, false},
      {"1 ns younger than MaxAge", true, true, true, now - 5 * kSecond + 1, 5 * kSecond, true},
      {"default window 60 s: 59.999 s", true, true, true, now - 60 * kSecond + 1, 0, true},
      {"default window 60 s: 60 s", true, true, true, now - 60 * kSecond, -1, false},
      {"report in the future", true, true, true, now + 10 * kSecond, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog wd;
    if (c.set_alive) wd.AgentAlive = [&] { return c.alive; };
    if (c.set_report) wd.LastReport = [&] { return c.report; };
    wd.Now = [&] { return now; };
    wd.MaxAge = c.max_age;
    EXPECT_EQ(wd.AgentProvenLive(), c.want);
  }
}

TEST(Watchdog, ReadyOnceThenAKeepAlivePerLiveTick) {
  Harness h;
  Watchdog wd;
  h.wire(wd);
  wd.AgentAlive = [] { return true; };
  wd.LastReport = [&] { return h.now - kSecond; };
  Context ctx;
  Error result;
  std::thread t([&] { result = wd.Run(ctx); });
  EXPECT_EQ(h.waitSent(1), std::vector<std::string>{"READY=1"});
  h.tick();
  h.waitSent(2);
  h.tick();
  auto sent = h.waitSent(3);
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(Is(result, kCancelled));
  EXPECT_EQ(sent, (std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1"}));
  EXPECT_EQ(wd.ReadyPings(), 1);
  EXPECT_EQ(wd.WatchdogPings(), 2);  // counted although every send failed
  EXPECT_EQ(h.period.load(), Watchdog::kDefaultInterval);
  EXPECT_TRUE(h.stopped.load());
}

TEST(Watchdog, TickSendsOnlyWhenProvenLive) {
  Harness h;
  Watchdog wd;
  h.wire(wd);
  bool alive = true;
  int64_t report = h.now - 61 * kSecond;
  wd.AgentAlive = [&] { return alive; };
  wd.LastReport = [&] { return report; };
  wd.TickOnce();  // stale
  alive = false;
  report = h.now;
  wd.TickOnce();  // not running
  alive = true;
  wd.TickOnce();
  EXPECT_EQ(h.sent, std::vector<std::string>{"WATCHDOG=1"});
  EXPECT_EQ(wd.WatchdogPings(), 1);
  wd.Send("STATUS=other");  // counted nowhere
  EXPECT_EQ(wd.WatchdogPings() + wd.ReadyPings(), 1);
}

TEST(Watchdog, AgentAliveUnsetIsReadyAtOnceButNeverLive) {
  Harness h;
  Watchdog wd;
  h.wire(wd);
  wd.Interval = 5 * kSecond;
  wd.LastReport = [&] { return h.now; };
  Context ctx;
  std::thread t([&] { (void)wd.Run(ctx); });
  h.waitSent(1);
  for (int i = 0; i < 2; ++i) {
    h.tick();
    ASSERT_TRUE(h.waitConsumed());
  }
  ctx.Cancel();
  t.join();
  EXPECT_EQ(h.sent, std::vector<std::string>{"READY=1"});
  EXPECT_EQ(h.period.load(), 5 * kSecond);
}

TEST(Watchdog, CancelledBeforeStart) {
  for (bool alive : {false, true}) {
    SCOPED_TRACE(alive);
    Harness h;
    Watchdog wd;
    h.wire(wd);
    wd.AgentAlive = [&] { return alive; };
    Context ctx;
    ctx.Cancel();
    EXPECT_TRUE(Is(wd.Run(ctx), kCancelled));
    EXPECT_EQ(h.sent, alive ? std::vector<std::string>{"READY=1"} : std::vector<std::string>{});
    EXPECT_EQ(wd.ReadyPings(), alive ? 1 : 0);
  }
}

// A clock whose wall reading the test steps apart from its monotonic one, as an operator or NTP
// stepping the system clock does.
struct SteppedClock {
  std::atomic<int64_t> mono{500 * kSecond};
  std::atomic<int64_t> step{0};  // wall minus (mono + kT)
  static constexpr int64_t kT = 1'800'000'000 * kSecond;
  Clock clock() {
    return {[this] { return mono.load() + kT + step.load(); }, [this] { return mono.load(); }};
  }
};

// The supervisor's watchdog measures the age of the agent's last report on the monotonic clock:
// an hour's step of the wall clock neither keeps a hung agent's keep-alives coming nor cuts off a
// reporting one. The status still shows the report's wall-clock instant.
TEST(Watchdog, ReportAgeIgnoresWallClockSteps) {
  constexpr int64_t kHour = 3600 * kSecond;
  struct Case {
    const char* name;
    int64_t wall_step;  // after the report
    int64_t later;      // monotonic time since the report
    bool live;
  } cases[] = {
      {"no step, 59 s", 0, 59 * kSecond, true},
      {"no step, 60 s", 0, 60 * kSecond, false},
      {"an hour back, 59 s", -kHour, 59 * kSecond, true},
      {"an hour back, 60 s: a hung agent gets no keep-alive", -kHour, 60 * kSecond, false},
      {"an hour back, 10 min", -kHour, 600 * kSecond, false},
      {"an hour forward, 1 s: a fresh report stays fresh", kHour, kSecond, true},
      {"an hour forward, 59 s", kHour, 59 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clk;
    Device d;
    d.sup.Time = clk.clock();
    d.sup.Status = std::make_shared<StatusBoard>(d.dir.path() + "/status.json", nullptr, nullptr);
    d.sup.Status->Time = clk.clock();
    const std::string reported = d.dir.path() + "/reported";
    d.agent("a", "status mark=" + reported + " hang");
    Context ctx;
    std::thread run([&] { d.sup.RunAgent(ctx); });
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reported); }));
    const int64_t at = clk.mono.load();
    EXPECT_EQ(d.sup.Status->Snapshot().LastReport, at + SteppedClock::kT);
    Watchdog wd;
    d.sup.BindWatchdog(wd);
    EXPECT_TRUE(wd.AgentProvenLive());
    clk.step = c.wall_step;
    clk.mono = at + c.later;
    EXPECT_EQ(wd.AgentProvenLive(), c.live);
    ctx.Cancel();
    run.join();
  }
}

// The agent is polled every 200 ms on the system timer until it shows up.
TEST(Watchdog, WaitsForTheAgent) {
  Harness h;
  Watchdog wd;
  h.wire(wd);
  std::atomic<int> asked{0};
  wd.AgentAlive = [&] { return ++asked >= 2; };
  Context ctx;
  std::thread t([&] { (void)wd.Run(ctx); });
  h.waitSent(1);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(h.sent, std::vector<std::string>{"READY=1"});
  EXPECT_EQ(h.period.load(), Watchdog::kDefaultInterval);  // the Ticker hook paced only keep-alives
}

// A datagram listener standing in for the service manager.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  bool bound_;
};

TEST(SdNotify, SendsOneDatagramToPathOrAbstractName) {
  TempDir dir;
  const std::string abstract = "@tavrel-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir.path() + "/notify", abstract}) {
    SCOPED_TRACE(address);
    NotifyListener l(address);
    ASSERT_TRUE(l.bound());
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    NotifyResult r = SdNotify("WATCHDOG=1");
    EXPECT_TRUE(r.sent) << r.err.message();
    EXPECT_EQ(l.receive(), "WATCHDOG=1");
    EXPECT_EQ(l.receive(), "<none>");
  }
  ::setenv("NOTIFY_SOCKET", (dir.path() + "/nobody").c_str(), 1);
  NotifyResult r = SdNotify("READY=1");
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.err.message(), "connect " + dir.path() + "/nobody: No such file or directory");
  for (const char* unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (unset) {
      ::setenv("NOTIFY_SOCKET", unset, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    NotifyResult none = SdNotify("READY=1");
    EXPECT_FALSE(none.sent);
    EXPECT_FALSE(none.err);
  }
}

// Keep-alives go out even when every descriptor of the process is taken (as when idle control
// clients fill the table): the socket they use is opened once, ahead of time.
TEST(SdNotify, SendsWhenDescriptorsAreExhausted) {
  TempDir dir;
  const std::string address = dir.path() + "/notify";
  NotifyListener l(address);
  ASSERT_TRUE(l.bound());
  ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
  ASSERT_FALSE(OpenNotifySocket());
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  std::vector<NotifyResult> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(SdNotify("WATCHDOG=1"));
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (const NotifyResult& r : sent) EXPECT_TRUE(r.sent) << r.err.message();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.receive(), "WATCHDOG=1");
  ::unsetenv("NOTIFY_SOCKET");
}

// A service manager that stops reading its socket must not stall the sender (the status board
// notifies under its mutex, on the run loop): once the receiver's queue is full, sends fail at once.
TEST(SdNotify, FullReceiverQueueFailsTheSendInsteadOfBlocking) {
  TempDir dir;
  const std::string address = dir.path() + "/notify";
  auto l = std::make_unique<NotifyListener>(address);
  ASSERT_TRUE(l->bound());
  ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
  std::promise<std::vector<NotifyResult>> done;
  std::future<std::vector<NotifyResult>> results = done.get_future();
  std::thread sender([&done] {
    std::vector<NotifyResult> rs;
    for (int i = 0; i < 2000; ++i) rs.push_back(SdNotify("WATCHDOG=1"));
    done.set_value(std::move(rs));
  });
  const bool finished = results.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  l.reset();  // a blocked sender wakes when the receiver goes
  sender.join();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(finished) << "SdNotify blocked on a receiver that does not read";
  std::vector<NotifyResult> rs = results.get();
  EXPECT_TRUE(rs.front().sent) << rs.front().err.message();
  EXPECT_FALSE(rs.back().sent);
  EXPECT_EQ(rs.back().err.message(), "send " + address + ": Resource temporarily unavailable");
}

// Readiness and keep-alives wait a little for room: a burst of status lines ahead of READY=1 must
// not lose it while the manager reads, and a manager that never reads costs the patience only.
TEST(SdNotify, PatienceWaitsForRoomAndNoLonger) {
  TempDir dir;
  const std::string address = dir.path() + "/notify";
  NotifyListener l(address);
  ASSERT_TRUE(l.bound());
  ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
  int queued = 0;
  while (SdNotify("STATUS=burst").sent) ++queued;
  ASSERT_GT(queued, 0);

  const int64_t start = MonoNanos();
  NotifyResult stalled = SdNotify("WATCHDOG=1", 200'000'000);
  const int64_t waited = MonoNanos() - start;
  EXPECT_FALSE(stalled.sent);
  EXPECT_GE(waited, 200'000'000);
  EXPECT_LT(waited, 5'000'000'000);

  std::thread reader([&l] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)l.receive();  // room for one
  });
  NotifyResult ready = SdNotify("READY=1", 10'000'000'000);
  reader.join();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(ready.sent) << ready.err.message();
  for (int i = 0; i < queued - 1; ++i) EXPECT_EQ(l.receive(), "STATUS=burst");
  EXPECT_EQ(l.receive(), "READY=1");
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Armed only for this process and for a well-formed timeout; the environment is restored.
TEST(Watchdog, ArmedFromTheEnvironment) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* name;
    const char* usec;
    std::string pid;  // "-": unset
    int64_t want;
  } cases[] = {
      {"unset", nullptr, "-", 0},
      {"no pid named", "90000000", "-", 90'000'000},
      {"this process", "90000000", me, 90'000'000},
      {"another process", "90000000", "1", 0},
      {"zero", "0", "-", 0},
      {"not a number", "90s", "-", 0},
      {"negative", "-5", "-", 0},
      {"empty", "", "-", 0},
      {"too long to be a timeout", "9999999999999999999999", "-", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.pid == "-") {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(WatchdogUsecFromEnv(), c.want);
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace tavrel
