// URLs from the configuration, manifests and Location headers: parsing, the texts built from them
// for requests, reference resolution, and the proxy exceptions. The input is a base URL, a line
// feed, and a reference (which also serves as a NO_PROXY value).
#include <algorithm>

#include "fuzz/fuzz.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

using namespace tavrel;

namespace {

bool sameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority && a.userinfo == b.userinfo &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.has_query == b.has_query &&
         a.query == b.query && a.has_fragment == b.has_fragment && a.fragment == b.fragment;
}

// Nothing that could end a request line or a header, or split a target from the version.
bool requestSafe(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
  }
  return true;
}

void checkUrl(const Url& u) {
  auto again = ParseUrl(u.String());
  fuzz::Require(again.has_value(), "a URL's text is a URL");
  if (u.path.starts_with("//") && !u.has_authority) {
    // Left by removing dot segments; the text spells it behind "/.", never as an authority.
    Url bare = *again;
    bare.path = again->path.substr(std::min<size_t>(2, again->path.size()));
    fuzz::Require(again->path.starts_with("/.//") && sameUrl(bare, u), "a path never reads back as a host");
  } else {
    fuzz::Require(sameUrl(*again, u), "a URL reads back from its text");
  }
  auto redacted = ParseUrl(u.Redacted());
  fuzz::Require(redacted && redacted->host == u.host && redacted->port == u.port, "a redacted URL names the same host");
  fuzz::Require(requestSafe(u.RequestTarget()), "a request target is one token");
  fuzz::Require(requestSafe(u.HostHeader()), "a Host value is one token");
  const int port = u.EffectivePort();
  fuzz::Require(port >= 0 && port <= 65535, "a port is a TCP port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Input(data, size);
  const size_t nl = in.find('\n');
  const std::string_view base_text = in.substr(0, nl);
  const std::string_view ref_text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  auto base = ParseUrl(base_text);
  auto ref = ParseUrl(ref_text);
  if (base) checkUrl(*base);
  if (ref) checkUrl(*ref);
  if (base) (void)ProxyBypassed(base->host, base->EffectivePort(), ref_text);

  // What the client does with a Location header: only http(s) URLs with a host are fetched.
  if (!base || !ref || (base->scheme != "http" && base->scheme != "https") || base->host.empty()) return 0;
  const Url t = ResolveReference(*base, *ref);
  fuzz::Require(!t.scheme.empty(), "a resolved reference has a scheme");
  if (ref->scheme.empty()) {
    fuzz::Require(t.scheme == base->scheme && t.has_authority, "a reference without a scheme stays on the web");
    fuzz::Require(t.path.empty() || t.path[0] == '/', "a resolved path is absolute");
  }
  checkUrl(t);
  return 0;
}
