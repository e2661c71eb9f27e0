// Name lookup against a DNS responder on 127.0.0.1 (UDP) that this test runs: answers, failures,
// and a server that never answers (the deadline and the cancellation). That /etc/hosts is read is
// a system test (name_lookup_test.cpp), which can mount a test file over it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/net/http.h"
#include "internal/net/resolver.h"
#include "tests/unit/http_server.h"

namespace tavrel {
namespace {

constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

// Answers A and AAAA queries from a table; a name not in it gets NXDOMAIN, "servfail.test" gets
// SERVFAIL, and a name that starts with "silent" gets nothing at all.
class DnsResponder {
 public:
  struct Records {
    std::vector<std::string> a, aaaa;
  };

  explicit DnsResponder(std::map<std::string, Records> records) : records_(std::move(records)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

  std::string server() const { return fmt::format("127.0.0.1:{}", port_); }
  // The names asked for, in order, with "/A" or "/AAAA".
  std::vector<std::string> questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  // Waits until `name` has been asked for.
  void awaitQuestion(const std::string& name) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& q : questions_)
        if (q.starts_with(name + "/")) return true;
      return false;
    });
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      std::string reply = answer(std::string(reinterpret_cast<char*>(q), static_cast<size_t>(n)));
      if (!reply.empty())
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  // The reply to one query; empty: none.
  std::string answer(const std::string& q) {
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      const size_t len = static_cast<unsigned char>(q[pos]);
      if (!name.empty()) name += '.';
      name += q.substr(pos + 1, len);
      pos += 1 + len;
    }
    pos += 1;
    if (pos + 4 > q.size()) return "";
    const uint16_t type = static_cast<uint16_t>((static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]));
    const std::string question = q.substr(12, pos + 4 - 12);
    {
      std::lock_guard lock(mu_);
      questions_.push_back(name + (type == kTypeA ? "/A" : type == kTypeAAAA ? "/AAAA" : "/other"));
    }
    cv_.notify_all();
    if (name.starts_with("silent")) return "";
    int rcode = 0;
    std::vector<std::string> rdata;
    auto it = records_.find(name);
    if (name == "servfail.test") {
      rcode = 2;
    } else if (it == records_.end()) {
      rcode = 3;
    } else {
      for (const auto& text : type == kTypeA ? it->second.a : type == kTypeAAAA ? it->second.aaaa : rdata) {
        unsigned char buf[16];
        const int family = type == kTypeA ? AF_INET : AF_INET6;
        EXPECT_EQ(::inet_pton(family, text.c_str(), buf), 1) << text;
        rdata.emplace_back(reinterpret_cast<char*>(buf), family == AF_INET ? 4 : 16);
      }
    }
    std::string r = q.substr(0, 2);                        // the query's id
    r += static_cast<char>(0x81);                          // a response, recursion desired
    r += static_cast<char>(0x80 | rcode);                  // recursion available
    r += std::string("\0\1", 2) + static_cast<char>(0) + static_cast<char>(rdata.size()) + std::string(4, '\0');
    r += question;
    for (const auto& d : rdata) {
      r += std::string("\xc0\x0c", 2);  // the question's name
      r += static_cast<char>(type >> 8);
      r += static_cast<char>(type & 0xff);
      r += std::string("\0\1\0\0\0\x3c\0", 7);
      r += static_cast<char>(d.size());
      r += d;
    }
    return r;
  }

  std::map<std::string, Records> records_;
  int fd_ = -1;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { opts_.Servers = {dns_.server()}; }
  Result<std::vector<std::string>> resolve(const std::string& host) {
    return ResolveHost(ctx_, host, std::nullopt, opts_);
  }

  // No search domain from the environment: each name is asked for as it is.
  ScopedEnv env_{{"LOCALDOMAIN", nullptr}, {"RES_OPTIONS", nullptr}};
  DnsResponder dns_{{
      {"v4.test", {{"192.0.2.1"}, {}}},
      {"two.test", {{"192.0.2.7", "192.0.2.3"}, {}}},
      {"v6.test", {{}, {"2001:db8::1"}}},
      {"both.test", {{"192.0.2.1"}, {"2001:db8::1"}}},
  }};
  ResolverOptions opts_;
  Context ctx_;
};

