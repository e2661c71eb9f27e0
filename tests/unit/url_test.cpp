// URL parsing, formatting and reference resolution.
#include <gtest/gtest.h>

#include "internal/net/url.h"

namespace tavrel {
namespace {

// Runs URL parsing, formatting and reference resolution on literal inputs and compares the exact
// text or fields. ParseUrl splits a string into fields or returns an error, String() joins the
// fields again, and ResolveReference combines two parsed URLs into a third. Parsing lower-cases
// the scheme and strips the brackets from an IPv6 host, but keeps the escape in the userinfo and
// the raw space in the path as they were given.
TEST(Url, ParsesComponentsAndFormatsThemBack) {
  auto u = ParseUrl("HTTPS://user:p%40ss@[::1]:8443/a b/c?x=1&y#frag");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:p%40ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:p%40ss@[::1]:8443/a b/c?x=1&y#frag");
  // Only the password is replaced, by a fixed text that does not show its length; the user name
  // stays readable.
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@[::1]:8443/a b/c?x=1&y#frag");
  EXPECT_EQ(u->HostHeader(), "[::1]:8443");
  EXPECT_EQ(u->EffectivePort(), 8443);
  // The fragment is left out because it is not sent to a server, and the space becomes %20 because
  // a raw one would split the HTTP request line.
  EXPECT_EQ(u->RequestTarget(), "/a%20b/c?x=1&y");

  auto bare = ParseUrl("http://example.com");
  ASSERT_TRUE(bare.has_value());
  // An empty path is sent as "/", and with no port given the scheme decides: 80 for http, 443 for
  // https.
  EXPECT_EQ(bare->RequestTarget(), "/");
  EXPECT_EQ(bare->EffectivePort(), 80);
  EXPECT_EQ(bare->HostHeader(), "example.com");
  EXPECT_EQ(ParseUrl("https://h/")->EffectivePort(), 443);

  // No scheme or no host is the caller's business, not a parse error.
  auto path_only = ParseUrl("/v1/update/manifest.json");
  ASSERT_TRUE(path_only.has_value());
  EXPECT_EQ(path_only->scheme, "");
  EXPECT_FALSE(path_only->has_authority);
}

// Port 65536 is one above the largest valid port, and %4 lacks its second hex digit. Line breaks
// are refused, so a parsed URL cannot carry them into a request.
TEST(Url, RejectsMalformedInput) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h:65536/", "parse \"http://h:65536/\": invalid port \":65536\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/\r\nX: y", "parse \"http://h/\r\nX: y\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseUrl(c.raw);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.want);
  }
}

// RFC 3986 section 5.4, base "http://a/b/c/d;p?q".
TEST(Url, ResolvesReferencesLikeRfc3986) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
  };
  // Merging drops the base's last segment, d;p, and leaves /b/c/. So ../g becomes /b/c/../g and
  // then /b/g, while ../../../g climbs past the root, where the surplus step is discarded, giving
  // /g.
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto ref = ParseUrl(c.ref);
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want);
  }
  // A base with an authority and an empty path merges under "/".
  EXPECT_EQ(ResolveReference(*ParseUrl("http://h"), *ParseUrl("x")).String(), "http://h/x");
}

// Removing dot segments from a reference without an authority can leave a path that starts with
// "//". Its text must not read back with that path's first segment as a host.
TEST(Url, PathWithoutAuthorityNeverReadsBackAsAHost) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://a/b", "http:.///evil.example/x", "http:/.//evil.example/x"},
      {"http://a/b", "https:.///evil.example:1/", "https:/.//evil.example:1/"},
      {"http://a/b", "g:.///.x", "g:/.//.x"},
      {"g:a/b", "..//x?q#f", "g:/.//x?q#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = ParseUrl(c.base);
    auto ref = ParseUrl(c.ref);
    ASSERT_TRUE(base && ref);
    // For the first row, the reference has its own scheme, so the base path is not merged in.
    // Removing the leading "./" from .///evil.example/x leaves //evil.example/x, and String() puts
    // "/." in front to keep that from reading as a host.
    const Url t = ResolveReference(*base, *ref);
    ASSERT_FALSE(t.has_authority);
    EXPECT_EQ(t.String(), c.want);
    auto again = ParseUrl(t.String());
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_authority);
    EXPECT_EQ(again->host, "");
    // The "/." goes again when the text is resolved.
    EXPECT_EQ(ResolveReference(*base, *again).path, t.path);
  }
}

}  // namespace
}  // namespace tavrel
