// tavrel-supervisor: runs the agent from the active slot, reports its health to the service manager
// and stops with status 0 on SIGTERM or SIGINT; SIGHUP asks for an update check now.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <tavrel/version.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/net/http.h"
#include "internal/status/events.h"
#include "internal/status/status.h"
#include "internal/supervise/supervisor.h"
#include "internal/supervise/watchdog.h"
#include "internal/net/http.h"
#include "internal/update/checker.h"
#include "internal/update/reporter.h"
#include "internal/update/trust.h"
#include "internal/update/updatestate.h"

namespace {

constexpr const char* kUsage =
    "usage: tavrel-supervisor [--help | --version]\n"
    "\n"
    "Runs the agent from the active slot under /opt/tavrel and installs the updates it is offered.\n"
    "It takes no arguments; it is started by the service manager. Signals: SIGTERM or SIGINT stop it,\n"
    "SIGHUP asks for an update check now (systemctl reload tavrel-supervisor).\n";

// How SIGHUP reaches the update checker: set once the checker runs.
struct CheckNow {
  std::atomic<bool> enabled{false};
  tavrel::WakeSource wake;
};

// "SIGTERM from pid 1 (systemd)": the signal and who sent it, as far as the kernel tells (a
// signal from the kernel or a terminal names no process).
std::string signalOrigin(const siginfo_t& info) {
  std::string text = info.si_signo == SIGTERM ? "SIGTERM" : info.si_signo == SIGINT ? "SIGINT" : "SIGHUP";
  if (info.si_code > 0 || info.si_pid <= 0) return text;
  text += " from pid " + std::to_string(info.si_pid);
  if (auto comm = tavrel::ReadFile("/proc/" + std::to_string(info.si_pid) + "/comm", 64))
    if (auto name = tavrel::TrimSpace(*comm); !name.empty()) text += " (" + std::string(name) + ")";
  return text;
}

// SIGTERM, SIGINT and SIGHUP stay blocked in every thread; one thread takes them. The first
// SIGTERM or SIGINT cancels the context, later ones are consumed and change nothing, so a second
// signal during the stop can neither kill the process nor change its exit status; each is logged
// with its sender. SIGHUP posts a check-now request to the checker and never ends the process; a
// burst of them is one log line.
void startSignalThread(const tavrel::Context& ctx, const std::shared_ptr<tavrel::Logger>& log,
                       const std::shared_ptr<CheckNow>& now) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, ctx, log, now] {
    for (;;) {
      siginfo_t info{};
      const int sig = sigwaitinfo(&set, &info);
      if (sig < 0) continue;
      if (sig != SIGHUP) {
        const bool stopping = ctx.Done();
        log->Printf("supervisor: {}, {}", signalOrigin(info), stopping ? "already stopping" : "stopping");
        ctx.Cancel();
      } else if (now->enabled.load()) {
        if (now->wake.Post()) log->Printf("supervisor: SIGHUP: update check requested");
      } else {
        log->Printf("supervisor: SIGHUP: update checker disabled, nothing to check");
      }
    }
  }).detach();
}

// A period shorter than `normal`, in milliseconds from the environment variable `name`, so that
// tests and benchmarks need not wait for the real one; 0 (keep the normal period) when the
// variable is unset, malformed or not shorter.
int64_t shorterPeriodFromEnv(const char* name, int64_t normal) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0 || ms * tavrel::kMillisecond >= normal) return 0;
  return ms * tavrel::kMillisecond;
}

