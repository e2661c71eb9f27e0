// Boost.Beast over Asio; every operation is asynchronous on a private io_context that the calling
// thread runs until that operation completes. The deadline timer and the cancellation callback close
// the socket, which makes the pending operation complete at once with an error that is then reported
// as the time-out or the cancellation.
#include "internal/net/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

// GCC reports boost::optional inside Beast's parser as maybe-uninitialized in instrumented builds
// (a known false positive); the warning is silenced for these headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/crypto/base64.h"
#include "internal/net/resolver.h"
#include "internal/net/url.h"

namespace tavrel {

// Performs GET requests with a blocking interface on top of asynchronous socket operations.
// HttpClient::Get parses the URL, then gives each redirect hop its own Impl, which picks a proxy,
// connects, optionally does TLS, writes the request and parses the header. The Impl that yields
// the final answer moves into the HttpResponse, whose read() pulls the body from the same
// connection through the same parser and buffer, so header bytes must be consumed before body
// bytes. Helpers above Impl read the proxy environment and turn system, TLS and parser errors into
// message text; ResponseFromBytes drives the same path over bytes held in memory.
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::mutex g_agent_mu;
std::string& defaultAgent() {
  static std::string agent = "tavrel-http/1";
  return agent;
}

// OS and resolver texts start in lower case in our messages ("connection refused").
std::string lowerFirst(std::string s) {
  // AsciiLower is given one character only, so the rest of the text keeps its case; the empty
  // check keeps the [0] accesses valid.
  if (!s.empty()) s[0] = AsciiLower(s.substr(0, 1))[0];
  return s;
}

// OS error texts in lower case ("connection refused"), the errno kept in the cause for Is().
Error osError(std::string_view what, int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may be a static string and not buf, so the return
  // value is used and buf is never read directly.
  const std::string text = lowerFirst(strerror_r(err, buf, sizeof buf));
  return Error::WithCause(fmt::format("{}: {}", what, text), Error::Errno(err, what));
}

// Socket failures such as a refused connection carry the system category, whose value is an errno
// and can go to osError. End of file belongs to an Asio category of its own, so it is compared
// separately, and other codes use their own message.
Error ioError(std::string_view what, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return osError(what, ec.value());
  if (ec == asio::error::eof) return Errorf("{}: EOF", what);
  return Errorf("{}: {}", what, ec.message());
}

std::string endpointText(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", BracketHost(ep.address().to_string()), ep.port());
}

std::optional<asio::ip::address> parseIp(std::string_view s) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Network byte order, 4 or 16 bytes, so bit 0 of a prefix is the top bit of the first byte.
std::vector<unsigned char> ipBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// "10.0.0.0/8" contains `ip`; false for anything that is not a CIDR range.
std::optional<bool> cidrContains(std::string_view cidr, const std::optional<asio::ip::address>& ip) {
  size_t slash = cidr.find('/');
  // Three outcomes: nullopt means the text is not a range and the caller should try it as a host
  // entry, while true and false are answers about a valid range.
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = parseIp(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  // At most three characters, checked below to be digits, keep the number at 999 or less, so
  // std::stoul can neither throw nor overflow.
  if (!net || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (!std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  size_t bits = std::stoul(std::string(bits_text));
  std::vector<unsigned char> n = ipBytes(*net);
  if (bits > n.size() * 8) return std::nullopt;
  // A host given by name has no address here and is not resolved, so no range contains it; neither
  // does a range of the other address family.
  if (!ip || ip->is_v4() != net->is_v4()) return false;
  std::vector<unsigned char> h = ipBytes(*ip);
  for (size_t i = 0; i < bits; i++) {
    int shift = 7 - static_cast<int>(i % 8);
    if (((n[i / 8] >> shift) & 1) != ((h[i / 8] >> shift) & 1)) return false;
  }
  return true;
}

// Go's net.SplitHostPort for a NO_PROXY entry: "host:port" or "[v6]:port"; else the whole entry.
std::pair<std::string_view, std::string_view> splitEntry(std::string_view e) {
  if (e.starts_with("[")) {
    size_t close = e.find(']');
    if (close != std::string_view::npos && close + 1 < e.size() && e[close + 1] == ':') {
      return {e.substr(1, close - 1), e.substr(close + 2)};
    }
    // "[::1]" without a port loses its brackets too, so that parseIp can read it. Other text that
    // starts with a bracket is returned whole.
    if (close == e.size() - 1) return {e.substr(1, close - 1), {}};
    return {e, {}};
  }
  // Only a single colon separates a port. An unbracketed IPv6 address such as "fe80::1" has
  // several and stays in one piece.
  size_t colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    return {e.substr(0, colon), e.substr(colon + 1)};
  }
  return {e, {}};
}

// The name travels with the value so that proxy errors can say which variable was at fault.
struct EnvValue {
  std::string name;
  std::string value;
};

// The first non-empty of two variables, the upper-case name first.
EnvValue envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    // A variable that is set but empty counts as unset, so the search goes on to the lower-case
    // name.
    if (v != nullptr && *v != '\0') return {name, v};
  }
  return {};
}

// Decodes only a complete escape: "p%40" becomes "p@", while "a%4" and "%zz" pass through
// unchanged. The isxdigit tests also guarantee that std::stoi has a number to convert.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "user:password" (percent-encoded, as in a URL) as the token of a Basic authorization header.
std::string basicCredentials(std::string_view userinfo) {
  // The split comes before the decoding, so an encoded colon (%3A) in the user name does not end
  // it. "bob:p%40ss" is encoded as "bob:p@ss"; a lone "bob" becomes "bob:", since the Basic scheme
  // requires the colon.
  size_t colon = userinfo.find(':');
  std::string plain = percentDecode(userinfo.substr(0, colon)) + ":";
  if (colon != std::string_view::npos) plain += percentDecode(userinfo.substr(colon + 1));
  return Base64Encode(plain);
}

// The proxy for `u` from the environment, if any.
Result<std::optional<Url>> proxyFor(const Url& u) {
  // The variable is chosen by the scheme of the target, not by that of the proxy. The result is
  // nullopt for a direct connection and an error for a proxy value that cannot be used, so a bad
  // setting fails the request and does not silently bypass the proxy.
  EnvValue env = u.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  if (env.value.empty()) return std::nullopt;
  if (ProxyBypassed(u.host, u.EffectivePort(), envAny("NO_PROXY", "no_proxy").value)) return std::nullopt;
  auto p = ParseUrl(env.value);
  if (!p || p->scheme.empty() || p->host.empty()) p = ParseUrl("http://" + env.value);
  // The value may hold a password: report the reason without the URL.
  if (!p) return Fail(Errorf("invalid proxy URL in {}: {}", env.name, p.error().cause().message()));
  if (p->scheme != "http") return Fail(Errorf("unsupported proxy scheme \"{}\" in {}", p->scheme, env.name));
  if (p->host.empty()) return Fail(Errorf("invalid proxy URL in {}: no host", env.name));
  return std::optional<Url>(std::move(*p));
}

bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecial.find(c) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Decimal digits only, within 64 bits.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The other 3xx codes, such as 304, are final answers and go to the caller.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Maps OpenSSL's verification result to the message. The first group covers the ways a chain can
// fail to reach a trusted root; cert_names matters only for the mismatch cases and may be empty.
std::string x509Text(long verify_result, const std::string& host, const std::string& cert_names) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (cert_names.empty()) return "x509: certificate is not valid for any names, but wanted to match " + Clip(host);
      return "x509: certificate is valid for " + Clip(cert_names) + ", not " + Clip(host);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(verify_result);
  }
}

