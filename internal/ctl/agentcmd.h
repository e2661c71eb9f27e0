// `tavrelctl agent commit` and `tavrelctl agent status`: the agent's side of the control socket for
// agents written in shell. One line per connection, "ok\n" back; every step bounded by a time-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrel::ctl {

struct AgentOptions {
  std::string SocketPath;            // empty: $TAVREL_SUPERVISOR_SOCK
  int64_t TimeoutNanos = 5'000'000'000;  // the whole exchange; <= 0: 5 s
};

// Tells the supervisor that this build works. Errors: "TAVREL_SUPERVISOR_SOCK is not set ...",
// "connect PATH: %w", "PATH: the socket belongs to uid N ...", "PATH: no reply within Ns", "PATH:
// the supervisor closed the connection without a reply", "PATH: unexpected reply \"...\"".
Error AgentCommit(const AgentOptions& opts);

// Reports liveness, with an optional one-line text (at most 1024 bytes). Errors as AgentCommit,
// and "status text: ..." for a text with a line break or too long.
Error AgentStatus(const AgentOptions& opts, std::string_view text);

}  // namespace tavrel::ctl
