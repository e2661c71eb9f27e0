#include "internal/device/agentcmd.h"

#include <chrono>

#include <tavrel/agent.h>

namespace tavrel::device {

namespace {

agent::Options sdkOptions(const AgentOptions& opts) {
  agent::Options o;
  o.socket_path = opts.SocketPath;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(opts.TimeoutNanos));
  return o;
}

Error toError(const agent::Result& r) { return r ? Error() : Error::New(r.message); }

}  // namespace

Error AgentCommit(const AgentOptions& opts) { return toError(agent::commit(sdkOptions(opts))); }

Error AgentStatus(const AgentOptions& opts, std::string_view text) {
  return toError(agent::status(text, sdkOptions(opts)));
}

}  // namespace tavrel::device