// DNS and IP subject alternative names of a certificate, comma-separated.
std::string certNames(X509* cert) {
  std::string out;
  // X509_get_ext_d2i returns a newly allocated list that this function owns and must release with
  // GENERAL_NAMES_free. It is null when the certificate lacks the extension, and the result is
  // then empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    std::string name;
    if (gn->type == GEN_DNS) {
      // ASN.1 strings carry an explicit length and need not end in a NUL, so the length is passed
      // along with the pointer.
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                  static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      int len = ASN1_STRING_length(gn->d.iPAddress);
      char buf[INET6_ADDRSTRLEN] = "";
      // inet_ntop reads exactly 4 or 16 bytes according to the family. An entry of any other
      // length leaves buf empty and is skipped below.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), buf, sizeof buf);
      }
      name = buf;
    }
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The peer closed TCP without a TLS close_notify. Asio of Boost 1.74 predates OpenSSL 3, which
// reports this as an SSL library error rather than a short read.
bool isTruncation(const error_code& ec) {
  if (ec == ssl::error::stream_truncated) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The whole file at `path`, at most `max` bytes; the error is the system's reason alone.
Result<std::string> readBundle(const std::string& path, size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO does not block
  if (fd < 0) return Fail(Error::New(std::strerror(errno)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::New(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      ::close(fd);
      return Fail(Errorf("larger than {} bytes", max));
    }
  }
  ::close(fd);
  return out;
}

// Makes the PEM certificates in `path` the only roots of `c`. Read on every request, so a renewed
// bundle needs no restart. Text outside the certificates' PEM blocks is skipped, as in the system
// bundle; a file without a single certificate is an error, so a wrong path or an empty file never
// reads as "trust nothing" and fails later with a puzzling verification error.
Error loadRoots(SSL_CTX* c, const std::string& path) {
  constexpr size_t kMaxBundleBytes = 4 << 20;  // the whole system bundle is about 200 KiB
  auto pem = readBundle(path, kMaxBundleBytes);
  if (!pem) return Errorf("tls: ca_file {}: {}", path, pem.error().message());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                 &BIO_free);
  if (!bio) return Errorf("tls: ca_file {}: out of memory", path);
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  int loaded = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int added = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (added != 1) {
      ERR_clear_error();
      return Errorf("tls: ca_file {}: certificate {} cannot be used", path, loaded + 1);
    }
    ++loaded;
  }
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  // The end of the input reads as "no start line"; anything else is a certificate that is broken.
  if (code != 0 && !(ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE))
    return Errorf("tls: ca_file {}: certificate {} is malformed", path, loaded + 1);
  if (loaded == 0) return Errorf("tls: ca_file {}: no PEM certificate in it", path);
  return {};
}

