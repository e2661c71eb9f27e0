// The HTTP client against scripted loopback servers: framing, redirects, failures, time-out,
// cancellation, TLS verification and proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/net/http.h"
#include "tests/unit/http_server.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

constexpr size_t kMiB = 1 << 20;

// Proxy and trust settings of the machine must not leak into the tests.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  ScopedEnv clean_{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr},    {"HTTPS_PROXY", nullptr},
                   {"https_proxy", nullptr}, {"NO_PROXY", nullptr},      {"no_proxy", nullptr},
                   {"SSL_CERT_FILE", nullptr}, {"SSL_CERT_DIR", nullptr}};
  Context ctx_;
  HttpClient client_{HttpClientOptions{.timeout_nanos = 20 * kSecond}};
};

TEST_F(HttpTest, ReadsBodiesOfEveryFraming) {
  std::string big = Pattern(kMiB + 1);
  std::string big_chunked;
  for (size_t off = 0; off < big.size(); off += 65536) {
    std::string_view part = std::string_view(big).substr(off, 65536);
    big_chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  struct Case {
    const char* name;
    std::string response;
    int status;
    std::string body;
    int64_t length;
  } cases[] = {
      {"content-length", Ok("hello"), 200, "hello", 5},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n",
       200, "hello world", -1},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 200, "until the end", -1},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("after"), 200, "after", 5},
      {"404 is a response", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", 404, "missing", 7},
      {"206 is a response", "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nab", 206, "ab", 2},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", -1},
      {"1 MiB + 1 by length", Ok(big), 200, big, static_cast<int64_t>(big.size())},
      {"1 MiB + 1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunked + "0\r\n\r\n", 200,
       big, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Answer(c.response));
    auto resp = client_.Get(ctx_, server.Url("/x"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.status);
    EXPECT_EQ((*resp)->url(), server.Url("/x"));
    EXPECT_EQ((*resp)->contentLength(), c.length);
    auto body = ReadAll(**resp, 4096);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(body->size(), c.body.size());
    EXPECT_TRUE(*body == c.body);
    char b;
    EXPECT_EQ((*resp)->read(&b, 1), 0u);  // stays at the end
  }
}

// The same responses from memory, however the bytes are split into reads: what the fuzz target of
// the response parser relies on, and the parser's state carried across read boundaries.
TEST(ResponseFromBytes, ReadsLikeASocketInAnyPieces) {
  struct Case {
    const char* name;
    std::string response;
    int status;
    std::string body;  // or the body's error
    bool body_fails;
  } cases[] = {
      {"content-length", Ok("hello"), 200, "hello", false},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n", 200,
       "hello world", false},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", false},
      {"interim responses skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + Ok("after"),
       200, "after", false},
      {"shorter than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 200, "unexpected EOF",
       true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 200,
       "malformed chunked encoding", true},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.response.size()}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      auto resp = ResponseFromBytes(c.response, piece);
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ((*resp)->status(), c.status);
      auto body = ReadAtMost(**resp, 4096);
      if (c.body_fails) {
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().message(), c.body);
      } else {
        ASSERT_TRUE(body.has_value()) << body.error().message();
        EXPECT_EQ(*body, c.body);
      }
    }
  }

  struct Bad {
    const char* name;
    std::string response;
    const char* error;
  } bad[] = {
      {"nothing", "", "read response: EOF"},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Le", "read response: unexpected EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response: bad version"},
      {"header over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "malformed HTTP response: header limit exceeded"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto resp = ResponseFromBytes(c.response, 3);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), c.error);
  }
}

