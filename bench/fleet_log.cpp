// Writes a synthetic web-server access log in the "combined" format to standard output, for
// bench/fleet: device reports (installed, committed, reverted, failed, refused) of three versions
// from a fleet of DEVICES devices, mixed with the manifest and artifact fetches that a real log
// holds beside them, and now and then a line that no web server wrote.
//
// Usage: fleet_log LINES DEVICES [SEED]
//   DEVICES 0: every report comes from a new device (the worst case for distinct counting).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// xorshift64*: fixed output for a seed, so every run measures the same log.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fleet_log LINES DEVICES [SEED]\n");
    return 2;
  }
  const uint64_t lines = std::strtoull(argv[1], nullptr, 10);
  const uint64_t devices = std::strtoull(argv[2], nullptr, 10);
  Rng rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) | 1 : 0x9E3779B97F4A7C15ULL};
  static const char* const kVersions[] = {"2.0.3", "2.1.0", "2.2.0-rc1"};
  static const char* const kReasons[] = {"exit_status", "killed_by_signal", "counted_at_start", "commit_deadline"};
  std::string buf;
  buf.reserve(1 << 20);
  for (uint64_t i = 0; i < lines; ++i) {
    const unsigned sec = static_cast<unsigned>(i * 86400 / (lines ? lines : 1));
    char when[40];
    std::snprintf(when, sizeof when, "30/Dec/2026:%02u:%02u:%02u +0000", sec / 3600, sec / 60 % 60, sec % 60);
    char ip[40];
    std::snprintf(ip, sizeof ip, "10.%u.%u.%u", static_cast<unsigned>(rng.below(256)),
                  static_cast<unsigned>(rng.below(256)), static_cast<unsigned>(rng.below(256)));
    char line[768];
    const uint64_t kind = rng.below(1000);
    if (kind < 2) {
      std::snprintf(line, sizeof line, "%s - - [%s] garbage that no web server wrote\n", ip, when);
    } else if (kind < 250) {
      std::snprintf(line, sizeof line,
                    "%s - - [%s] \"GET /v1/update/manifest.json HTTP/1.1\" 200 1843 \"-\" \"tavrel-http/1\"\n", ip,
                    when);
    } else if (kind < 300) {
      std::snprintf(line, sizeof line,
                    "%s - - [%s] \"GET /v1/update/artifacts/2.1.0/linux-amd64/tavrel-agent HTTP/1.1\" 200 4194304 "
                    "\"-\" \"tavrel-http/1\"\n",
                    ip, when);
    } else {
      const uint64_t dev = devices ? rng.below(devices) * 0x9E3779B97F4A7C15ULL : rng.next();
      const char* version = kVersions[rng.below(3)];
      const uint64_t e = rng.below(100);
      const char* event = e < 45 ? "installed" : e < 85 ? "committed" : e < 95 ? "reverted" : e < 98 ? "failed" : "refused";
      const char* reason = e >= 85 && e < 95 ? kReasons[rng.below(4)] : e >= 95 && e < 98 ? "download" : e >= 98 ? "stale_manifest" : "";
      std::snprintf(line, sizeof line,
                    "%s - - [%s] \"GET /report?device=%016" PRIx64 "&event=%s&version=%s&seq=41&running=2.0.3&"
                    "reason=%s&t=1798617600 HTTP/1.1\" 204 0 \"-\" \"tavrel-http/1\"\n",
                    ip, when, dev, event, version, reason);
    }
    buf += line;
    if (buf.size() > (1 << 20) - 1024) {
      std::fwrite(buf.data(), 1, buf.size(), stdout);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