std::string tlsReason(const error_code& ec) {
  // Has to come before the category test, because one form of truncation is itself an SSL-category
  // error and would otherwise get the library's wording.
  if (isTruncation(ec)) return "unexpected EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  return ioError("handshake", ec).message();
}

// The peer of ResponseFromBytes: reads hand out the given bytes in pieces, then end of stream;
// writes are taken whole and dropped. Completions are posted, as a socket's would be.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  // A piece of 0 is raised to 1. A read that delivered nothing without an error would otherwise
  // repeat forever. Small pieces let a caller split a response at any byte.
  MemoryStream(asio::io_context& ioc, std::string data, size_t piece)
      : ioc_(ioc), data_(std::move(data)), piece_(std::max<size_t>(piece, 1)) {}

  executor_type get_executor() { return ioc_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto h, const Buffers& b) {
          error_code ec;
          size_t n = 0;
          if (pos_ == data_.size()) {
            // A read into an empty buffer succeeds with 0 bytes even at the end of the data; only
            // a read that has room reports end of stream.
            if (asio::buffer_size(b) != 0) ec = asio::error::eof;
          } else {
            // The copy is limited three ways: by piece_, by the bytes left and by the room in the
            // caller's buffers. pos_ advances by what was really copied.
            n = asio::buffer_copy(b, asio::buffer(data_.data() + pos_, std::min(piece_, data_.size() - pos_)));
            pos_ += n;
          }
          complete(std::move(h), ec, n);
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto h, const Buffers& b) { this->complete(std::move(h), {}, asio::buffer_size(b)); }, handler, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler h, error_code ec, size_t n) {
    // The handler runs on its own associated executor if it has one, else on the io_context.
    // Posting ensures that it never runs inside the call that started the operation, which Asio's
    // composed operations rely on.
    auto ex = asio::get_associated_executor(h, get_executor());
    asio::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
  }

  asio::io_context& ioc_;
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

// One request on one connection: connect (directly or through a proxy), TLS, request, response
// header, body.
struct HttpResponse::Impl {
  using Parser = http::response_parser<http::buffer_body>;
  // Room for one socket read of the body (Beast reads at most 64 KiB at a time).
  static constexpr size_t kBodyReadSize = 64 * 1024;

  Impl(const Context& ctx, std::optional<Clock::time_point> deadline, const HttpClientOptions& opts,
       std::vector<HttpHeader> extra = {})
      : ctx_(ctx), deadline_(deadline), lookup_host_(opts.LookupHost),
        agent_(opts.user_agent.empty() ? DefaultUserAgent() : opts.user_agent), ca_file_(opts.ca_file),
        extra_(std::move(extra)) {}