TEST_F(HttpTest, SendsAPlainRequestAndLooksUpHeadersByAnyCase) {
  std::string head;
  TestServer server([&](Peer& p) {
    head = p.ReadHead();
    p.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  });
  auto resp = client_.Get(ctx_, fmt::format("http://user:p%40ss@localhost:{}/a b?q=1#frag", server.port()));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->header("content-TYPE"), "application/json");
  EXPECT_EQ((*resp)->header("X-Missing"), std::nullopt);
  EXPECT_EQ((*resp)->url(), fmt::format("http://user:xxxxx@localhost:{}/a b?q=1#frag", server.port()));
  EXPECT_EQ(head, fmt::format("GET /a%20b?q=1 HTTP/1.1\r\nHost: localhost:{}\r\nUser-Agent: tavrel-http/1\r\n"
                              "Accept-Encoding: identity\r\nConnection: close\r\n"
                              "Authorization: Basic dXNlcjpwQHNz\r\n\r\n",
                              server.port()));
}

// Range and If-Range reach the server after the fixed fields, on every hop of a redirect; a field
// that could end the head or smuggle another field is refused before any connection.
TEST_F(HttpTest, SendsCallerHeaderFieldsAndRefusesUnsafeOnes) {
  std::vector<std::string> heads;
  std::mutex mu;
  TestServer server([&](Peer& p) {
    std::string head = p.ReadHead();
    {
      std::lock_guard lock(mu);
      heads.push_back(head);
    }
    if (PathOf(head) == "/moved") {
      p.Write("HTTP/1.1 302 Found\r\nLocation: /build\r\nContent-Length: 0\r\n\r\n");
    } else {
      p.Write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nfghij");
    }
  });
  const std::vector<HttpHeader> fields = {{"Range", "bytes=5-"}, {"If-Range", "\"etag-1\"\t"}};
  auto resp = client_.Get(ctx_, server.Url("/moved"), fields);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 206);
  EXPECT_EQ(ReadAll(**resp).value_or("?"), "fghij");
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads)
    EXPECT_TRUE(head.ends_with("Connection: close\r\nRange: bytes=5-\r\nIf-Range: \"etag-1\"\t\r\n\r\n")) << head;

  struct Case {
    HttpHeader field;
    std::string name_shown;
  } refused[] = {
      {{"Range", "bytes=0-\r\nX-Evil: 1"}, "Range"},
      {{"If-Range", "a\nb"}, "If-Range"},
      {{"If-Range", std::string("a\0b", 3)}, "If-Range"},
      {{"If-Range", "a\x7f"}, "If-Range"},
      {{"Bad Name", "x"}, "Bad Name"},
      {{"Bad:Name", "x"}, "Bad:Name"},
      {{"", "x"}, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name_shown);
    const int before = server.connections();
    auto bad = client_.Get(ctx_, server.Url("/build"), {c.field});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              fmt::format("Get \"{}\": invalid header field \"{}\"", server.Url("/build"), c.name_shown));
    EXPECT_EQ(server.connections(), before);
  }
}

TEST(ParseContentRange, TakesOnlyWellFormedByteRanges) {
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 5-9/10", ContentRange{5, 9, 10}},
      {"  BYTES 5-9/*  ", ContentRange{5, 9, -1}},
      {"bytes 9223372036854775805-9223372036854775806/9223372036854775807",
       ContentRange{9223372036854775805, 9223372036854775806, INT64_MAX}},
      {"bytes 9-5/10", std::nullopt},                    // reversed
      {"bytes 5-10/10", std::nullopt},                   // past the end
      {"bytes */10", std::nullopt},                      // a 416's form
      {"bytes 5-/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 5 -9/10", std::nullopt},
      {"bytes +5-9/10", std::nullopt},
      {"bytes 5-9/", std::nullopt},
      {"bytes 5-9", std::nullopt},
      {"bytes 5/9-10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes=5-9/10", std::nullopt},
      {"bytes 0-9/99999999999999999999", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseContentRange(c.value), c.want);
  }
}

