/*
 * Compresses a build into a zstd form and deltas from earlier builds, and checks that the files a
 * manifest names really yield the builds it promises. MakeForms places nothing in the tree: it
 * hands back bytes, URLs, digests and notes together. CheckTreeFiles takes the artifacts one by
 * one, hashing the plain file first, then each compressed form, then what that form decompresses
 * to. One DeltaBases index serves the whole check, so the tree is searched for base builds at most
 * once. The first failure ends either job, and its error is wrapped on the way up with the entry
 * or file it belongs to.
 */
#include "internal/publish/forms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/crypto/digest.h"
#include "internal/json/json.h"
#include "internal/publish/release.h"
#include "internal/publish/tree.h"
#include "internal/update/zstdform.h"

namespace tavrel::publish {

namespace {

std::string formSha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

std::string jsonQuoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// A whole of 0 gives "0.00%" rather than a division by zero; 250 of 1000 gives "25.00%".
std::string percentOf(size_t part, size_t whole) {
  return fmt::format("{:.2f}%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Closes its descriptor once: reset() leaves -1 behind, so the destructor does nothing after an
// early reset(). Copying is deleted because a second owner would close the same number again, by
// which time it could belong to another open file.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct FileDigest {
  int64_t size = 0;
  std::string sha256;
};

// Size and SHA-256 of what `fd` yields to its end.
Result<FileDigest> digestOf(int fd, const std::string& what) {
  Sha256 h;
  FileDigest d;
  std::string buf(1 << 16, '\0');
  for (;;) {
    // A short read is normal, above all on a pipe, so only 0 ends the loop. A pipe gives 0 only
    // when its writing end is closed, which is why checkDecompresses must close that end before
    // this can return.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read " + what));
    }
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    d.size += n;
  }
  d.sha256 = h.hexDigest();
  return d;
}

Result<FileDigest> digestOfFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Errno(errno, "open " + path));
  return digestOf(fd.get(), path);
}

Error checkDigest(const std::string& path, const FileDigest& got, int64_t size, std::string_view sha256) {
  if (got.size != size) return Errorf("{}: {} bytes, want {}", path, got.size, size);
  // The wanted digest is lower-cased before it is compared, so capitals in a manifest's hex do not
  // count as a mismatch; the message shows it as the manifest wrote it.
  if (got.sha256 != AsciiLower(sha256)) return Errorf("{}: sha256 {}, want {}", path, got.sha256, sha256);
  return {};
}

// Decompresses the form at `path` with `base` and compares the result with the artifact; the output
// is hashed as it streams through a pipe, never kept.
Error checkDecompresses(const std::string& path, std::string_view base, const Artifact& a) {
  OwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::Errno(errno, "open " + path);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::Errno(errno, "pipe");
  OwnedFd r(p[0]), w(p[1]);
  Error decoded;
  // Decoding needs its own thread because a pipe holds only a limited amount: if one thread both
  // wrote and read, output larger than the pipe would block the write for good.
  std::thread decoder([&] {
    decoded = ZstdDecompressFile(Context(), in.get(), BytesOf(base), w.get(), a.Size, FileOps::Real(), "pipe");
    w.reset();  // the reader's end of input
  });
  auto out = digestOf(r.get(), "pipe");
  if (!out) {
    // Drained, so that the decoder never blocks on a full pipe (nor writes to a closed one).
    char sink[4096];
    // Starting n at 1 forces a first read; after that the loop runs until end of input or an error
    // other than EINTR.
    for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = ::read(r.get(), sink, sizeof sink);
  }
  // The decoder thread writes `decoded`, so it may be read only after this join. The join must
  // also happen on every path, since destroying a running std::thread ends the program.
  decoder.join();
  // The decoder's error is reported first: a decode that stops early also leaves short output, and
  // the size and digest mismatch would hide the real cause.
  if (decoded) return Wrapf(decoded, "{}", path);
  if (!out) return out.error();
  if (out->size != a.Size || out->sha256 != AsciiLower(a.SHA256))
    return Errorf("{}: decompressed to {} bytes with sha256 {}, want {} bytes with sha256 {}", path, out->size,
                  out->sha256, a.Size, a.SHA256);
  return {};
}