  ~Impl() {
    reg_.reset();  // no cancellation callback may post into ioc_ from here on
    error_code ignored;
    socket().close(ignored);
  }

  // Everything up to and including the response header.
  Error open(const Url& u) {
    reg_ = ctx_.OnCancel([this] { asio::post(ioc_, [this] { abort(Abort::kCancel); }); });
    if (deadline_) {
      timer_.expires_at(*deadline_);
      timer_.async_wait([this](const error_code& ec) {
        if (!ec) abort(Abort::kTimeout);
      });
    }
    if (Error e = check()) return e;
    auto proxy = proxyFor(u);
    if (!proxy) return proxy.error();
    std::string proxy_auth;
    if (*proxy) {
      const Url& p = **proxy;
      if (!p.userinfo.empty()) proxy_auth = basicCredentials(p.userinfo);
      if (Error e = dial(p.host, p.EffectivePort())) return Error::Wrap(e, "proxyconnect tcp");
      if (u.scheme == "https") {
        if (Error e = tunnel(u, proxy_auth)) return Error::Wrap(e, "proxyconnect tcp");
      }
    } else if (Error e = dial(u.host, u.EffectivePort())) {
      return e;
    }
    if (u.scheme == "https") {
      if (Error e = handshake(u.host)) return e;
    }
    bool absolute = proxy->has_value() && u.scheme == "http";
    if (Error e = writeAll(requestText(u, absolute, absolute ? proxy_auth : "", extra_))) return e;
    return readHead();
  }

  // Like open(), with the bytes a server would send in place of the connection.
  Error openMemory(const Url& u, std::string bytes, size_t piece) {
    mem_.emplace(ioc_, std::move(bytes), piece);
    remote_ = "memory";
    if (Error e = writeAll(requestText(u, false, "", extra_))) return e;
    return readHead();
  }

  int status() const { return static_cast<int>(parser_->get().result_int()); }

