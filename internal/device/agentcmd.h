// `tavrelctl agent commit` and `tavrelctl agent status`: the agent's side of the control socket for
// agents written in shell, through the agent SDK (<tavrel/agent.h>), so the protocol is written once.
// One line per connection, "ok\n" back; the whole exchange is bounded by a time-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tavrel::device {

struct AgentOptions {
  std::string SocketPath;                // empty: $TAVREL_SUPERVISOR_SOCK
  int64_t TimeoutNanos = 5'000'000'000;  // the whole exchange; <= 0: the SDK's default (5 s)
};

// Tells the supervisor that this build works. Errors are the SDK's messages, e.g.
// "TAVREL_SUPERVISOR_SOCK is not set: not started by the tavrel supervisor", "connect PATH: No such
// file or directory", "PATH closed the connection without a reply", "no reply from PATH within N ms".
Error AgentCommit(const AgentOptions& opts);

// Reports liveness with an optional text, sent on one line (control characters become spaces,
// at most 1024 bytes). Errors as AgentCommit.
Error AgentStatus(const AgentOptions& opts, std::string_view text);

}  // namespace tavrel::device