// A program names itself in its requests; a client may name itself otherwise.
TEST_F(HttpTest, UserAgentIsTheClientsOrTheProgramsDefault) {
  std::mutex mu;
  std::vector<std::string> agents;
  TestServer server([&](Peer& p) {
    const std::string head = p.ReadHead();
    const size_t at = head.find("User-Agent: ");
    {
      std::lock_guard lock(mu);
      agents.push_back(at == std::string::npos ? "" : head.substr(at + 12, head.find("\r\n", at) - at - 12));
    }
    p.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  const std::string url = fmt::format("http://127.0.0.1:{}/r", server.port());
  ASSERT_TRUE(client_.Get(ctx_, url).has_value());
  SetDefaultUserAgent("tavrel-supervisor/9.9");
  ASSERT_TRUE(client_.Get(ctx_, url).has_value());
  ASSERT_TRUE(HttpClient(HttpClientOptions{.user_agent = "tavrelctl/1"}).Get(ctx_, url).has_value());
  SetDefaultUserAgent("tavrel-http/1");
  std::lock_guard lock(mu);
  EXPECT_EQ(agents, (std::vector<std::string>{"tavrel-http/1", "tavrel-supervisor/9.9", "tavrelctl/1"}));
}

TEST_F(HttpTest, BrokenBodiesFail) {
  struct Case {
    const char* name;
    std::string response;
    std::string got;
    const char* error;
  } cases[] = {
      {"shorter than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "hello", "unexpected EOF"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "hel", "unexpected EOF"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello",
       "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "",
       "malformed chunked encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Answer(c.response));
    auto resp = client_.Get(ctx_, server.Url());
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    std::string got;
    char buf[100];
    Result<size_t> n;
    while ((n = (*resp)->read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_EQ(got, c.got);
    auto again = (*resp)->read(buf, sizeof buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), c.error);
  }
}

// A read returns as much of the body as has arrived and fits, not the parser's minimum read of
// 512 bytes: staging a build of hundreds of MiB makes one file write and one poll per chunk.
TEST_F(HttpTest, ReadsTheBodyInLargeChunks) {
  const std::string body = Pattern(kMiB);
  TestServer server(Answer(Ok(body)));
  auto resp = client_.Get(ctx_, server.Url());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  std::string buf(64 * 1024, '\0');
  size_t total = 0, largest = 0;
  for (;;) {
    auto n = (*resp)->read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    total += *n;
    largest = std::max(largest, *n);
  }
  EXPECT_EQ(total, body.size());
  // Loopback TCP delivers the server's one write in segments of tens of KiB.
  EXPECT_GE(largest, 16 * 1024u);
}

TEST_F(HttpTest, ReadAtMostCutsLongAndEndlessBodies) {
  std::string body = Pattern(kMiB + 1);
  for (size_t size : {kMiB, kMiB + 1}) {
    SCOPED_TRACE(size);
    TestServer server(Answer(Ok(body.substr(0, size))));
    auto resp = client_.Get(ctx_, server.Url());
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto got = ReadAtMost(**resp, kMiB);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), kMiB);
    EXPECT_TRUE(*got == body.substr(0, kMiB));
  }

  // An endless body: the reader stops after its limit and closing the response hangs up on the
  // server, which then stops writing.
  std::promise<bool> hung_up;
  TestServer server([&](Peer& p) {
    p.ReadHead();
    p.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string chunk(65536, 'x');
    while (p.Write(chunk)) {
    }
    hung_up.set_value(!p.stopping());
  });
  {
    auto resp = client_.Get(ctx_, server.Url());
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto got = ReadAtMost(**resp, kMiB + 1);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), kMiB + 1);
  }
  EXPECT_TRUE(hung_up.get_future().get());
}