  std::optional<std::string> header(std::string_view name) const {
    const auto& fields = parser_->get();
    auto it = fields.find(boost::beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
  }

  // Returns -1 when the response declares no length, as with chunked encoding.
  int64_t contentLength() const {
    auto n = parser_->content_length();
    return n ? static_cast<int64_t>(*n) : -1;
  }

  Result<size_t> read(char* out, size_t n) {
    // An error is final: once one is recorded, every later call returns it again without touching
    // the connection.
    if (!sticky_.ok()) return Fail(sticky_);
    phase_ = Phase::kBody;
    // Repeats until there is body data, the end or an error, because one step of the parser may
    // consume only framing, such as a chunk header, and yield nothing. A return of 0 thus means
    // the end of the body, or that n was 0.
    while (n > 0) {
      if (parser_->is_done()) return 0;
      if (Error e = check()) return fail(e);
      // The parser writes body bytes straight into the caller's buffer and moves data and size
      // forward as it does. If n is 1000 and size ends at 300, then got is 700. The pointer is
      // cleared afterwards because the buffer belongs to the caller only for this call.
      auto& body = parser_->get().body();
      body.data = out;
      body.size = n;
      // Beast reads no more than the buffer's free capacity, and at least 512 bytes; after the
      // header that capacity is small, so without room here every read would be 512 bytes.
      buf_.reserve(kBodyReadSize);
      error_code ec = withStream([&](auto& s) {
        return run([&](auto&& h) { http::async_read_some(s, buf_, *parser_, std::move(h)); });
      });
      size_t got = n - body.size;
      body.data = nullptr;
      // need_buffer only says that the caller's buffer is full while more of the body remains,
      // which is the normal end of a step here.
      if (ec == http::error::need_buffer) ec = {};
      Error e = abortError();
      if (e.ok() && ec) e = bodyError(ec);
      if (!e.ok()) {
        // Bytes that arrived along with the failure are delivered first; the error is kept in
        // sticky_ and surfaces on the next call.
        sticky_ = e;
        if (got > 0) return got;
        return Fail(e);
      }
      if (got > 0) return got;
    }
    return 0;
  }

  std::string url;

 private:
  enum class Abort { kNone, kTimeout, kCancel };
  enum class Phase { kHeaders, kBody };

  // Runs the io_context on this thread until the operation that `start` begins has completed. The
  // completion handler always runs before this returns (an abort closes the socket, which makes
  // pending operations complete), so it may refer to locals.
  template <class Start>
  error_code run(Start&& start) {
    bool done = false;
    error_code result;
    start([&done, &result](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) ioc_.run_one();
    return result;
  }

  template <class F>
  error_code withStream(F&& f) {
    if (mem_) return f(*mem_);
    if (tls_) return f(*tls_);
    return f(sock_);
  }

  // handshake() moves sock_ into the TLS stream, so from then on the live socket is the stream's
  // next layer.
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : sock_; }

  // Runs on this thread, inside run_one().
  void abort(Abort why) {
    // The first cause wins, so a deadline that passes after a cancellation does not change the
    // reported error.
    if (abort_ == Abort::kNone) abort_ = why;
    error_code ignored;
    socket().close(ignored);
    timer_.cancel();
  }

  // The cancellation or time-out error once either has happened, success before.
  Error abortError() const {
    switch (abort_) {
      case Abort::kCancel:
        return kCancelled;
      case Abort::kTimeout:
        // The text names the phase that was cut short, and kDeadlineExceeded is attached as the
        // cause, so a time-out can be recognised without matching the text.
        return Error::WithCause(
            fmt::format("context deadline exceeded (Client.Timeout exceeded while {})",
                        phase_ == Phase::kBody ? "reading body" : "awaiting headers"),
            kDeadlineExceeded);
      case Abort::kNone:
        break;
    }
    return {};
  }

  // Notices cancellation and an expired deadline before an operation starts: data that is already
  // buffered would otherwise let it succeed.
  Error check() {
    // Between operations nothing runs the io_context, so a posted cancellation or an expired timer
    // may not have been handled yet. The context and the clock are therefore asked directly.
    if (abort_ == Abort::kNone) {
      if (ctx_.Done()) {
        abort(Abort::kCancel);
      } else if (deadline_ && Clock::now() >= *deadline_) {
        abort(Abort::kTimeout);
      }
    }
    return abortError();
  }

  Result<size_t> fail(Error e) {
    sticky_ = e;
    return Fail(std::move(e));
  }

  Result<std::vector<asio::ip::address>> lookup(const std::string& host) {
    // An address literal needs no resolver. Otherwise the LookupHost option, when set, replaces
    // ResolveHost and receives the same deadline.
    if (auto ip = parseIp(host)) return std::vector<asio::ip::address>{*ip};
    auto texts = lookup_host_ ? lookup_host_(ctx_, host, deadline_) : ResolveHost(ctx_, host, deadline_);
    // A lookup cut short by the deadline or a cancellation reads as any other phase cut short.
    if (Error e = check()) return Fail(e);
    if (!texts) return Fail(Wrapf(texts.error(), "lookup {}", Clip(host)));
    std::vector<asio::ip::address> addrs;
    for (const auto& t : *texts) {
      auto ip = parseIp(t);
      // One malformed address fails the whole lookup; it is not skipped in favour of the others.
      if (!ip) return Fail(Errorf("lookup {}: invalid address \"{}\"", Clip(host), t));
      addrs.push_back(*ip);
    }
    if (addrs.empty()) return Fail(Errorf("lookup {}: no such host", Clip(host)));
    return addrs;
  }

  // Connects sock_ to the first address of `host` that accepts; the error of the first attempt.
  Error dial(const std::string& host, int port) {
    auto addrs = lookup(host);
    if (!addrs) return addrs.error();
    Error first;
    for (const auto& addr : *addrs) {
      if (Error e = check()) return e;
      tcp::endpoint ep(addr, static_cast<unsigned short>(port));
      error_code ec;
      // An Asio socket refuses assign() while it is open, so the descriptor of the previous
      // attempt has to be closed first.
      sock_.close(ec);
      // The descriptor is created by hand so that SOCK_CLOEXEC applies from the start; setting the
      // flag later would leave a moment in which a child process could inherit it.
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return osError("dial tcp " + endpointText(ep), errno);
      sock_.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return ioError("dial tcp " + endpointText(ep), ec);
      }
      ec = run([&](auto&& h) { sock_.async_connect(ep, std::move(h)); });
      // Tested before ec here and after the other operations: an abort closes the socket, and ec
      // would then show only the effect, an aborted operation, and not the cause.
      if (Error e = abortError()) return e;
      if (!ec) {
        remote_ = endpointText(ep);
        return {};
      }
      if (first.ok()) first = ioError("dial tcp " + endpointText(ep), ec);
    }
    return first;
  }

