// tavrel-supervisor: runs the agent from the active slot, reports its health to the service manager
// and stops with status 0 on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/supervise/supervisor.h"
#include "internal/supervise/watchdog.h"
#include "internal/update/checker.h"
#include "internal/update/trust.h"
#include "internal/update/updatestate.h"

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

// The update checker's inputs from the configuration and the device identity; nullopt (after at
// most one log line) when the checker is not to run. A blank identity disables it silently. The
// verifier fetches signing keys under `ctx`, so that stopping cancels a fetch.
std::optional<tavrel::UpdateDeps> updateDeps(const std::shared_ptr<tavrel::Logger>& log, const tavrel::Context& ctx) {
  auto cfg = tavrel::config::Load();
  if (!cfg) {
    log->Errorf("supervisor: update checker disabled: config: %s", cfg.error().message().c_str());
    return std::nullopt;
  }
  auto id = tavrel::ReadFile(tavrel::kDeviceIDPath, tavrel::kSmallFileMaxBytes);
  if (!id) {
    log->Errorf("supervisor: update checker disabled: device_id: %s", id.error().message().c_str());
    return std::nullopt;
  }
  const std::string_view device = tavrel::TrimSpace(*id);
  if (device.empty()) return std::nullopt;
  tavrel::UpdateDeps deps;
  deps.APIBase = cfg->APIBase;
  deps.Channel = cfg->UpdateChannel;
  deps.DeviceID = std::string(device);
  deps.Platform = tavrel::kPlatform;
  deps.UpdateStatePath = tavrel::kUpdateStatePath;
  tavrel::SignedManifestVerifierOptions vopts;
  vopts.AnchorsPath = tavrel::kUpdateKeysPath;
  vopts.KeptPath = tavrel::kSigningKeysPath;
  vopts.BaseURL = cfg->APIBase;
  vopts.Alarm = [log](std::string_view alarm, std::string_view reason) {
    log->Errorf("TAVREL_ALARM %.*s reason=%.*s", static_cast<int>(alarm.size()), alarm.data(),
                static_cast<int>(reason.size()), reason.data());
  };
  vopts.Warn = [log](std::string_view msg) { log->Errorf("update: %.*s", static_cast<int>(msg.size()), msg.data()); };
  deps.Verifier = std::make_shared<tavrel::SignedManifestVerifier>(ctx, std::move(vopts));
  return deps;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);  // a peer closing early is an error value, never a signal
  auto log = std::make_shared<tavrel::Logger>(STDERR_FILENO);
  if (auto lim = tavrel::RaiseFileLimit(); !lim)
    log->Errorf("supervisor: raise descriptor limit: %s", lim.error().message().c_str());
  // Before any thread can take descriptors: keep-alives then never need a new one.
  if (tavrel::Error e = tavrel::OpenNotifySocket()) log->Errorf("supervisor: notify socket: %s", e.message().c_str());
  tavrel::Context ctx;
  startSignalThread(ctx);

  auto sup = std::make_unique<tavrel::Supervisor>();
  sup->Root = "/opt/tavrel";
  sup->SockPath = tavrel::kDefaultSockPath;
  sup->Log = log;

  auto* supervisor = sup.get();
  if (auto deps = updateDeps(log, ctx)) {
    // The update side stops the process itself (SIGTERM) once a new build is in place.
    tavrel::UpdateTarget target{sup->Root, log, nullptr};
    std::thread([ctx, target, d = std::move(*deps)] { tavrel::RunUpdateChecker(ctx, target, nullptr, d); }).detach();
  }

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
