/*
 * Splits a URL reference into its components, writes it back as text and resolves one reference
 * against another. ParseUrl cuts pieces off the raw text from the outside in (fragment, scheme,
 * query, authority, path) and stores them in a Url; its helpers parseHostPort and checkEscapes
 * answer with a reason, or an empty string for success. The has_ flags record that a delimiter was
 * present, so an empty query stays distinct from none. ResolveReference combines two parsed Urls,
 * and percent-encoding waits until RequestTarget builds the text for a request line.
 */
#include "internal/net/url.h"

#include <cctype>
#include <string>

#include "internal/base/strings.h"

#include "internal/base/errorf.h"

namespace tavrel {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters of a reg-name or IP literal (RFC 3986 section 3.2.2), plus '%' for escapes and zones.
bool hostChar(char c, bool bracketed) {
  if (isAlnum(c)) return true;
  if (std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos) return true;
  return bracketed && c == ':';
}

// Splits "host[:port]" of an authority (userinfo already removed) into `u`; an error text or "".
std::string parseHostPort(std::string_view hp, Url& u) {
  std::string_view rest;
  bool br = !hp.empty() && hp[0] == '[';
  if (br) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    u.host = hp.substr(1, close - 1);
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "invalid port \"" + Clip(rest) + "\" after host";
  } else {
    // The last colon separates the port, so an IPv6 address without brackets leaves a colon in the
    // host and the loop below rejects it: "::1" splits into host ":" and port "1".
    size_t colon = hp.rfind(':');
    u.host = hp.substr(0, colon);
    if (colon != std::string_view::npos) rest = hp.substr(colon);
  }
  for (char c : u.host) {
    if (!hostChar(c, br)) return "invalid character \"" + std::string(1, c) + "\" in host name";
  }
  if (rest.empty()) return "";
  std::string_view digits = rest.substr(1);
  // The length test comes first because std::stoi throws on numbers too large for int. "65535"
  // passes, "65536" fails, and a colon with nothing after it is accepted as no port.
  bool ok = digits.size() <= 5;
  for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
  if (ok && !digits.empty()) ok = std::stoi(std::string(digits)) <= 65535;
  if (!ok) return "invalid port \"" + Clip(rest) + "\" after host";
  u.port = digits;
  return "";
}

std::string checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // The length is tested before the two digits are read, so a truncated escape such as "%4" at
    // the end fails without reading past the view.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
    }
  }
  return "";
}

// Removes the last segment and its preceding "/" from `out` (RFC 3986 section 5.2.4, step 2C).
void popSegment(std::string& out) {
  size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// Moves segments from `in` to `out`, each with its leading slash, and drops the last one again at
// "..". For "/a/b/../c", `out` grows to "/a/b", shrinks to "/a" and ends as "/a/c". A ".." with
// nothing left to drop is ignored, so "/../x" gives "/x".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Dropping two bytes removes "./" whole but leaves the final slash of "/./", which starts
      // the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      popSegment(out);
    } else if (in == "/..") {
      in = "/";
      popSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 skips the segment's own leading slash, so each pass consumes at least one
      // byte and the loop ends.
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// a host but an empty path needs the slash added, or the host and the path would run together.
std::string merge(const Url& base, const std::string& ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + ref_path;
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.path.substr(0, slash + 1) + ref_path;
}

// Percent-encodes bytes that may not appear literally in a request target.
void appendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // '%' is left alone, so an escape that is already there is not encoded twice: "%20" stays as
    // it is, and a raw space becomes "%20" too.
    if (b <= 0x20 || b >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  // The reason alone stays reachable as the cause, for callers that must not echo the URL.
  auto fail = [&](const std::string& why) {
    return Fail(Wrapf(Error::New(why), "parse \"{}\"", Clip(raw)));
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest[0] == ':') return fail("missing protocol scheme");
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    size_t i = 1;
    while (i < rest.size() && (isAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) i++;
    // Without a colon right after the run of scheme characters, `rest` stays whole and is read as
    // a relative path. "localhost:8080/x" therefore parses with scheme "localhost" and path
    // "8080/x".
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    // Splitting at the last '@' keeps an unescaped '@' of a password inside the userinfo:
    // "u:p@q@h" gives userinfo "u:p@q" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    if (std::string why = parseHostPort(authority, u); !why.empty()) return fail(why);
  }
  // By now `rest` holds only the path, so a stray '%' in the query or fragment passes unchecked.
  if (std::string why = checkEscapes(rest); !why.empty()) return fail(why);
  u.path = rest;
  return u;
}

std::string Url::String() const {
  std::string s = scheme.empty() ? "" : scheme + ":";
  if (has_authority) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += HostHeader();
  } else if (path.starts_with("//")) {
    // Removing dot segments can leave such a path ("http:.//h/x"); spelled bare it would read back
    // as an authority, naming a host the URL does not have.
    s += "/.";
  }
  s += path;
  if (has_query) s += "?" + query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

// Only the part after the first colon is hidden; a userinfo without a colon is printed unchanged.
std::string Url::Redacted() const {
  size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return String();
  Url copy = *this;
  copy.userinfo = userinfo.substr(0, colon) + ":xxxxx";
  return copy.String();
}

std::string BracketHost(std::string_view host) {
  std::string out(host);
  return host.find(':') != std::string_view::npos ? "[" + out + "]" : out;
}

std::string Url::HostHeader() const {
  return port.empty() ? BracketHost(host) : BracketHost(host) + ":" + port;
}

// std::stoi relies on ParseUrl having limited the port to five digits at most; code that sets the
// field itself must keep to that.
int Url::EffectivePort() const {
  if (!port.empty()) return std::stoi(port);
  return scheme == "https" ? 443 : 80;
}

std::string Url::RequestTarget() const {
  std::string out;
  appendEscaped(out, path.empty() ? "/" : path);
  if (has_query) {
    out += '?';
    appendEscaped(out, query);
  }
  return out;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty() || ref.has_authority) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    if (ref.scheme.empty()) t.scheme = base.scheme;
    return t;
  }
  t = base;
  if (ref.path.empty()) {
    if (ref.has_query) {
      t.has_query = true;
      t.query = ref.query;
    }
  } else {
    t.path = removeDotSegments(ref.path[0] == '/' ? ref.path : merge(base, ref.path));
    t.query = ref.query;
    t.has_query = ref.has_query;
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

}  // namespace tavrel