  Error tunnel(const Url& u, const std::string& proxy_auth) {
    std::string authority = fmt::format("{}:{}", BracketHost(u.host), u.EffectivePort());
    std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", authority, authority, agent_);
    if (!proxy_auth.empty()) req += "Proxy-Authorization: Basic " + proxy_auth + "\r\n";
    req += "\r\n";
    if (Error e = writeAll(req)) return e;
    http::response_parser<http::empty_body> p;
    p.skip(true);  // a successful CONNECT answer has no body, whatever its headers say
    if (Error e = check()) return e;
    error_code ec = run([&](auto&& h) { http::async_read_header(sock_, buf_, p, std::move(h)); });
    if (Error e = abortError()) return e;
    if (ec) return headerError(ec);
    if (p.get().result_int() != 200) {
      return Errorf("proxy refused CONNECT: {} {}", p.get().result_int(), Clip(std::string(p.get().reason())));
    }
    if (buf_.size() != 0) return Error::New("unexpected data after CONNECT response");
    return {};
  }

  Error handshake(const std::string& host) {
    tls_ctx_.emplace(ssl::context::tls_client);
    SSL_CTX* c = tls_ctx_->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (ca_file_.empty()) {
      // Honours SSL_CERT_FILE and SSL_CERT_DIR, read now, on every request.
      SSL_CTX_set_default_verify_paths(c);
    } else if (Error e = loadRoots(c, ca_file_)) {
      return e;
    }
    tls_ctx_->set_verify_mode(ssl::verify_peer);
    tls_.emplace(std::move(sock_), *tls_ctx_);
    SSL* s = tls_->native_handle();
    if (parseIp(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, host.c_str());
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(s, host.c_str());
    }
    tls_->set_verify_callback([this](bool ok, ssl::verify_context& vc) {
      X509_STORE_CTX* sc = vc.native_handle();
      int err = X509_STORE_CTX_get_error(sc);
      if (!ok && (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
        cert_names_ = certNames(X509_STORE_CTX_get_current_cert(sc));
      }
      return ok;
    });
    if (Error e = check()) return e;
    error_code ec = run([&](auto&& h) { tls_->async_handshake(ssl::stream_base::client, std::move(h)); });
    if (Error e = abortError()) return e;
    if (!ec) return {};
    long vr = SSL_get_verify_result(s);
    if (vr != X509_V_OK) return Errorf("tls: failed to verify certificate: {}", x509Text(vr, host, cert_names_));
    return Errorf("tls: {}", tlsReason(ec));
  }

  std::string requestText(const Url& u, bool absolute, const std::string& proxy_auth,
                          const std::vector<HttpHeader>& extra) const {
    std::string target = u.RequestTarget();
    if (absolute) target = u.scheme + "://" + u.HostHeader() + target;
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept-Encoding: identity\r\nConnection: close\r\n",
        target, u.HostHeader(), agent_);
    if (!u.userinfo.empty()) req += "Authorization: Basic " + basicCredentials(u.userinfo) + "\r\n";
    if (!proxy_auth.empty()) req += "Proxy-Authorization: Basic " + proxy_auth + "\r\n";
    for (const HttpHeader& h : extra) req += h.name + ": " + h.value + "\r\n";
    return req + "\r\n";
  }

  Error writeAll(const std::string& data) {
    if (Error e = check()) return e;
    error_code ec = withStream([&](auto& s) {
      // asio::buffer refers to data without copying it, which holds because run() returns only
      // after the write has completed.
      return run([&](auto&& h) { asio::async_write(s, asio::buffer(data), std::move(h)); });
    });
    if (Error e = abortError()) return e;
    if (ec) return ioError("write tcp " + remote_, ec);
    return {};
  }

