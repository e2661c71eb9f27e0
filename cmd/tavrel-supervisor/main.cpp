// tavrel-supervisor: runs the agent from the active slot, reports its health to the service manager
// and stops with status 0 on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "internal/core/base/context.h"
#include "internal/core/base/log.h"
#include "internal/core/update/supervisor.h"
#include "internal/core/update/watchdog.h"

namespace {

// SIGTERM and SIGINT stay blocked in every thread; one thread takes them. The first cancels the
// context, later ones are consumed and change nothing, so a second signal during the stop can
// neither kill the process nor change its exit status.
void startSignalThread(const tavrel::Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, ctx] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);  // a peer closing early is an error value, never a signal
  auto log = std::make_shared<tavrel::Logger>(STDERR_FILENO);
  tavrel::Context ctx;
  startSignalThread(ctx);

  auto sup = std::make_unique<tavrel::Supervisor>();
  sup->Root = "/opt/tavrel";
  sup->SockPath = tavrel::kDefaultSockPath;
  sup->Log = log;

  // The update checker starts here, before the watchdog and the run loop, when its inputs resolve.

  auto* supervisor = sup.get();
  std::thread([ctx, supervisor] {
    tavrel::Watchdog wd;
    wd.AgentAlive = [supervisor] { return supervisor->AgentAlive(); };
    wd.LastReport = [supervisor] { return supervisor->LastReport(); };
    (void)wd.Run(ctx);
  }).detach();

  (void)sup->Run(ctx);
  // Detached threads still use the record and the logger: leave without running destructors.
  _exit(0);
}
