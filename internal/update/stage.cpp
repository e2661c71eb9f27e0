#include "internal/update/stage.h"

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
#include "internal/supervise/layout.h"
#include "internal/update/decision.h"

namespace tavrel {

const Error kArtifactRejected = Error::Sentinel("artifact rejected");
const Error kDownloadFailed = Error::Sentinel("download failed");

// Every version a decision takes fits the slot's version file.
static_assert(kSlotVersionMaxBytes >= kMaxVersionBytes);

StagedBuild::StagedBuild(std::string slot_dir, const FileOps& ops) : dir_(std::move(slot_dir)), ops_(&ops) {}

StagedBuild::StagedBuild(StagedBuild&& o) noexcept : dir_(std::move(o.dir_)), ops_(o.ops_), pending_(o.pending_) {
  o.pending_ = false;
}

StagedBuild::~StagedBuild() {
  if (pending_) ::unlink(SlotAgentTempPath(dir_).c_str());
}

Error StagedBuild::Install(const std::optional<std::string>& version) {
  bool placed = false;
  auto installed = InstallSlotBuild(dir_, version, ExistingBuild::Replace, *ops_, &placed);
  if (placed) pending_ = false;
  return installed ? Error() : installed.error();
}

Result<std::string> InstalledDigest(const std::string& slot_dir) {
  Sha256 digest;
  Error e = ReadLayoutFile(SlotAgentPath(slot_dir), 0, [&](std::string_view chunk) { digest.update(chunk); });
  if (e) return Fail(e);
  return digest.hexDigest();
}

Result<StagedBuild> DownloadArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                                     const std::string& sha256, int64_t size, const std::string& slot_dir,
                                     const FileOps& ops) {
  auto download_failed = [](Error e) { return Fail(Error::Mark(std::move(e), kDownloadFailed)); };
  if (auto parsed = ParseUrl(url); !parsed) return download_failed(Error::Wrap(parsed.error(), "build download request"));

  auto resp = BoundedClient(client, 300 * kSecond).Get(ctx, url);
  if (!resp) return download_failed(Error::Wrap(resp.error(), "download artifact"));
  if ((*resp)->status() != 200) return download_failed(Errorf("download artifact: status {}", (*resp)->status()));

  LayoutTempFile tmp(SlotAgentTempPath(slot_dir), ops);
  if (Error e = tmp.Create(0755)) return Fail(Error::Wrap(e, "create staged tmp"));

  // One pass: each chunk is written and hashed. At most size + 1 bytes are read, enough to tell a
  // body that is too long without letting it fill the disk.
  Sha256 digest;
  const int64_t limit = size < 0 ? 0 : (size == INT64_MAX ? size : size + 1);
  int64_t received = 0;
  std::string buf(256 * 1024, '\0');
  while (received < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - received));
    auto n = (*resp)->read(buf.data(), want);
    if (!n) return download_failed(Error::Wrap(n.error(), "stream artifact"));
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (Error e = WriteAll(tmp.fd(), chunk, tmp.path(), ops)) return Fail(Error::Wrap(e, "stream artifact"));
    digest.update(chunk);
    received += static_cast<int64_t>(*n);
  }
  // A short body is a transfer that ended early; a long one is a different build. Reading stopped
  // one byte past the size, so a long body's count says nothing of its length.
  if (received > size)
    return Fail(Error::WithCause(
        fmt::format("staged size over manifest size {}: more bytes arrived than announced", size), kArtifactRejected));
  if (received != size) return download_failed(Errorf("staged size {} != manifest size {}", received, size));
  const std::string got = digest.hexDigest();
  if (AsciiLower(got) != AsciiLower(sha256))
    return Fail(Error::WithCause(fmt::format("staged sha256 mismatch: got {} want {}", got, sha256), kArtifactRejected));

  // The mode is set before the fsync so that it is as durable as the bytes.
  if (ops.fchmod(tmp.fd(), 0755) != 0)
    return Fail(Error::Wrap(Error::Errno(errno, "chmod " + tmp.path()), "chmod staged"));
  if (Error e = tmp.Sync()) return Fail(Error::Wrap(e, "fsync staged"));
  if (Error e = tmp.Close()) return Fail(Error::Wrap(e, "close staged"));
  tmp.Release();  // handed to the StagedBuild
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