// The update checker's inputs from the configuration and the device identity; nullopt (after at
// most one log line) when the checker is not to run: no loadable configuration, api_base set
// empty (no update service), no identity file. A blank identity disables it silently. The verifier
// fetches signing keys under `ctx`, so that stopping cancels a fetch.
std::optional<tavrel::UpdateDeps> updateDeps(const std::shared_ptr<tavrel::Logger>& log, const tavrel::Context& ctx,
                                             const tavrel::Result<tavrel::config::Config>& cfg) {
  if (!cfg) {
    log->Errorf("supervisor: update checker disabled: config: {}", cfg.error().message());
    return std::nullopt;
  }
  if (cfg->APIBase.empty()) {
    log->Printf("supervisor: update checker disabled: api_base not set in {}", tavrel::config::Path());
    return std::nullopt;
  }
  auto id = tavrel::ReadFile(tavrel::kDeviceIDPath, tavrel::kSmallFileMaxBytes);
  if (!id) {
    log->Errorf("supervisor: update checker disabled: device_id: {}", id.error().message());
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
  deps.SigningKeysPath = tavrel::kSigningKeysPath;
  // One client for the manifest, the signing keys, the builds and the reports: all trust the same
  // roots. Each kind of request keeps its own time-out.
  deps.Client = std::make_shared<const tavrel::HttpClient>(tavrel::HttpClientOptions{
      .timeout_nanos = 0, .max_redirects = 10, .LookupHost = nullptr, .ca_file = cfg->CAFile});
  tavrel::SignedManifestVerifierOptions vopts;
  vopts.AnchorsPath = tavrel::kUpdateKeysPath;
  vopts.KeptPath = tavrel::kSigningKeysPath;
  vopts.BaseURL = cfg->APIBase;
  vopts.Client = deps.Client;
  vopts.Alarm = [log](std::string_view alarm, std::string_view reason) {
    const std::string why = tavrel::Clip(reason, tavrel::kErrorTextMaxBytes);
    log->Errorf("TAVREL_ALARM {} reason={}", alarm, why);
  };
  vopts.Warn = [log](std::string_view msg) {
    log->Errorf("update: {}", tavrel::Clip(msg, tavrel::kErrorTextMaxBytes));
  };
  deps.Verifier = std::make_shared<tavrel::SignedManifestVerifier>(ctx, std::move(vopts));
  return deps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("tavrel-supervisor %s\n", tavrel::kVersion);
      return 0;
    }
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (!help) std::fprintf(stderr, "tavrel-supervisor: unknown argument: %s\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a peer closing early is an error value, never a signal
  // Every request says who asks, so that the update service's access log tells devices apart
  // from other clients, and which release they run.
  tavrel::SetDefaultUserAgent(std::string("tavrel-supervisor/") + tavrel::kVersion);
  auto log = std::make_shared<tavrel::Logger>(STDERR_FILENO);
  if (auto lim = tavrel::RaiseFileLimit(); !lim)
    log->Errorf("supervisor: raise descriptor limit: {}", lim.error().message());
  // Before any thread can take descriptors: keep-alives then never need a new one.
  if (tavrel::Error e = tavrel::OpenNotifySocket()) log->Errorf("supervisor: notify socket: {}", e.message());
  tavrel::Context ctx;
  auto check_now = std::make_shared<CheckNow>();
  startSignalThread(ctx, log, check_now);

  auto status = std::make_shared<tavrel::StatusBoard>(
      tavrel::kStatusPath, [](std::string_view line) { (void)tavrel::SdNotify(line); }, log);
  status->CarryOver();
  status->Change([](tavrel::StatusSnapshot& s) {
    s.Pid = ::getpid();
    s.PidStart = tavrel::ProcessStartTicks(s.Pid);
    s.Started = tavrel::WallNanos();
  });

  auto sup = std::make_unique<tavrel::Supervisor>();
  sup->Root = tavrel::kInstallRoot;
  sup->SockPath = tavrel::kDefaultSockPath;
  sup->Log = log;
  sup->Status = status;
  // No thread writes the event log yet: a temporary beside it is what a kill mid-save left.
  tavrel::RemoveAtomicTemporaries(tavrel::kEventLogPath);
  auto events = std::make_shared<tavrel::EventRecorder>(tavrel::kEventLogPath, tavrel::FileOps::Real(), log);
  sup->Events = events;
  // The status shows the newest event: the log's at start, then each one recorded.
  if (auto history = events->Load(); history && !history->Events.empty())
    status->Change([&](tavrel::StatusSnapshot& s) { s.LastEvent = history->Events.back(); });
  events->OnRecord([status](const tavrel::Event& e) {
    status->Change([&e](tavrel::StatusSnapshot& s) { s.LastEvent = e; });
  });
  // A shorter run length that still counts as long (no back-off after it), so that a benchmark
  // can time the restart of an agent that commits and exits.
  sup->BackoffShortRunNanos = shorterPeriodFromEnv("TAVREL_SHORT_RUN_MS", tavrel::RestartBackoff::kShortRun);

  // A configuration that does not load leaves the supervisor without a commit deadline (and
  // without update checks, logged below); it still supervises.
  const auto cfg = tavrel::config::Load();
  if (cfg) {
    sup->CommitDeadlineNanos = cfg->CommitDeadline.Nanos;
    sup->CommitDeadlineText = cfg->CommitDeadline.Text;
  }

  auto* supervisor = sup.get();
  if (auto deps = updateDeps(log, ctx, cfg)) {
    deps->Events = events;
    // The report sender: woken by each change of the event log and after each check.
    tavrel::ReporterOptions ropts;
    ropts.Events = events;
    ropts.DeviceID = deps->DeviceID;
    ropts.Client = deps->Client;
    ropts.Running = [root = sup->Root] { return tavrel::RunningVersion(root); };
    // A shorter first wait after a failed report, for tests of the retry.
    ropts.BackoffMin = shorterPeriodFromEnv("TAVREL_REPORT_BACKOFF_MS", tavrel::kReportBackoffMin);
    ropts.Log = log;
    auto reporter = std::make_shared<tavrel::Reporter>(std::move(ropts));
    // Weakly: the reporter holds the recorder.
    events->OnChange([w = std::weak_ptr<tavrel::Reporter>(reporter)] {
      if (auto r = w.lock()) r->Wake();
    });
    // A shorter first wait after a failed check, for tests of the retry.
    deps->RetryBase = shorterPeriodFromEnv("TAVREL_CHECK_RETRY_BASE_MS", tavrel::kCheckRetryBase);
    deps->Observe = [status, reporter](const tavrel::CheckerEvent& ev) {
      status->Change([&ev](tavrel::StatusSnapshot& s) {
        if (ev.NextCheck != 0) s.NextCheck = ev.NextCheck;
        if (ev.Check) s.LastCheck = ev.Check;
        if (ev.Installed) s.LastUpdate = ev.Installed;
      });
      if (ev.Check) reporter->Wake();
    };
    status->Change([api_base = deps->APIBase](tavrel::StatusSnapshot& s) {
      s.CheckerEnabled = true;
      s.APIBase = api_base;
    });
    // The update side stops the process itself (SIGTERM) once a new build is in place.
    tavrel::UpdateTarget target{sup->Root, log, nullptr};
    check_now->enabled.store(true);
    std::thread([ctx, target, check_now, d = std::move(*deps)] {
      tavrel::RunUpdateChecker(ctx, target, &check_now->wake, d);
    }).detach();
    std::thread([ctx, reporter] { reporter->Run(ctx); }).detach();
  }

  status->Change([](tavrel::StatusSnapshot& s) { s.WatchdogUsec = tavrel::WatchdogUsecFromEnv(); });
  std::thread([ctx, supervisor, status] {
    tavrel::Watchdog wd;
    supervisor->BindWatchdog(wd);
    // The status shows when the service manager last heard a keep-alive.
    wd.Notify = [status](std::string_view state) {
      tavrel::NotifyResult r = tavrel::SdNotify(state, tavrel::kNotifyPatience);
      if (r.sent && state == "WATCHDOG=1")
        status->Change([now = tavrel::WallNanos()](tavrel::StatusSnapshot& s) { s.LastKeepAlive = now; });
      return r;
    };
    // A shorter keep-alive period, so that tests of the keep-alives need not wait 30 s per tick.
    wd.Interval = shorterPeriodFromEnv("TAVREL_KEEPALIVE_MS", tavrel::Watchdog::kDefaultInterval);
    (void)wd.Run(ctx);
  }).detach();

  (void)sup->Run(ctx);
  // Detached threads still use the record and the logger: leave without running destructors.
  _exit(0);
}