// The builds a delta may start from, by SHA-256: the tree's and the given files, read on demand.
class DeltaBases {
 public:
  DeltaBases(std::string tree, std::vector<std::string> extra) : tree_(std::move(tree)), extra_(std::move(extra)) {}

  // The path of the build with this digest; empty when none. Errors: reading a given file.
  Result<std::string> find(const std::string& sha256) {
    // The index is built on the first lookup, so a manifest without deltas never has its base
    // builds hashed.
    if (Error e = index()) return Fail(e);
    auto it = by_digest_.find(AsciiLower(sha256));
    return it == by_digest_.end() ? std::string() : it->second;
  }

 private:
  // Maps the digest of each candidate build to its path, the given files ahead of the tree's.
  // emplace keeps the first path for a digest, so a build found in both places is read from the
  // given file.
  Error index() {
    if (indexed_) return {};
    // Set before the work, so a failed run is not repeated and a later call would see a partly
    // filled map. That holds up because CheckTreeFiles stops at the first error and does not look
    // anything up afterwards.
    indexed_ = true;
    std::vector<std::string> paths = extra_;
    const std::string root = JoinPath(tree_, "v1/update/artifacts");
    for (const std::string& version : listDir(root))
      for (const std::string& platform : listDir(JoinPath(root, version))) {
        const std::string build = JoinPath(root, version, platform) + "/tavrel-agent";
        struct stat st{};
        if (::stat(build.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(build);
      }
    for (const std::string& path : paths) {
      auto d = digestOfFile(path);
      if (!d) return Wrapf(d.error(), "base build");
      by_digest_.emplace(d->sha256, path);
    }
    return {};
  }

  // A directory that cannot be opened counts as empty. A tree without an artifacts directory, or a
  // stray plain file beside the version directories, therefore adds no builds and causes no error.
  static std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
  }

  std::string tree_;
  std::vector<std::string> extra_;
  bool indexed_ = false;
  std::map<std::string, std::string> by_digest_;
};

// The file in the tree for a URL of the manifest, with its size and digest checked.
Result<std::string> checkedFile(const std::string& tree, const std::string& url, int64_t size, std::string_view sha) {
  auto path = TreeFileOf(tree, url);
  if (!path) return Fail(Wrapf(path.error(), "url {}", url));
  auto got = digestOfFile(*path);
  if (!got) return Fail(got.error());
  if (Error e = checkDigest(*path, *got, size, sha)) return Fail(e);
  return path;
}

Error checkArtifact(const std::string& tree, const Artifact& a, DeltaBases& bases) {
  if (auto plain = checkedFile(tree, a.URL, a.Size, a.SHA256); !plain) return plain.error();
  if (a.Zstd) {
    auto z = checkedFile(tree, a.Zstd->URL, a.Zstd->Size, a.Zstd->SHA256);
    if (!z) return Wrapf(z.error(), "zstd");
    // The form's own digest shows only that the file is the one the manifest names; decoding it
    // shows that it produces this artifact.
    if (Error e = checkDecompresses(*z, "", a)) return Wrapf(e, "zstd");
  }
  for (const auto& [base_sha, form] : a.Deltas) {
    const std::string at = fmt::format("deltas[{}]", jsonQuoted(base_sha));
    auto d = checkedFile(tree, form.URL, form.Size, form.SHA256);
    if (!d) return Wrapf(d.error(), "{}", at);
    auto base_path = bases.find(base_sha);
    if (!base_path) return Wrapf(base_path.error(), "{}", at);
    if (base_path->empty())
      return Errorf("{}: no build with that SHA-256 in {} or among the --base files: give the base build with "
                    "--base FILE",
                    at, tree);
    // The index keeps paths, not contents, so the base is read again here, whole and up to
    // kAgentBuildMaxBytes.
    auto base = ReadFile(*base_path, kAgentBuildMaxBytes);
    if (!base) return Wrapf(base.error(), "{}: read base", at);
    if (Error e = checkDecompresses(*d, *base, a)) return Wrapf(e, "{}", at);
  }
  return {};
}

}  // namespace