TEST_F(HttpTest, FollowsRedirects) {
  std::atomic<int> port{0};
  std::atomic<int> requests{0};
  // "/r/N" leads to "/r/0" through N redirects, alternately absolute and relative.
  TestServer server([&](Peer& p) {
    std::string path = PathOf(p.ReadHead());
    requests++;
    std::string code = "302";
    std::string location;
    if (path == "/r/0" || path == "/a/d?x=1") {
      p.Write(Ok("landed"));
      return;
    } else if (path.starts_with("/r/")) {
      int n = std::stoi(path.substr(3));
      location = n % 2 ? fmt::format("http://127.0.0.1:{}/r/{}", port.load(), n - 1) : std::to_string(n - 1);
    } else if (path.starts_with("/c/")) {
      code = path.substr(3);
      location = "/r/0";
    } else if (path == "/a/b/c") {
      location = "../d?x=1";
    } else if (path == "/loop") {
      location = "/loop";
    } else if (path == "/ftp") {
      location = "ftp://example.com/x";
    }
    std::string header = location.empty() ? "" : "Location: " + location + "\r\n";
    p.Write(fmt::format("HTTP/1.1 {} Moved\r\n{}Content-Length: 0\r\n\r\n", code, header));
  });
  port = server.port();
  struct Case {
    std::string path;
    std::string final_path;  // of a response
    std::string error;       // or of an error
    int requests;
  } cases[] = {
      {"/r/10", "/r/0", "", 11},
      {"/r/11", "", fmt::format("Get \"{}\": stopped after 10 redirects", server.Url("/r/0")), 11},
      {"/loop", "", fmt::format("Get \"{}\": stopped after 10 redirects", server.Url("/loop")), 11},
      {"/c/301", "/r/0", "", 2},
      {"/c/302", "/r/0", "", 2},
      {"/c/303", "/r/0", "", 2},
      {"/c/307", "/r/0", "", 2},
      {"/c/308", "/r/0", "", 2},
      {"/c/300", "/c/300", "", 1},  // not a redirect
      {"/a/b/c", "/a/d?x=1", "", 2},
      {"/nowhere", "/nowhere", "", 1},  // no Location: the 302 is the response
      {"/ftp", "", "Get \"ftp://example.com/x\": unsupported protocol scheme \"ftp\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    requests = 0;
    auto resp = client_.Get(ctx_, server.Url(c.path));
    EXPECT_EQ(requests.load(), c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->url(), server.Url(c.final_path));
  }
}

TEST_F(HttpTest, ReportsTransportFailures) {
  int closed = ClosedPort();
  TestServer hangs_up(Answer(""));
  TestServer babbles(Answer("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
  // A 64-byte label cannot be put into a DNS query, so the resolver fails without sending one.
  std::string bad_name = std::string(64, 'a') + ".test";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/", closed),
       fmt::format("Get \"http://127.0.0.1:{0}/\": dial tcp 127.0.0.1:{0}: connection refused", closed)},
      {"http://" + bad_name + "/", fmt::format("Get \"http://{0}/\": lookup {0}: no such host", bad_name)},
      {"ftp://example.com/", "Get \"ftp://example.com/\": unsupported protocol scheme \"ftp\""},
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"/v1/update/manifest.json", "Get \"/v1/update/manifest.json\": unsupported protocol scheme \"\""},
      {"http:///x", "Get \"http:///x\": http: no Host in request URL"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {hangs_up.Url(), fmt::format("Get \"{}\": read response: EOF", hangs_up.Url())},
      {babbles.Url(), fmt::format("Get \"{}\": malformed HTTP response: bad version", babbles.Url())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client_.Get(ctx_, c.url);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), c.error);
    EXPECT_FALSE(Is(resp.error(), kCancelled));
  }
  EXPECT_EQ(client_.Get(ctx_, cases[0].url).error().errnum(), ECONNREFUSED);
}

TEST_F(HttpTest, TimeOutCoversHeadersAndBody) {
  HttpClient client(HttpClientOptions{.timeout_nanos = 200 * kMillisecond});
  struct Case {
    const char* name;
    std::string sent;  // before the server stalls
    std::string get_error;
    std::string read_error;
  } cases[] = {
      {"awaiting headers", "", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ""},
      {"reading body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "",
       "context deadline exceeded (Client.Timeout exceeded while reading body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Peer& p) {
      p.ReadHead();
      p.Write(c.sent);
      p.WaitClosed();
    });
    auto resp = client.Get(ctx_, server.Url());
    Error err;
    if (!c.get_error.empty()) {
      ASSERT_FALSE(resp.has_value());
      err = resp.error();
      EXPECT_EQ(err.message(), fmt::format("Get \"{}\": {}", server.Url(), c.get_error));
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      char buf[100];
      auto n = (*resp)->read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf, *n), "abc");
      n = (*resp)->read(buf, sizeof buf);
      ASSERT_FALSE(n.has_value());
      err = n.error();
      EXPECT_EQ(err.message(), c.read_error);
    }
    EXPECT_TRUE(Is(err, kDeadlineExceeded));
    EXPECT_FALSE(Is(err, kCancelled));
  }
}

