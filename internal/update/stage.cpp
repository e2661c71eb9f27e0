#include "internal/update/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/crypto/digest.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace tavrel {

const Error kArtifactRejected = Error::Sentinel("artifact rejected");

namespace {

constexpr const char* kTmpName = "tavrel-agent.tmp";
constexpr const char* kFinalName = "tavrel-agent";
constexpr const char* kVersionTmpName = "version.tmp";
constexpr const char* kVersionName = "version";

// A file being written: closed and removed on every way out before it is handed on.
struct TmpFile {
  const FileOps* ops;
  std::string path;
  int fd = -1;
  ~TmpFile() {
    if (fd >= 0) ops->close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Removes a leftover name (a file, or a link planted there), then creates the file exclusively,
  // so that nothing outside the slot directory is ever opened for writing.
  Error create(mode_t mode) {
    ::unlink(path.c_str());
    fd = ops->open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      Error e = Error::Errno(errno, "open " + path);
      path.clear();  // not ours
      return e;
    }
    return {};
  }
  // fsync and close; the name stays for the caller.
  Error syncClose(const char* sync_prefix, const char* close_prefix) {
    if (ops->fsync(fd) != 0) return Error::Wrap(Error::Errno(errno, "fsync " + path), sync_prefix);
    const int f = fd;
    fd = -1;
    if (ops->close(f) != 0) return Error::Wrap(Error::Errno(errno, "close " + path), close_prefix);
    return {};
  }
};

}  // namespace

StagedBuild::StagedBuild(std::string slot_dir, const FileOps& ops) : dir_(std::move(slot_dir)), ops_(&ops) {}

StagedBuild::StagedBuild(StagedBuild&& o) noexcept : dir_(std::move(o.dir_)), ops_(o.ops_), pending_(o.pending_) {
  o.pending_ = false;
}

StagedBuild::~StagedBuild() {
  if (pending_) ::unlink(JoinPath(dir_, kTmpName).c_str());
}

Error StagedBuild::Install(const std::optional<std::string>& version) {
  const std::string tmp_path = JoinPath(dir_, kTmpName);
  const std::string final_path = JoinPath(dir_, kFinalName);
  const std::string version_path = JoinPath(dir_, kVersionName);
  TmpFile vtmp{ops_, JoinPath(dir_, kVersionTmpName)};
  if (version) {
    if (Error e = vtmp.create(0644)) return Error::Wrap(e, "create version tmp");
    if (Error e = WriteAll(vtmp.fd, *version + "\n", vtmp.path, *ops_)) return Error::Wrap(e, "write version tmp");
    if (Error e = vtmp.syncClose("fsync version tmp", "close version tmp")) return e;
  }
  // The old version file goes, durably, before the executable is replaced, and the new one comes
  // only after it: a cut anywhere leaves the slot without a version, never with another build's.
  if (::unlink(version_path.c_str()) != 0 && errno != ENOENT)
    return Error::Wrap(Error::Errno(errno, "unlink " + version_path), "remove version");
  if (Error e = SyncDir(dir_, *ops_)) return Error::Wrap(e, "sync slot dir");
  if (ops_->rename(tmp_path.c_str(), final_path.c_str()) != 0)
    return Error::Wrap(Error::Errno(errno, "rename " + tmp_path + " " + final_path), "rename staged");
  pending_ = false;
  if (version) {
    if (ops_->rename(vtmp.path.c_str(), version_path.c_str()) != 0)
      return Error::Wrap(Error::Errno(errno, "rename " + vtmp.path + " " + version_path), "rename version");
    vtmp.path.clear();
  }
  // Without this a power cut can bring the slot's previous executable back under the new state.
  if (Error e = SyncDir(dir_, *ops_)) return Error::Wrap(e, "sync slot dir");
  return {};
}

Result<std::string> InstalledDigest(const std::string& slot_dir) {
  const std::string path = JoinPath(slot_dir, kFinalName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(errno, "open " + path));
  Sha256 digest;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::Errno(errno, "read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return digest.hexDigest();
}

Result<StagedBuild> DownloadArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                                     const std::string& sha256, int64_t size, const std::string& slot_dir,
                                     const FileOps& ops) {
  if (auto parsed = ParseUrl(url); !parsed) return Fail(Error::Wrap(parsed.error(), "build download request"));

  std::optional<HttpClient> own;
  if (client == nullptr) client = &own.emplace(HttpClientOptions{.timeout_nanos = 300 * kSecond});
  auto resp = client->Get(ctx, url);
  if (!resp) return Fail(Error::Wrap(resp.error(), "download artifact"));
  if ((*resp)->status() != 200) return Fail(Errorf("download artifact: status {}", (*resp)->status()));

  TmpFile tmp{&ops, JoinPath(slot_dir, kTmpName)};
  if (Error e = tmp.create(0755)) return Fail(Error::Wrap(e, "create staged tmp"));

  // One pass: each chunk is written and hashed. At most size + 1 bytes are read, enough to tell a
  // body that is too long without letting it fill the disk.
  Sha256 digest;
  const int64_t limit = size < 0 ? 0 : (size == INT64_MAX ? size : size + 1);
  int64_t received = 0;
  std::string buf(256 * 1024, '\0');
  while (received < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - received));
    auto n = (*resp)->read(buf.data(), want);
    if (!n) return Fail(Error::Wrap(n.error(), "stream artifact"));
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (Error e = WriteAll(tmp.fd, chunk, tmp.path, ops)) return Fail(Error::Wrap(e, "stream artifact"));
    digest.update(chunk);
    received += static_cast<int64_t>(*n);
  }
  // A short body is a transfer that ended early; a long one is a different build. Reading stopped
  // one byte past the size, so a long body's count says nothing of its length.
  if (received > size)
    return Fail(Error::WithCause(
        fmt::format("staged size over manifest size {}: more bytes arrived than announced", size), kArtifactRejected));
  if (received != size) return Fail(Errorf("staged size {} != manifest size {}", received, size));
  const std::string got = digest.hexDigest();
  if (AsciiLower(got) != AsciiLower(sha256))
    return Fail(Error::WithCause(fmt::format("staged sha256 mismatch: got {} want {}", got, sha256), kArtifactRejected));

  // The mode is set before the fsync so that it is as durable as the bytes.
  if (ops.fchmod(tmp.fd, 0755) != 0) return Fail(Error::Wrap(Error::Errno(errno, "chmod " + tmp.path), "chmod staged"));
  if (Error e = tmp.syncClose("fsync staged", "close staged")) return Fail(e);
  tmp.path.clear();  // handed to the StagedBuild
  return StagedBuild(slot_dir, ops);
}

Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir,
                    const std::optional<std::string>& version, const FileOps& ops) {
  auto staged = DownloadArtifact(ctx, client, url, sha256, size, slot_dir, ops);
  if (!staged) return staged.error();
  return staged->Install(version);
}

}  // namespace tavrel
