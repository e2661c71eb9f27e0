// One c-ares channel per lookup, driven by poll on the calling thread together with the context's
// descriptor: a new channel reads /etc/hosts and /etc/resolv.conf as they are now (a device's
// network may have changed since the last check, hours ago), and destroying it ends every query.
#include "internal/net/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "internal/base/strings.h"

namespace tavrel {

const Error kLookupDeadline = Error::Sentinel("lookup deadline exceeded");

namespace {

using SteadyClock = std::chrono::steady_clock;

// The reasons keep the words of the C library's resolver that this one replaced, so that logs and
// status files read as before.
std::string statusText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return "temporary failure in name resolution";
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
    case ARES_EBADQUERY:
      return "non-recoverable failure in name resolution";
    case ARES_ENOMEM:
      return "memory allocation failure";
    default: {
      std::string text = ares_strerror(status);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return "resolver: " + text;
    }
  }
}

// Sockets that are close-on-exec from their creation: the supervisor may start the agent from
// another thread while a lookup runs, and the agent must inherit no resolver socket.
ares_socket_t openSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
int connectSocket(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, struct sockaddr* from,
                         ares_socklen_t* from_len, void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}
ares_ssize_t sendVector(ares_socket_t fd, const struct iovec* vec, int count, void*) {
  return ::writev(fd, vec, count);
}
const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receiveFrom, sendVector};

struct ChannelDeleter {
  void operator()(ares_channel ch) const { ares_destroy(ch); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

Result<Channel> openChannel(const ResolverOptions& opts) {
  static std::once_flag once;
  static int init_status = ARES_SUCCESS;
  std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return Fail(Error::New(statusText(init_status)));
  ares_options o{};
  // The hosts file, then DNS: fixed, so that nsswitch.conf's "hosts:" line plays no part.
  char lookups[] = "fb";
  o.lookups = lookups;
  ares_channel raw = nullptr;
  int status = ares_init_options(&raw, &o, ARES_OPT_LOOKUPS);
  if (status != ARES_SUCCESS) return Fail(Error::New(statusText(status)));
  Channel ch(raw);
  ares_set_socket_functions(ch.get(), &kSocketFunctions, nullptr);
  if (!opts.Servers.empty()) {
    std::string csv;
    for (const auto& s : opts.Servers) csv += (csv.empty() ? "" : ",") + s;
    status = ares_set_servers_ports_csv(ch.get(), csv.c_str());
    if (status != ARES_SUCCESS) return Fail(Error::New(statusText(status)));
  }
  return ch;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  std::string text = buf;
  // Appended piecewise: GCC 12 at -O3 misreads "literal" + string as an overlapping copy.
  if (sin6->sin6_scope_id != 0) text.append("%").append(std::to_string(sin6->sin6_scope_id));
  return text;
}

// Filled by the channel's callback, which runs inside ares_process_fd or ares_destroy.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    std::string text = addressText(n->ai_addr);
    if (std::find(a->addrs.begin(), a->addrs.end(), text) == a->addrs.end()) a->addrs.push_back(std::move(text));
  }
  ares_freeaddrinfo(res);
}

// How long to wait in poll: until the channel's next resend or time-out, bounded by the deadline.
int pollTimeout(ares_channel ch, std::optional<SteadyClock::time_point> deadline) {
  timeval tv{};
  timeval* next = ares_timeout(ch, nullptr, &tv);
  int64_t ms = next ? int64_t{next->tv_sec} * 1000 + (next->tv_usec + 999) / 1000 : -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    left = std::max<int64_t>(left, 0);
    ms = ms < 0 ? left : std::min<int64_t>(ms, left);
  }
  return static_cast<int>(std::min<int64_t>(ms, 60 * 1000));
}

// Runs the channel until its one query has answered, the deadline passes or ctx is cancelled.
Error drive(const Context& ctx, ares_channel ch, std::optional<SteadyClock::time_point> deadline,
            const Answer& answer) {
  while (!answer.done) {
    if (ctx.Done()) return kCancelled;
    if (deadline && SteadyClock::now() >= *deadline) return kLookupDeadline;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    fds[n++] = {ctx.Fd(), POLLIN, 0};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = {socks[i], events, 0};
    }
    const int ready = ::poll(fds, n, pollTimeout(ch, deadline));
    if (ready < 0 && errno != EINTR) return Error::Errno(errno, "resolver: poll");
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // resends and time-outs
      continue;
    }
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ResolveHost(const Context& ctx, const std::string& host,
                                            std::optional<SteadyClock::time_point> deadline,
                                            const ResolverOptions& opts) {
  if (isIpLiteral(host)) return std::vector<std::string>{host};
  // Declared before the channel: destroying the channel calls back into it.
  Answer answer;
  auto ch = openChannel(opts);
  if (!ch) return Fail(ch.error());
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(ch->get(), host.c_str(), nullptr, &hints, onAnswer, &answer);
  if (Error e = drive(ctx, ch->get(), deadline, answer)) return Fail(e);
  if (answer.status != ARES_SUCCESS) return Fail(Error::New(statusText(answer.status)));
  if (answer.addrs.empty()) return Fail(Error::New("no such host"));
  return std::move(answer.addrs);
}

}  // namespace tavrel