TEST_F(HttpTest, CancellationFromAnotherThreadAborts) {
  struct Case {
    const char* name;
    std::string sent;  // before the server stalls
    bool cancel_first;
  } cases[] = {
      {"awaiting headers", "", false},
      {"reading body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"cancelled before the request", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    std::promise<void> stalled;
    TestServer server([&](Peer& p) {
      p.ReadHead();
      p.Write(c.sent);
      stalled.set_value();
      p.WaitClosed();
    });
    if (c.cancel_first) ctx.Cancel();
    // Cancels a moment after the client blocks: on the headers before Get returns, on the body only
    // once Get has returned, so a slow client never sees the cancel before the case it tests.
    std::thread canceller;
    auto cancel_soon = [&](bool wait_for_stall) {
      canceller = std::thread([&, wait_for_stall] {
        if (wait_for_stall) stalled.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the reader block again
        ctx.Cancel();
      });
    };
    struct JoinOnExit {
      std::thread& t;
      ~JoinOnExit() {
        if (t.joinable()) t.join();
      }
    } join{canceller};
    if (!c.cancel_first && c.sent.empty()) cancel_soon(true);
    auto resp = client_.Get(ctx, server.Url());
    Error err;
    if (c.sent.empty()) {
      ASSERT_FALSE(resp.has_value());
      err = resp.error();
      EXPECT_EQ(err.message(), fmt::format("Get \"{}\": context cancelled", server.Url()));
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      cancel_soon(false);
      auto body = ReadAll(**resp);
      ASSERT_FALSE(body.has_value());
      err = body.error();
      EXPECT_EQ(err.message(), "context cancelled");
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(Is(err, kCancelled));
    EXPECT_EQ(server.connections(), c.cancel_first ? 0 : 1);
  }
}

TEST(ProxyBypassed, MatchesNoProxyLikeGo) {
  struct Case {
    const char* host;
    int port;
    const char* no_proxy;
    bool want;
  } cases[] = {
      {"example.com", 443, "", false},
      {"localhost", 443, "", true},
      {"127.0.0.2", 80, "", true},
      {"::1", 80, "", true},
      {"example.com", 443, "*", true},
      {"example.com", 443, "example.com", true},
      {"www.example.com", 443, "example.com", true},
      {"badexample.com", 443, "example.com", false},
      {"example.com", 443, ".example.com", false},
      {"a.example.com", 443, ".example.com", true},
      {"a.example.com", 443, "*.example.com", true},
      {"example.com", 443, "*.example.com", false},
      {"WWW.Example.COM", 443, " foo.org , EXAMPLE.com ", true},
      {"example.com", 443, "foo.org,\xC2\xA0" "example.com\xE3\x80\x80", true},  // Unicode white space too
      {"example.com", 443, "example.com:8443", false},
      {"example.com", 8443, "example.com:8443", true},
      {"example.com", 443, "foo.org,,bar.org", false},
      {"10.1.2.3", 80, "10.1.2.3", true},
      {"10.1.2.4", 80, "10.1.2.3", false},
      {"10.1.2.3", 80, "10.1.2.3:8080", false},
      {"10.1.2.3", 8080, "10.1.2.3:8080", true},
      {"10.200.0.1", 80, "10.0.0.0/8", true},
      {"11.0.0.1", 80, "10.0.0.0/8", false},
      {"example.com", 80, "10.0.0.0/8", false},
      {"2001:db8::5", 443, "2001:db8::/32", true},
      {"2001:db9::5", 443, "2001:db8::/32", false},
      {"2001:db8::1", 443, "[2001:db8::1]:443", true},
      {"2001:db8::1", 443, "2001:db8::1", true},
      {"10.1.2.3", 80, "2.3", false},  // a name entry never matches an address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{} NO_PROXY={}", c.host, c.port, c.no_proxy));
    EXPECT_EQ(ProxyBypassed(c.host, c.port, c.no_proxy), c.want);
  }
}

// A throw-away CA and two server certificates, made once for the TLS and proxy tests.
class HttpTlsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    HttpTest::SetUpTestSuite();
    dir_ = new TempDir;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = makeCert(ca_key, "tavrel test CA", nullptr, ca_key, nullptr);
    ca_file_ = dir_->path() + "/ca.pem";
    writePem(ca_file_, ca);
    ca_dir_ = dir_->path() + "/hashed";
    empty_dir_ = dir_->path() + "/empty";
    mkdir(ca_dir_.c_str(), 0700);
    mkdir(empty_dir_.c_str(), 0700);
    writePem(fmt::format("{}/{:08x}.0", ca_dir_, X509_subject_name_hash(ca)), ca);
    empty_file_ = dir_->path() + "/none.pem";
    fclose(fopen(empty_file_.c_str(), "w"));
    good_ = serverContext(ca, ca_key, "DNS:localhost,IP:127.0.0.1,DNS:update.test");
    wrong_name_ = serverContext(ca, ca_key, "DNS:update.example");
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  static void TearDownTestSuite() {
    SSL_CTX_free(good_);
    SSL_CTX_free(wrong_name_);
    delete dir_;
  }

  static X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    std::vector<std::pair<int, const char*>> exts;
    if (san == nullptr) {
      exts = {{NID_basic_constraints, "critical,CA:TRUE"},
              {NID_key_usage, "critical,keyCertSign,cRLSign"},
              {NID_subject_key_identifier, "hash"}};
    } else {
      exts = {{NID_basic_constraints, "CA:FALSE"}, {NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, san}};
    }
    for (auto [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  static SSL_CTX* serverContext(X509* ca, EVP_PKEY* ca_key, const char* san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = makeCert(key, "tavrel test server", ca, ca_key, san);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }

  static void writePem(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
  }

  static inline TempDir* dir_;
  static inline std::string ca_file_, ca_dir_, empty_file_, empty_dir_;
  static inline SSL_CTX* good_;
  static inline SSL_CTX* wrong_name_;
};

TEST_F(HttpTlsTest, VerifiesServers) {
  TestServer good(Answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsecure"), good_);
  TestServer wrong(Answer(Ok("secure")), wrong_name_);
  TestServer plain([](Peer& p) {
    p.Write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    p.WaitClosed();
  });
  struct Case {
    const char* name;
    std::string url;
    const char* cert_file;
    const char* cert_dir;
    std::string error;  // empty: the body is "secure"
    std::string sni;
  } cases[] = {
      {"CA file, IP address", good.Url(), ca_file_.c_str(), nullptr, "", ""},
      {"CA directory, host name", fmt::format("https://localhost:{}/", good.port()), "/nonexistent",
       ca_dir_.c_str(), "", "localhost"},
      {"untrusted", good.Url(), empty_file_.c_str(), empty_dir_.c_str(),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", ""},
      {"host name mismatch", fmt::format("https://localhost:{}/", wrong.port()), ca_file_.c_str(), nullptr,
       "tls: failed to verify certificate: x509: certificate is valid for update.example, not localhost",
       "localhost"},
      {"address mismatch", wrong.Url(), ca_file_.c_str(), nullptr,
       "tls: failed to verify certificate: x509: certificate is valid for update.example, not 127.0.0.1", ""},
      {"not a TLS server", fmt::format("https://127.0.0.1:{}/", plain.port()), ca_file_.c_str(), nullptr,
       "tls: wrong version number", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", c.cert_dir}};
    auto resp = client_.Get(ctx_, c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": {}", c.url, c.error));
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      auto body = ReadAll(**resp);
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_EQ(*body, "secure");
      EXPECT_EQ(good.sni(), c.sni);
    }
  }
}

// ca_file replaces the default trust store (SSL_CERT_FILE trusts the server in every row): only its
// certificates are roots, and a bundle that cannot serve fails before any connection is trusted.
TEST_F(HttpTlsTest, CaFileIsTheOnlyTrust) {
  TestServer good(Answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsecure"), good_);
  const std::string ca = ReadFile(ca_file_).value();
  EVP_PKEY* other_key = EVP_EC_gen("P-256");
  X509* other = makeCert(other_key, "another CA", nullptr, other_key, nullptr);
  const std::string other_file = dir_->path() + "/other.pem";
  writePem(other_file, other);
  X509_free(other);
  EVP_PKEY_free(other_key);
  const std::string other_ca = ReadFile(other_file).value();
  std::string broken = ca;
  broken.replace(broken.find('\n') + 1, 8, "@@@@@@@@");  // not base64
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at the path
    std::string error;                   // after "Get URL: "; empty: the body is "secure"
  } cases[] = {
      {"the CA, with text around it", "# fleet CA, renewed 2027\n" + ca + "\ntrailing words\n", ""},
      {"another CA first, then the server's", other_ca + ca, ""},
      {"another CA only", other_ca, "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"empty", "", "tls: ca_file PATH: no PEM certificate in it"},
      {"text only", "just a note\n", "tls: ca_file PATH: no PEM certificate in it"},
      {"a broken certificate after a good one", other_ca + broken, "tls: ca_file PATH: certificate 2 is malformed"},
      {"missing", std::nullopt, "tls: ca_file PATH: No such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_->path() + "/bundle" + std::to_string(n++) + ".pem";
    if (c.content) writeFile(path, *c.content);
    ScopedEnv env{{"SSL_CERT_FILE", ca_file_.c_str()}, {"SSL_CERT_DIR", nullptr}};
    HttpClient client(HttpClientOptions{.timeout_nanos = 20 * kSecond, .ca_file = path});
    auto resp = client.Get(ctx_, good.Url());
    if (!c.error.empty()) {
      std::string want = c.error;
      if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": {}", good.Url(), want));
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      auto body = ReadAll(**resp);
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_EQ(*body, "secure");
    }
  }
  // A directory is no bundle.
  HttpClient dir_client(HttpClientOptions{.timeout_nanos = 20 * kSecond, .ca_file = dir_->path()});
  auto resp = dir_client.Get(ctx_, good.Url());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": tls: ca_file {}: Is a directory", good.Url(), dir_->path()));
}

TEST_F(HttpTlsTest, DetectsTruncatedTlsStream) {
  // A close-delimited body whose connection ends without a TLS close_notify may have been cut off.
  TestServer server(
      [](Peer& p) {
        p.ReadHead();
        p.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial");
        ::shutdown(p.fd(), SHUT_RDWR);
      },
      good_);
  ScopedEnv env{{"SSL_CERT_FILE", ca_file_.c_str()}};
  auto resp = client_.Get(ctx_, server.Url());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto body = ReadAll(**resp);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "unexpected EOF");
}

// A forward proxy: CONNECT tunnels go to `backend_port` whatever host they name; other requests
// are answered by the proxy itself.
class TestProxy {
 public:
  explicit TestProxy(int backend_port) : backend_port_(backend_port) {}
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  int port() const { return server_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void handle(Peer& p) {
    std::string head = p.ReadHead();
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (!head.starts_with("CONNECT ")) {
      p.Write(Ok("via proxy"));
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        p.Write("HTTP/1.1 200 Connection established\r\n\r\n")) {
      relay(p, up);
    }
    ::close(up);
  }

  // Copies bytes both ways until either side closes.
  static void relay(Peer& p, int up) {
    char buf[16384];
    for (;;) {
      struct pollfd fds[3] = {{p.fd(), POLLIN, 0}, {up, POLLIN, 0}, {p.stop_fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; i++) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int backend_port_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  TestServer server_{[this](Peer& p) { handle(p); }};  // last: stopped before the rest goes
};

TEST_F(HttpTlsTest, UsesProxiesFromTheEnvironment) {
  TestServer backend(Answer(Ok("secure")), good_);
  TestProxy proxy(backend.port());
  int closed = ClosedPort();
  std::atomic<int> lookups{0};
  HttpClient client(HttpClientOptions{
      .timeout_nanos = 20 * kSecond,
      .LookupHost = [&](const Context&, const std::string& host,
                        std::optional<std::chrono::steady_clock::time_point>) -> Result<std::vector<std::string>> {
        lookups++;
        if (host == "update.test") return std::vector<std::string>{"127.0.0.1"};
        return Fail(Error::New("no such host"));
      }});
  std::string target = fmt::format("https://update.test:{}/x", backend.port());
  std::string tunnel = fmt::format("CONNECT update.test:{0} HTTP/1.1\r\nHost: update.test:{0}\r\n", backend.port());
  std::string refused = fmt::format("Get \"{0}\": proxyconnect tcp: dial tcp 127.0.0.1:{1}: connection refused",
                                    target, closed);
  std::string closed_proxy = fmt::format("http://127.0.0.1:{}", closed);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string proxy_saw;  // start of the request the proxy received; empty: none
    int lookups;
    std::string error;  // empty: success
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.Url()}}, target, tunnel, 0, ""},
      {"https_proxy", {{"https_proxy", proxy.Url()}}, target, tunnel, 0, ""},
      {"upper case wins", {{"HTTPS_PROXY", closed_proxy}, {"https_proxy", proxy.Url()}}, target, "", 0, refused},
      {"credentials, no scheme",
       {{"HTTPS_PROXY", fmt::format("u:p%40ss@127.0.0.1:{}", proxy.port())}},
       target,
       tunnel + "User-Agent: tavrel-http/1\r\nProxy-Authorization: Basic dTpwQHNz\r\n\r\n",
       0,
       ""},
      {"NO_PROXY suffix", {{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "example.com, .test"}}, target, "", 1, ""},
      {"no_proxy name", {{"HTTPS_PROXY", proxy.Url()}, {"no_proxy", "update.test"}}, target, "", 1, ""},
      {"loopback goes direct", {{"HTTPS_PROXY", proxy.Url()}}, backend.Url(), "", 0, ""},
      {"HTTP_PROXY is for http", {{"HTTP_PROXY", proxy.Url()}}, target, "", 1, ""},
      {"HTTP_PROXY absolute form",
       {{"HTTP_PROXY", proxy.Url()}},
       "http://update.test:8080/p?q=1",
       "GET http://update.test:8080/p?q=1 HTTP/1.1\r\nHost: update.test:8080\r\n",
       0,
       ""},
      {"socks5",
       {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}},
       target,
       "",
       0,
       fmt::format("Get \"{}\": unsupported proxy scheme \"socks5\" in HTTPS_PROXY", target)},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"SSL_CERT_FILE", ca_file_.c_str()}};
    for (const auto& [name, value] : c.env) env.Set(name, value.c_str());
    lookups = 0;
    auto resp = client.Get(ctx_, c.url);
    std::vector<std::string> heads = proxy.heads();
    if (c.proxy_saw.empty()) {
      EXPECT_EQ(heads.size(), seen);
    } else {
      ASSERT_EQ(heads.size(), seen + 1);
      EXPECT_TRUE(heads.back().starts_with(c.proxy_saw)) << heads.back();
    }
    seen = heads.size();
    EXPECT_EQ(lookups.load(), c.lookups);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto body = ReadAll(**resp);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, c.url.starts_with("https") ? "secure" : "via proxy");
  }
}

}  // namespace
}  // namespace tavrel