  // Reads the response header, skipping interim (1xx) responses other than 101.
  Error readHead() {
    for (;;) {
      // A parser handles one message, so each interim response needs a new one. buf_ is kept,
      // because it may already hold the start of the next response.
      parser_.emplace();
      parser_->header_limit(64 * 1024);
      // No limit (callers cap what they read). Not boost::none: Beast 1.74 compares a length
      // against an empty optional as if it were exceeded.
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (Error e = check()) return e;
      error_code ec = withStream([&](auto& s) {
        return run([&](auto&& h) { http::async_read_header(s, buf_, *parser_, std::move(h)); });
      });
      if (Error e = abortError()) return e;
      if (ec) return headerError(ec);
      int st = status();
      // A 100 or 103 goes round again; 101 ends the loop because no further HTTP response follows
      // a protocol switch.
      if (st >= 200 || st == 101 || st < 100) return {};
    }
  }

  Error headerError(const error_code& ec) const {
    // end_of_stream means that the peer closed before sending any of the response, partial_message
    // that it stopped in the middle, hence the two texts.
    if (ec == http::error::end_of_stream) return Error::New("read response: EOF");
    if (ec == http::error::partial_message || isTruncation(ec)) {
      return Error::New("read response: unexpected EOF");
    }
    // Beast's parse errors share one category, obtained here from an arbitrary member, so this
    // catches every other complaint of the parser.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      return Errorf("malformed HTTP response: {}", ec.message());
    }
    return ioError("read tcp " + remote_, ec);
  }

  Error bodyError(const error_code& ec) const {
    // Here any end of input is premature, since read() returns 0 for a finished body before it
    // starts another operation.
    if (ec == http::error::partial_message || isTruncation(ec) || ec == asio::error::eof) {
      return Error::New("unexpected EOF");
    }
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      return Error::New("malformed chunked encoding");
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      return Errorf("http: {}", ec.message());
    }
    return ioError("read tcp " + remote_, ec);
  }

  Context ctx_;
  std::optional<Clock::time_point> deadline_;
  decltype(HttpClientOptions::LookupHost) lookup_host_;
  std::string agent_;
  std::string ca_file_;
  std::vector<HttpHeader> extra_;
  asio::io_context ioc_;
  // Keeps run_one() waiting while only a posted callback is outstanding.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  asio::steady_timer timer_{ioc_};
  tcp::socket sock_{ioc_};
  std::optional<ssl::context> tls_ctx_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::optional<MemoryStream> mem_;  // ResponseFromBytes only
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string remote_;
  std::string cert_names_;  // of a certificate that failed the host-name check
  Abort abort_ = Abort::kNone;
  Phase phase_ = Phase::kHeaders;
  Error sticky_;
  Context::Registration reg_;  // last member: unregistered before anything it refers to goes
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;
// The accessors use the parser without a check. Get and ResponseFromBytes create a response only
// after its header has been read, so the parser exists by then.
int HttpResponse::status() const { return impl_->status(); }
const std::string& HttpResponse::url() const { return impl_->url; }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return impl_->header(name); }
int64_t HttpResponse::contentLength() const { return impl_->contentLength(); }

Result<size_t> HttpResponse::read(char* buf, size_t n) {
  // Beast, Asio or an allocation may throw; the exception becomes an ordinary error so that
  // callers have only the Result to handle.
  try {
    return impl_->read(buf, n);
  } catch (const std::exception& e) {
    return Fail(Errorf("read body: {}", e.what()));
  }
}

Result<std::unique_ptr<HttpResponse>> ResponseFromBytes(std::string bytes, size_t piece) {
  auto impl = std::make_unique<HttpResponse::Impl>(Context(), std::nullopt, HttpClientOptions{});
  Url u;
  u.scheme = "http";
  u.has_authority = true;
  u.host = "test.invalid";
  Error e;
  try {
    e = impl->openMemory(u, std::move(bytes), piece);
  } catch (const std::exception& ex) {
    e = Error::New(ex.what());
  }
  if (!e.ok()) return Fail(e);
  impl->url = u.Redacted();
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl)));
}

// Stops at the end of the body or at limit, whichever comes first, and does not say which, so a
// result of exactly limit bytes may be incomplete. An error discards what was read so far.
Result<std::string> ReadAtMost(HttpResponse& resp, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    size_t have = out.size();
    size_t want = std::min<size_t>(limit - have, 64 * 1024);
    // Grows the string by the largest amount wanted and cuts it back to what arrived. With a limit
    // of 100000 the first request is for 65536 bytes and, if that is filled, the second for 34464.
    out.resize(have + want);
    auto n = resp.read(out.data() + have, want);
    if (!n) return Fail(n.error());
    out.resize(have + *n);
    if (*n == 0) break;
  }
  return out;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = TrimSpace(value);
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || AsciiLower(value.substr(0, kUnit.size())) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = decimal(value.substr(0, dash));
  auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, -1};
  const std::string_view complete = value.substr(slash + 1);
  if (complete != "*") {
    auto n = decimal(complete);
    if (!n || *last >= *n) return std::nullopt;
    r.complete = *n;
  }
  return r;
}

