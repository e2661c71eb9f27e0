// HTTP/1.1 GET client over TCP or TLS, with one deadline per request, cancellation from any thread,
// redirects, proxies from the environment and streamed bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrel {

// Cause of every time-out error (Is(err, kDeadlineExceeded)). Cancellation errors have kCancelled.
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

struct HttpClientOptions {
  // Limit for a whole request: resolving, connecting, TLS, every redirect and reading the body to
  // its end through HttpResponse::read. 0 or below: no limit.
  int64_t timeout_nanos = 0;
  // Redirects followed per request; the one after that fails with "stopped after N redirects".
  int max_redirects = 10;
  // Resolves a host name to IP address texts, waiting no longer than `deadline` (none: no limit)
  // and ending at once when `ctx` is cancelled. Empty: ResolveHost (net/resolver.h: /etc/hosts,
  // then the DNS servers of /etc/resolv.conf). Called on the requesting thread; IP literals never
  // reach it. Its error text follows "lookup <host>: ".
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline)>
      LookupHost = nullptr;
  // The User-Agent of its requests (and of CONNECT to a proxy); empty: DefaultUserAgent().
  std::string user_agent = {};
  // A PEM bundle whose certificates are the only trusted roots of TLS servers, read on every
  // request; empty: OpenSSL's default trust store. A file that cannot be read or holds no
  // certificate fails each https request with "tls: ca_file <path>: <reason>".
  std::string ca_file = {};
};

// One request header field a caller adds (Range, If-Range). Names are tokens; values hold no
// control characters, so nothing a peer sent can add a field or end the request head.
struct HttpHeader {
  std::string name;
  std::string value;
};

// A Content-Range value of a 206 answer, "bytes FIRST-LAST/COMPLETE" (COMPLETE -1 for "*").
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t complete = -1;
  bool operator==(const ContentRange&) const = default;
};
// nullopt for anything else: another unit, a missing or reversed bound, a last byte past the
// complete length, digits beyond 64 bits, white space inside the numbers.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The User-Agent of clients that name none: "tavrel-http/1" until a program sets its own name and
// version (tavrel-supervisor/1.4), so that a server's access log tells who asked. Thread-safe;
// a request reads it when it starts.
void SetDefaultUserAgent(std::string agent);
std::string DefaultUserAgent();

// A response whose headers have been read. The body is read through read(); destroying the response
// closes the connection, whether the body was read to its end or not. Not thread-safe, except that
// the request's Context may be cancelled from any thread, which makes a pending or later read fail.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // The URL that answered, after redirects (password redacted).
  const std::string& url() const;
  // The first value of a header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, or -1 (chunked or close-delimited).
  int64_t contentLength() const;

  // Reads up to `n` body bytes into `buf`. Returns the count, at least 1 while the body lasts and
  // 0 once it has ended (and again after that). Errors: "unexpected EOF" when the body ends before
  // its announced length or last chunk; the client's time-out ("context deadline exceeded
  // (Client.Timeout exceeded while reading body)", cause kDeadlineExceeded); cancellation
  // (kCancelled); transport errors such as "read tcp 127.0.0.1:80: connection reset by peer".
  // After an error every later call returns the same error.
  Result<size_t> read(char* buf, size_t n);

 private:
  friend class HttpClient;
  friend Result<std::unique_ptr<HttpResponse>> ResponseFromBytes(std::string bytes, size_t piece);
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Test seam: the response that `bytes` make when a server sends them in answer to a GET, read with
// Get's parser, limits and errors but from memory instead of a socket. Reads hand out at most
// `piece` bytes each (at least 1), as a network would split them; the input ends after `bytes`.
// Errors are those of Get's header phase without the `Get "<url>": ` prefix.
Result<std::unique_ptr<HttpResponse>> ResponseFromBytes(std::string bytes, size_t piece);

// Reads the body until it ends or `limit` bytes have been read, whichever comes first; a longer body
// is cut at `limit` without an error.
Result<std::string> ReadAtMost(HttpResponse& resp, size_t limit);

// Sends GET requests. Stateless apart from its options: one connection per request, no reuse, so
// one client may be used from several threads at once.
//
// Proxies come from the environment, read on every request and redirect: HTTPS_PROXY or
// https_proxy for https URLs, HTTP_PROXY or http_proxy for http URLs (the upper-case name wins when
// both are set and non-empty), NO_PROXY or no_proxy for exceptions (see ProxyBypassed). A proxy is
// an "http://[user:password@]host[:port]" URL ("http://" may be left out); https URLs go through a
// CONNECT tunnel, http URLs are requested in absolute form. TLS is 1.2 or later with SNI,
// certificate chain and host-name verification against OpenSSL's default trust store, which
// SSL_CERT_FILE and SSL_CERT_DIR override, or against the roots of HttpClientOptions::ca_file alone.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  // Sends GET for `url`, following redirects (301, 302, 303, 307, 308 with a Location header),
  // and returns the final response whatever its status. Only http and https URLs are fetched.
  // Errors read `Get "<url>": <cause>` with the URL being fetched when it happened, for example:
  //   unsupported protocol scheme "ftp"       http: no Host in request URL
  //   dial tcp 127.0.0.1:1: connection refused lookup example.invalid: no such host
  //   tls: failed to verify certificate: x509: certificate signed by unknown authority
  //   stopped after 10 redirects
  //   context deadline exceeded (Client.Timeout exceeded while awaiting headers)
  //   context cancelled (cause kCancelled)
  //   proxyconnect tcp: dial tcp 127.0.0.1:3128: connection refused
  // A URL that does not parse fails with `parse "<url>": <reason>` (see ParseUrl).
  // The time-out runs from this call until the body has been read. `headers` are sent with the
  // request and again after each redirect; a name that is not a token or a value with a control
  // character fails with `invalid header field "<name>"` before anything is sent.
  Result<std::unique_ptr<HttpResponse>> Get(const Context& ctx, const std::string& url,
                                            const std::vector<HttpHeader>& headers = {}) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
};

// The client for one kind of request: a copy of `shared` (its trust, proxies and look-up), limited
// to `timeout_nanos` unless `shared` sets a time-out of its own; null `shared`: the defaults with
// that limit. One shared client thus carries a device's trust settings to requests that each keep
// the limit that suits them.
HttpClient BoundedClient(const HttpClient* shared, int64_t timeout_nanos);

// Whether a request to host:port goes direct although a proxy is configured: for "localhost" and
// loopback addresses always, otherwise when `no_proxy` (a NO_PROXY value) matches. `host` is
// without the brackets of an IPv6 literal; `port` is the effective port. NO_PROXY is a
// comma-separated list; entries are trimmed, compared without regard to case and may end in
// ":port" to match that port only:
//   "*"                  every host
//   "example.com"        example.com and its subdomains
//   ".example.com"       subdomains of example.com only ("*.example.com" is the same)
//   "10.1.2.3", "::1"    that IP address (IP entries match IP hosts only, not names)
//   "10.0.0.0/8"         IP addresses in the range
bool ProxyBypassed(std::string_view host, int port, std::string_view no_proxy);

}  // namespace tavrel