// The zstd form is made first because its size is the limit each delta has to beat. A form's URL
// and its path in the tree are built from the same relative name, which keeps manifest and tree in
// step. An error in reading or compressing drops the whole result, forms already made included.
Result<ReleaseForms> MakeForms(std::string_view build, const std::string& build_sha256,
                               const std::vector<std::string>& delta_from, const std::string& base_url,
                               const std::string& rel) {
  ReleaseForms f;
  auto z = ZstdCompress(build);
  if (!z) return Fail(Wrapf(z.error(), "zstd form"));
  f.Zstd = ArtifactForm{base_url + "/" + rel + ".zst", formSha256(*z), static_cast<int64_t>(z->size())};
  f.Notes += fmt::format("  zstd form {} ({} bytes, {} of the build)\n", f.Zstd->URL, z->size(),
                         percentOf(z->size(), build.size()));
  // The bytes are moved out last, because the digest, size and note above still read them.
  f.Files.push_back({rel + ".zst", std::move(*z)});

  std::map<std::string, std::string> seen;  // base digest to the file that gave it
  for (const std::string& path : delta_from) {
    auto base = ReadFile(path, kAgentBuildMaxBytes);
    if (!base) return Fail(Wrapf(base.error(), "read delta base {}", path));
    const std::string base_sha = formSha256(*base);
    if (base_sha == build_sha256) {
      f.Notes += fmt::format("  no delta from {}: it is this build\n", path);
      continue;
    }
    // Repeats are found by digest, not by path, so two copies of one build under different names
    // give one delta. The base is recorded before it is compressed, so a repeat is caught even
    // when the first delta turns out too large to keep.
    if (auto [it, fresh] = seen.emplace(base_sha, path); !fresh) {
      f.Notes += fmt::format("  no delta from {}: the same build as {}\n", path, it->second);
      continue;
    }
    auto d = ZstdCompressDelta(*base, build);
    if (!d) return Fail(Wrapf(d.error(), "delta from {}", path));
    // An equal size is dropped too: against a zstd form of 4000 bytes, a delta of 4000 is left out
    // and one of 3999 is kept.
    if (static_cast<int64_t>(d->size()) >= f.Zstd->Size) {
      f.Notes += fmt::format("  no delta from {} (sha256 {}): {} bytes, not smaller than the zstd form ({} bytes)\n",
                             path, base_sha, d->size(), f.Zstd->Size);
      continue;
    }
    // The base's digest in the name keeps deltas from different bases apart in the same directory.
    const std::string drel = rel + ".from-" + base_sha + ".zst";
    ArtifactForm form{base_url + "/" + drel, formSha256(*d), static_cast<int64_t>(d->size())};
    f.Notes += fmt::format("  delta from {} (sha256 {}): {} ({} bytes, {} of the build)\n", path, base_sha, form.URL,
                           d->size(), percentOf(d->size(), build.size()));
    f.Deltas.emplace(base_sha, std::move(form));
    f.Files.push_back({drel, std::move(*d)});
  }
  return f;
}

Error CheckTreeFiles(const std::string& tree, const Manifest& m, const std::vector<std::string>& base_paths) {
  DeltaBases bases(tree, base_paths);
  for (const auto& [platform, a] : m.Artifacts)
    if (Error e = checkArtifact(tree, a, bases)) return Wrapf(e, "artifacts[{}]", jsonQuoted(platform));
  return {};
}

}  // namespace tavrel::publish