void SetDefaultUserAgent(std::string agent) {
  std::lock_guard lock(g_agent_mu);
  defaultAgent() = std::move(agent);
}

std::string DefaultUserAgent() {
  std::lock_guard lock(g_agent_mu);
  return defaultAgent();
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

HttpClient BoundedClient(const HttpClient* shared, int64_t timeout_nanos) {
  HttpClientOptions opts = shared != nullptr ? shared->options() : HttpClientOptions{};
  if (opts.timeout_nanos <= 0) opts.timeout_nanos = timeout_nanos;
  return HttpClient(std::move(opts));
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Get(const Context& ctx, const std::string& raw,
                                                      const std::vector<HttpHeader>& headers) const {
  for (const HttpHeader& h : headers) {
    if (!isToken(h.name) || !isFieldValue(h.value))
      return Fail(Errorf("Get \"{}\": invalid header field \"{}\"", Clip(raw), Clip(h.name)));
  }
  auto parsed = ParseUrl(raw);
  if (!parsed) return Fail(parsed.error());
  Url u = std::move(*parsed);
  std::optional<Clock::time_point> deadline;
  if (opts_.timeout_nanos > 0) deadline = Clock::now() + std::chrono::nanoseconds(opts_.timeout_nanos);
  for (int redirects = 0;; redirects++) {
    auto fail = [&u](Error e) { return Fail(Wrapf(std::move(e), "Get \"{}\"", Clip(u.Redacted()))); };
    if (u.scheme != "http" && u.scheme != "https")
      return fail(Errorf("unsupported protocol scheme \"{}\"", Clip(u.scheme)));
    if (u.host.empty()) return fail(Error::New("http: no Host in request URL"));
    auto impl = std::make_unique<HttpResponse::Impl>(ctx, deadline, opts_, headers);
    Error e;
    try {
      e = impl->open(u);
    } catch (const std::exception& ex) {
      e = Error::New(ex.what());
    }
    if (!e.ok()) return fail(e);
    std::optional<std::string> location = impl->header("Location");
    if (!isRedirect(impl->status()) || !location) {
      impl->url = u.Redacted();
      return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(impl)));
    }
    auto ref = ParseUrl(*location);
    if (!ref) return fail(Errorf("failed to parse Location header: {}", ref.error().message()));
    impl.reset();
    u = ResolveReference(u, *ref);
    if (redirects >= opts_.max_redirects) return fail(Errorf("stopped after {} redirects", opts_.max_redirects));
  }
}

bool ProxyBypassed(std::string_view host_in, int port, std::string_view no_proxy) {
  std::string host = AsciiLower(TrimSpace(host_in));
  if (host == "localhost") return true;
  std::optional<asio::ip::address> ip = parseIp(host);
  if (ip && ip->is_loopback()) return true;
  std::string port_text = std::to_string(port);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = AsciiLower(TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A valid range settles the entry either way and has no port to compare. Text with a slash
    // that is not a valid range goes on to be treated as a host entry.
    if (auto in = cidrContains(entry, ip)) {
      if (*in) return true;
      continue;
    }
    auto [ehost, eport] = splitEntry(entry);
    bool port_ok = eport.empty() || eport == port_text;
    // Addresses are compared by value, not as text, so different spellings of one IPv6 address
    // match. An address entry is never tried as a name suffix.
    if (auto eip = parseIp(ehost)) {
      if (ip && *eip == *ip && port_ok) return true;
      continue;
    }
    if (ehost.empty() || ip) continue;  // names match names only
    if (ehost.starts_with("*.")) ehost.remove_prefix(1);
    bool match_host = ehost[0] != '.';
    std::string suffix = match_host ? "." + std::string(ehost) : std::string(ehost);
    if ((host.ends_with(suffix) || (match_host && host == ehost)) && port_ok) return true;
  }
  return false;
}

}  // namespace tavrel