TEST_F(ResolverTest, AnswersAndFailures) {
  const std::string long_label = std::string(64, 'a') + ".test";
  struct Case {
    std::string host;
    std::vector<std::string> want;  // in this order
    std::string error;              // when not empty: the failure instead
    std::vector<std::string> asked;
  } cases[] = {
      {"v4.test", {"192.0.2.1"}, "", {"v4.test/A", "v4.test/AAAA"}},
      {"two.test", {"192.0.2.7", "192.0.2.3"}, "", {"two.test/A", "two.test/AAAA"}},
      {"v6.test", {"2001:db8::1"}, "", {"v6.test/A", "v6.test/AAAA"}},
      {"missing.test", {}, "no such host", {"missing.test/A", "missing.test/AAAA"}},
      {"servfail.test", {}, "temporary failure in name resolution", {"servfail.test/A", "servfail.test/AAAA"}},
      {long_label, {}, "no such host", {}},  // cannot be put into a query
      {"192.0.2.9", {"192.0.2.9"}, "", {}},
      {"2001:db8::9", {"2001:db8::9"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const size_t before = dns_.questions().size();
    auto got = resolve(c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
    std::vector<std::string> asked = dns_.questions();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> want_asked = c.asked;
    std::sort(want_asked.begin(), want_asked.end());
    // A failing server may be asked again; each question is asked at least once.
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(asked, want_asked);
  }
}

TEST_F(ResolverTest, BothFamiliesComeBack) {
  auto got = resolve("both.test");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_THAT(*got, ::testing::UnorderedElementsAre("192.0.2.1", "2001:db8::1"));
}

// A server that never answers: the lookup ends at the deadline, or at once when the request is
// cancelled, with the cause that tells the two apart.
TEST_F(ResolverTest, SilentServerEndsAtTheDeadlineOrTheCancellation) {
  auto timed = ResolveHost(ctx_, "silent-deadline.test", std::chrono::steady_clock::now() + std::chrono::milliseconds(20), opts_);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), kLookupDeadline)) << timed.error().message();
  EXPECT_FALSE(Is(timed.error(), kCancelled));

  Context ctx;
  std::thread canceller([&] {
    dns_.awaitQuestion("silent-cancel.test");
    ctx.Cancel();
  });
  auto cancelled = ResolveHost(ctx, "silent-cancel.test", std::nullopt, opts_);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), kCancelled)) << cancelled.error().message();
}

// The HTTP client's errors keep their shape with this resolver in place.
TEST_F(ResolverTest, HttpClientErrorsThroughTheResolver) {
  auto lookup = [this](const Context& ctx, const std::string& host,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    return ResolveHost(ctx, host, deadline, opts_);
  };
  // Answered lookups get a time-out no loaded machine reaches; only the silent server's runs out.
  struct Case {
    std::string url;
    int64_t timeout_nanos;
    std::string error;
  } cases[] = {
      {"http://missing.test/", 20 * kSecond, "Get \"http://missing.test/\": lookup missing.test: no such host"},
      {"http://servfail.test/", 20 * kSecond,
       "Get \"http://servfail.test/\": lookup servfail.test: temporary failure in name resolution"},
      {"http://silent.test/", 20 * kMillisecond,
       "Get \"http://silent.test/\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClient client(HttpClientOptions{.timeout_nanos = c.timeout_nanos, .LookupHost = lookup});
    auto resp = client.Get(ctx_, c.url);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), c.error);
  }

  HttpClient patient(HttpClientOptions{.LookupHost = lookup});
  Context ctx;
  std::thread canceller([&] {
    dns_.awaitQuestion("silent-http.test");
    ctx.Cancel();
  });
  auto resp = patient.Get(ctx, "http://silent-http.test/");
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), kCancelled)) << resp.error().message();
}

}  // namespace
}  // namespace tavrel
