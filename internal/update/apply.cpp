#include "internal/update/apply.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/crypto/digest.h"
#include "internal/net/url.h"
#include "internal/supervise/slots.h"
#include "internal/update/updatestate.h"

namespace tavrel {

int64_t NextUpdateInterval(std::mt19937_64* gen) {
  std::optional<std::mt19937_64> own;
  if (gen == nullptr) gen = &own.emplace(static_cast<uint64_t>(WallNanos()));
  std::uniform_int_distribution<int64_t> jitter(0, kUpdateIntervalJitter - 1);
  return kUpdateIntervalBase + jitter(*gen);
}

WakeSource::WakeSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeSource::~WakeSource() {
  if (fd_ >= 0) ::close(fd_);
}
void WakeSource::Post() {
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}
void WakeSource::drain() {
  uint64_t count;
  ssize_t n = ::read(fd_, &count, sizeof count);
  (void)n;
}

namespace {

// A one-shot timer on the monotonic clock.
class OneShot {
 public:
  OneShot() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~OneShot() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Re-arming also discards an expiry that was not consumed.
  void arm(int64_t nanos) {
    struct itimerspec spec {};
    spec.it_value.tv_sec = nanos / kSecond;
    spec.it_value.tv_nsec = nanos % kSecond;
    ::timerfd_settime(fd_, 0, &spec, nullptr);
  }
  void stop() { arm(0); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void Supervisor::RunUpdateChecker(const Context& ctx, WakeSource* wake, UpdateDeps deps) {
  std::mt19937_64 gen(static_cast<uint64_t>(WallNanos()));
  OneShot timer;
  timer.arm(NextUpdateInterval(&gen));
  for (;;) {
    struct pollfd fds[3] = {{ctx.Fd(), POLLIN, 0}, {timer.fd(), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (ctx.Done()) {
      timer.stop();
      return;
    }
    if (fds[1].revents == 0 && fds[2].revents == 0) continue;
    if (fds[2].revents != 0) wake->drain();
    if (Error e = checkAndApply(ctx, deps)) logf("update: check failed: %s", e.message().c_str());
    // The next timed check comes one fresh interval after this one, whatever started it.
    timer.arm(NextUpdateInterval(&gen));
  }
}

Error Supervisor::checkAndApply(const Context& ctx, const UpdateDeps& deps) {
  if (!deps.Verifier) return Error::New("manifest verify: no verifier");
  auto fetched = FetchManifest(ctx, deps.Client.get(), deps.APIBase, *deps.Verifier);
  if (!fetched) return fetched.error();
  auto prev = LoadUpdateState(deps.UpdateStatePath);
  if (!prev) return Error::Wrap(prev.error(), "load update-state");
  const int64_t now = WallNanos();
  auto [next, d] = Evaluate(fetched->Manifest, *prev, now, deps.Channel, deps.DeviceID, deps.Platform);
  const std::string action(ActionName(d.Action));
  if (!d.Alarm.empty()) logf("TAVREL_ALARM %s reason=%s", d.Alarm.c_str(), d.Reason.c_str());
  if (Error e = SaveUpdateState(deps.UpdateStatePath, next)) return Error::Wrap(e, "save update-state");
  if (d.Action == Action::Update) return ApplyUpdate(ctx, deps.Client.get(), d.Artifact, d.Version);
  logf("update: no-op action=%s reason=%s", action.c_str(), d.Reason.c_str());
  return {};
}

namespace {

// Case-insensitive comparison of hex digests; the expected text is used as given.
bool sameDigest(std::string_view got, std::string_view want) {
  return std::equal(got.begin(), got.end(), want.begin(), want.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}


// The staged file until it is renamed into place: closed and removed on every other way out.
struct StagedTmp {
  std::string path;
  int fd = -1;
  ~StagedTmp() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir) {
  const std::string final_path = JoinPath(slot_dir, "tavrel-agent");
  if (auto parsed = ParseUrl(url); !parsed) return Error::Wrap(parsed.error(), "build download request");

  std::optional<HttpClient> own;
  if (client == nullptr) client = &own.emplace(HttpClientOptions{.timeout_nanos = 300 * kSecond});
  auto resp = client->Get(ctx, url);
  if (!resp) return Error::Wrap(resp.error(), "download artifact");
  if ((*resp)->status() != 200) return Errorf("download artifact: status {}", (*resp)->status());

  StagedTmp tmp;
  const std::string tmp_path = JoinPath(slot_dir, "tavrel-agent.tmp");
  tmp.fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (tmp.fd < 0) return Error::Wrap(Error::Errno(errno, "open " + tmp_path), "create staged tmp");
  tmp.path = tmp_path;

  // One pass: each chunk is written and hashed. At most size + 1 bytes are read, enough to tell a
  // body that is too long without letting it fill the disk.
  Sha256 digest;
  const int64_t limit = size < 0 ? 0 : (size == INT64_MAX ? size : size + 1);
  int64_t received = 0;
  std::string buf(256 * 1024, '\0');
  while (received < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - received));
    auto n = (*resp)->read(buf.data(), want);
    if (!n) return Error::Wrap(n.error(), "stream artifact");
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (Error e = WriteAll(tmp.fd, chunk, tmp_path)) return Error::Wrap(e, "stream artifact");
    digest.update(chunk);
    received += static_cast<int64_t>(*n);
  }
  if (received != size) return Errorf("staged size {} != manifest size {}", received, size);
  const std::string got = digest.hexDigest();
  if (!sameDigest(got, sha256)) return Errorf("staged sha256 mismatch: got {} want {}", got, sha256);

  if (::fsync(tmp.fd) != 0) return Error::Wrap(Error::Errno(errno, "fsync " + tmp_path), "fsync staged");
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return Error::Wrap(Error::Errno(errno, "close " + tmp_path), "close staged");
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0)
    return Error::Wrap(Error::Errno(errno, "rename " + tmp_path + " " + final_path), "rename staged");
  tmp.path.clear();
  // Without this a power cut can bring the slot's previous executable back under the new state.
  if (Error e = SyncDir(DirName(final_path))) return Error::Wrap(e, "sync slot dir");
  if (::chmod(final_path.c_str(), 0755) != 0)
    return Error::Wrap(Error::Errno(errno, "chmod " + final_path), "chmod staged");
  return {};
}

Error Supervisor::ApplyUpdate(const Context& ctx, const HttpClient* client, const Artifact& artifact,
                              const std::string& version) {
  auto lock = SlotStateLock::Acquire(Root);
  if (!lock) return Error::Wrap(lock.error(), "load state");
  auto st = LoadState(statePath());
  if (!st) return Error::Wrap(st.error(), "load state");
  const std::string target = st->OtherSlot();
  if (Error e = StageArtifact(ctx, client, artifact.URL, artifact.SHA256, artifact.Size,
                              JoinPath(Root, "slots", target)))
    return Wrapf(e, "stage {} into slot {}", version, target);
  st->ActiveSlot = target;
  st->StagedVersion = version;
  st->BootCount = 0;
  if (Error e = SaveState(statePath(), *st)) return Error::Wrap(e, "save state");
  if (Error e = swapCurrent(target)) return Error::Wrap(e, "swap current");
  logf("TAVREL_UPDATE staged version=%s slot=%s", version.c_str(), target.c_str());
  if (Error e = signalSelf()) return Error::Wrap(e, "signal self");
  return {};
}

Error Supervisor::signalSelf() {
  if (SignalSelf) return SignalSelf();
  if (::kill(::getpid(), SIGTERM) != 0) return Error::Errno(errno, "kill");
  return {};
}

}  // namespace tavrel
