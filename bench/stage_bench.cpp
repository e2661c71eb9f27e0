// Measures the update pipeline's own work, for bench/stage_run.
//
//   stage_bench stage URL SHA256 SIZE SLOT_DIR
//       One StageArtifact of URL into SLOT_DIR.
//       Prints: wall=S user=S sys=S maxrss_kb=N start_rss_kb=N
//   stage_bench form URL SHA256 SIZE SLOT_DIR FORM_URL FORM_SHA256 FORM_SIZE [BASE]
//       One DownloadRelease of a build offered as its zstd form (no BASE) or as a delta from the
//       build at BASE (which plays the active slot's). Prints what stage prints, plus the form
//       that was used ("form=zstd") and base_kb=N, the size of the mapped base.
//   stage_bench check API_BASE UPDATE_STATE_PATH CALLS
//       CALLS CheckAndApply calls with a verifier that accepts every manifest; each must end in a
//       skip. Prints: calls=N wall=S user=S sys=S last="LOG LINE"
//   stage_bench run SHELL_COMMAND
//       The command under /bin/sh, waited for. Prints: wall=S user=S sys=S maxrss_kb=N, where the
//       times cover the shell and every process it waited for, and maxrss_kb is the largest of them.
//
// Times are seconds; user and sys are CPU time. Everything else goes to standard error, and a
// failure exits non-zero.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/update/checker.h"
#include "internal/update/manifest.h"
#include "internal/base/file.h"
#include "internal/update/stage.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmRSS of this process in kB.
long rssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

class AcceptAll : public tavrel::Verifier {
 public:
  tavrel::Error Verify(std::string_view) override { return {}; }
};

int stage(const std::string& url, const std::string& sha, int64_t size, const std::string& slot_dir) {
  const long start_rss = rssKb();
  tavrel::Context ctx;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  tavrel::Error e = tavrel::StageArtifact(ctx, nullptr, url, sha, size, slot_dir);
  const double wall = since(t0);
  ::getrusage(RUSAGE_SELF, &after);
  if (e) {
    std::fprintf(stderr, "stage_bench: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("wall=%.3f user=%.3f sys=%.3f maxrss_kb=%ld start_rss_kb=%ld\n", wall,
              seconds(after.ru_utime) - seconds(before.ru_utime), seconds(after.ru_stime) - seconds(before.ru_stime),
              after.ru_maxrss, start_rss);
  return 0;
}

int form(const std::string& url, const std::string& sha, int64_t size, const std::string& slot_dir,
         const std::string& form_url, const std::string& form_sha, int64_t form_size, const std::string& base) {
  std::mutex mu;
  std::string lines;
  auto log = std::make_shared<tavrel::Logger>([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.append(line);
  });
  tavrel::Artifact artifact{url, sha, size, std::nullopt, {}};
  const tavrel::ArtifactForm f{form_url, form_sha, form_size};
  tavrel::StageOptions opts;
  opts.Log = log.get();
  long base_kb = 0;
  if (base.empty()) {
    artifact.Zstd = f;
  } else {
    auto digest = tavrel::InstalledDigest(tavrel::DirName(base));
    if (!digest) {
      std::fprintf(stderr, "stage_bench: %s\n", digest.error().message().c_str());
      return 1;
    }
    artifact.Deltas[*digest] = f;
    opts.BaseBuild = base;
    base_kb = static_cast<long>(std::ifstream(base, std::ios::ate | std::ios::binary).tellg() / 1024);
  }
  const long start_rss = rssKb();
  tavrel::Context ctx;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  auto staged = tavrel::DownloadRelease(ctx, nullptr, artifact, "bench", slot_dir, opts);
  tavrel::Error e = staged ? staged->Install(std::nullopt) : staged.error();
  const double wall = since(t0);
  ::getrusage(RUSAGE_SELF, &after);
  if (e || !lines.empty()) {
    std::fprintf(stderr, "stage_bench: %s%s\n", e ? e.message().c_str() : "", lines.c_str());
    return 1;
  }
  std::printf("wall=%.3f user=%.3f sys=%.3f maxrss_kb=%ld start_rss_kb=%ld base_kb=%ld form=%s\n", wall,
              seconds(after.ru_utime) - seconds(before.ru_utime), seconds(after.ru_stime) - seconds(before.ru_stime),
              after.ru_maxrss, start_rss, base_kb, base.empty() ? "zstd" : "delta");
  return 0;
}

int check(const std::string& api_base, const std::string& state_path, int calls) {
  std::mutex mu;
  std::string last;
  tavrel::UpdateTarget target;
  target.Root = "/nonexistent";  // a skip touches no slot
  target.Log = std::make_shared<tavrel::Logger>([&](std::string_view line) {
    std::lock_guard lock(mu);
    last.assign(line.substr(20, line.size() - 21));
  });
  tavrel::UpdateDeps deps;
  deps.APIBase = api_base;
  deps.Channel = "stable";
  deps.DeviceID = "bench-device";
  deps.Platform = tavrel::kPlatform;
  deps.UpdateStatePath = state_path;
  deps.Verifier = std::make_shared<AcceptAll>();
  tavrel::Context ctx;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    tavrel::Error e = tavrel::CheckAndApply(ctx, target, deps).Err;
    if (e || !last.starts_with("update: no-op action=skip ")) {
      std::fprintf(stderr, "stage_bench: call %d: error \"%s\", last line \"%s\"\n", i, e.message().c_str(), last.c_str());
      return 1;
    }
  }
  const double wall = since(t0);
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("calls=%d wall=%.3f user=%.3f sys=%.3f last=\"%s\"\n", calls, wall,
              seconds(after.ru_utime) - seconds(before.ru_utime), seconds(after.ru_stime) - seconds(before.ru_stime),
              last.c_str());
  return 0;
}

int run(const std::string& command) {
  std::fflush(stdout);
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    std::perror("stage_bench: fork");
    return 1;
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) {
    std::perror("stage_bench: wait4");
    return 1;
  }
  const double wall = since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "stage_bench: command failed (wait status %d): %s\n", status, command.c_str());
    return 1;
  }
  std::printf("wall=%.3f user=%.3f sys=%.3f maxrss_kb=%ld\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime),
              ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stage" && argc == 6) return stage(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
  if (mode == "form" && (argc == 9 || argc == 10))
    return form(argv[2], argv[3], std::atoll(argv[4]), argv[5], argv[6], argv[7], std::atoll(argv[8]),
                argc == 10 ? argv[9] : "");
  if (mode == "check" && argc == 5) return check(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "run" && argc == 3) return run(argv[2]);
  std::fprintf(stderr,
               "usage: stage_bench stage URL SHA256 SIZE SLOT_DIR\n"
               "       stage_bench form URL SHA256 SIZE SLOT_DIR FORM_URL FORM_SHA256 FORM_SIZE [BASE]\n"
               "       stage_bench check API_BASE UPDATE_STATE_PATH CALLS\n"
               "       stage_bench run SHELL_COMMAND\n");
  return 2;
}
