// Host name lookup that the static programs carry inside: c-ares, linked in, reads /etc/hosts and
// /etc/resolv.conf itself and asks the DNS servers over its own sockets. Unlike the C library's
// resolver it loads nothing at run time (no name-service modules named by nsswitch.conf).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrel {

// Cause of a lookup that ran out of time (Is(err, kLookupDeadline)); a cancelled one has kCancelled.
extern const Error kLookupDeadline;  // "lookup deadline exceeded"

struct ResolverOptions {
  // The DNS servers to ask, as "ip", "ip:port" or "[ipv6]:port"; empty: the nameservers of
  // /etc/resolv.conf. /etc/hosts is read either way.
  std::vector<std::string> Servers;
};

// The addresses of `host` as IP texts ("192.0.2.1", "2001:db8::1"), IPv4 and IPv6 alike, in the
// order the resolver gives them (/etc/hosts first, then DNS; no duplicates). An IP literal comes
// back as it is without any lookup. Waits on the calling thread, on the resolver's own sockets,
// until the answer comes, `deadline` passes (kLookupDeadline) or `ctx` is cancelled (kCancelled),
// whichever is first; nothing is left running afterwards.
// Errors are the reason alone, for the caller to prefix with "lookup <host>: ": "no such host",
// "temporary failure in name resolution" (no server answered, or one failed for now),
// "non-recoverable failure in name resolution" (a server refused or sent a broken answer),
// "memory allocation failure", "resolver: <c-ares error>" (the configuration could not be used).
Result<std::vector<std::string>> ResolveHost(const Context& ctx, const std::string& host,
                                            std::optional<std::chrono::steady_clock::time_point> deadline,
                                            const ResolverOptions& opts = {});

}  // namespace tavrel
