// URL references (RFC 3986): parsing, formatting and resolution of relative references.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrel {

// A parsed URL reference. Components keep their percent-encoding; nothing is normalised except
// that the scheme is lower-cased. String() gives back the reference it was parsed from (minus an
// empty port's colon); a path that starts with "//" without an authority is written behind "/.".
struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  bool has_authority = false;
  std::string userinfo;  // "user" or "user:password", still percent-encoded
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // decimal digits, empty when not given
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  std::string String() const;
  // Like String(), with a password in the userinfo replaced by "xxxxx" (for messages and logs).
  std::string Redacted() const;
  // The host as it appears in a Host header: brackets around an IPv6 literal, ":port" when given.
  std::string HostHeader() const;
  // The port to connect to: the explicit one, else 443 for https and 80 for anything else.
  int EffectivePort() const;
  // Path and query as sent in a request line: "/" for an empty path, bytes that are not allowed
  // in a URL percent-encoded, no fragment.
  std::string RequestTarget() const;
};

// Parses an absolute URL or a relative reference. Fails with `parse "<raw>": <reason>` for control
// characters, a bad percent-escape in the path, a bad character in the host or a bad port; anything
// else (no scheme, no host, any scheme) parses, and the caller decides what it accepts. The error's
// cause holds the reason alone, without the URL.
Result<Url> ParseUrl(std::string_view raw);

// `host` as it stands before ":port" in an authority: in brackets when it is an IPv6 literal
// (has a colon), else as it is.
std::string BracketHost(std::string_view host);

// Resolves `ref` against the absolute URL `base` (RFC 3986 section 5.2), removing dot segments.
Url ResolveReference(const Url& base, const Url& ref);

}  // namespace tavrel
