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

namespace {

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
  if (AsciiLower(got) != AsciiLower(sha256)) return Errorf("staged sha256 mismatch: got {} want {}", got, sha256);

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

}  // namespace tavrel
