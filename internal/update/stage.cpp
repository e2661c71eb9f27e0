#include "internal/update/stage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/crypto/digest.h"
#include "internal/net/http.h"
#include "internal/net/url.h"
#include "internal/supervise/layout.h"
#include "internal/update/decision.h"
#include "internal/update/zstdform.h"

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

std::vector<BuildForm> ChooseForms(const Artifact& artifact, std::string_view active_digest) {
  std::vector<BuildForm> forms;
  auto usable = [](const ArtifactForm& f) { return !f.URL.empty() && f.Size >= 1; };
  if (!active_digest.empty()) {
    auto it = artifact.Deltas.find(AsciiLower(active_digest));
    if (it != artifact.Deltas.end() && usable(it->second)) forms.push_back({"delta", it->second});
  }
  if (artifact.Zstd && usable(*artifact.Zstd)) forms.push_back({"zstd", *artifact.Zstd});
  forms.push_back({"plain", ArtifactForm{artifact.URL, artifact.SHA256, artifact.Size}});
  return forms;
}

namespace {

// A file that did not arrive whole: worth fetching again.
Error notWhole(Error e) { return Error::Mark(std::move(e), kDownloadFailed); }

// How one request of a transfer ended.
enum class Outcome {
  Whole,    // the file holds `Size` bytes
  Cut,      // the transfer ended early: worth resuming
  Restart,  // the server's answer does not continue the kept bytes: start from zero
  Failed,   // this form's download failed otherwise
};

// The download of one form's file into SLOT_DIR/tavrel-agent.part, resumable across requests
// and across processes through the record beside it.
class Transfer {
 public:
  Transfer(const Context& ctx, const HttpClient* client, std::string dir, const FileOps& ops, const StageOptions& opts)
      : ctx_(ctx), client_(client), dir_(std::move(dir)), path_(SlotPartPath(dir_)), ops_(ops), opts_(opts) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (fd_ >= 0) ops_.close(fd_);
  }

  // Takes up the kept file when its record describes `want` (Bytes aside), else starts a new
  // one. The kept prefix is hashed again and anything after it dropped.
  Error Open(const PartialDownload& want) {
    auto kept = LoadPartialRecord(dir_);
    if (kept && kept->Bytes > 0 && sameFile(*kept, want)) {
      if (Error e = reopen(*kept); !e) return {};
    }
    RemovePartial(dir_, ops_);
    rec_ = want;
    rec_.Validator.clear();
    rec_.Bytes = 0;
    have_ = 0;
    digest_.emplace();
    fd_ = ops_.open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error::Errno(errno, "open " + path_);
    return {};
  }

  // Runs requests until the file is whole and has the digest of the record, resuming after a cut.
  Error Run() {
    bool restarted = false;  // the once-only start from zero has been used
    int tries = 0;
    int64_t backoff = opts_.ResumeBackoff > 0 ? opts_.ResumeBackoff : kSecond;
    for (;;) {
      Error why;
      Outcome out = request(why);
      if (out == Outcome::Whole) {
        const std::string got = digest_->hexDigest();
        if (AsciiLower(got) == AsciiLower(rec_.SHA256)) return {};
        why = Error::WithCause(fmt::format("staged sha256 mismatch: got {} want {}", got, rec_.SHA256),
                               kArtifactRejected);
        // A file put together from two transfers may mix two versions of it: once more whole.
        if (!resumed_ever_) return why;
        out = Outcome::Restart;
      }
      if (out == Outcome::Restart) {
        if (restarted) return why;
        restarted = true;
        if (Error e = reset()) return e;
        continue;
      }
      // Whatever arrived is worth keeping; the record claims it once it is synced.
      if (Error e = checkpoint()) return Error::Wrap(e, "keep partial download");
      if (out == Outcome::Failed) return why;
      // Only a transfer that broke off after delivering bytes is the network's doing; a body
      // that ended short (the server's doing) lets the next form be tried.
      cut_ = received_ > 0 && !short_;
      if (!cut_ || tries >= opts_.ResumeTries || ctx_.Done()) return why;
      ++tries;
      if (ctx_.WaitFor(std::chrono::nanoseconds(backoff))) return why;
      backoff = backoff > INT64_MAX / 2 ? backoff : backoff * 2;
    }
  }

  // The whole file, synced, as a descriptor for reading; the record claims all of it.
  Result<int> ReadBack() {
    const int fd = ops_.open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::Errno(errno, "open " + path_));
    return fd;
  }

  // Makes the whole file the staged build: mode 0755, synced, renamed to tavrel-agent.tmp.
  Error BecomeStaged() {
    if (ops_.fchmod(fd_, 0755) != 0) return Error::Wrap(Error::Errno(errno, "chmod " + path_), "chmod staged");
    if (ops_.fsync(fd_) != 0) return Error::Wrap(Error::Errno(errno, "fsync " + path_), "fsync staged");
    const int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) return Error::Wrap(Error::Errno(errno, "close " + path_), "close staged");
    const std::string tmp = SlotAgentTempPath(dir_);
    if (ops_.rename(path_.c_str(), tmp.c_str()) != 0)
      return Error::Wrap(Error::Errno(errno, "rename " + path_ + " " + tmp), "rename download");
    ops_.unlink(SlotPartRecordPath(dir_).c_str());
    return {};
  }

  // Whether the last Run ended with a cut transfer that had delivered bytes.
  bool cut() const { return cut_; }
  int64_t bytesOnDisk() const { return rec_.Bytes; }

 private:
  static bool sameFile(const PartialDownload& a, const PartialDownload& b) {
    return a.ReleaseVersion == b.ReleaseVersion && AsciiLower(a.ReleaseSHA256) == AsciiLower(b.ReleaseSHA256) &&
           a.Form == b.Form && a.URL == b.URL && AsciiLower(a.SHA256) == AsciiLower(b.SHA256) && a.Size == b.Size;
  }

  Error reopen(const PartialDownload& kept) {
    const int fd = ops_.open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return Error::Errno(errno, "open " + path_);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kept.Bytes || ::ftruncate(fd, kept.Bytes) != 0) {
      ops_.close(fd);
      return Error::New("kept download unusable");
    }
    // The digest goes on from the bytes on disk, never from what the record says of them.
    digest_.emplace();
    std::string buf(256 * 1024, '\0');
    for (int64_t at = 0; at < kept.Bytes;) {
      const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), kept.Bytes - at)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ops_.close(fd);
        return Error::New("kept download unreadable");
      }
      digest_->update(std::string_view(buf.data(), static_cast<size_t>(n)));
      at += n;
    }
    if (::lseek(fd, kept.Bytes, SEEK_SET) < 0) {
      ops_.close(fd);
      return Error::New("kept download unusable");
    }
    fd_ = fd;
    rec_ = kept;
    have_ = kept.Bytes;
    return {};
  }

  // Back to an empty file: the record first stops claiming the bytes, then they go.
  Error reset() {
    if (rec_.Bytes > 0) {
      rec_.Bytes = 0;
      rec_.Validator.clear();
      if (Error e = SavePartialRecord(dir_, rec_, ops_)) return Error::Wrap(e, "keep partial download");
    }
    rec_.Validator.clear();
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)
      return Error::Errno(errno, "truncate " + path_);
    have_ = 0;
    digest_.emplace();
    return {};
  }

  // Syncs the bytes that arrived since the last checkpoint, then saves the record claiming them.
  Error checkpoint() {
    // After a failed write the file may lack bytes that were counted: nothing more is claimed.
    if (have_ == rec_.Bytes || unwritten_) return {};
    if (ops_.fsync(fd_) != 0) return Error::Errno(errno, "fsync " + path_);
    rec_.Bytes = have_;
    return SavePartialRecord(dir_, rec_, ops_);
  }

  // The validator a resume sends in If-Range: a strong ETag, else Last-Modified.
  // One that is long or holds a control character is not kept: a resume then goes without it.
  static std::string validatorOf(const HttpResponse& resp) {
    auto fit = [](const std::optional<std::string>& v) {
      return v && !v->empty() && v->size() <= 256 &&
             std::none_of(v->begin(), v->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    if (auto etag = resp.header("ETag"); fit(etag) && !etag->starts_with("W/")) return *etag;
    if (auto lm = resp.header("Last-Modified"); fit(lm)) return *lm;
    return "";
  }

  Outcome request(Error& why) {
    std::vector<HttpHeader> fields;
    const bool ranged = have_ > 0;
    short_ = false;
    if (ranged) {
      fields.push_back({"Range", fmt::format("bytes={}-", have_)});
      if (!rec_.Validator.empty()) fields.push_back({"If-Range", rec_.Validator});
    }
    auto resp = client_->Get(ctx_, rec_.URL, fields);
    if (!resp) {
      why = notWhole(Error::Wrap(resp.error(), "download artifact"));
      return Outcome::Cut;
    }
    HttpResponse& r = **resp;
    const int status = r.status();
    if (ranged && status == 416) {
      why = notWhole(Errorf("download artifact: status 416"));
      return Outcome::Restart;
    }
    if (ranged && status == 206) {
      const std::string text = r.header("Content-Range").value_or("");
      auto range = ParseContentRange(text);
      if (!range || range->first != have_ || range->last >= rec_.Size ||
          (range->complete >= 0 && range->complete != rec_.Size)) {
        why = notWhole(
            Errorf("download artifact: range \"{}\" does not continue {} of {} bytes", Clip(text), have_, rec_.Size));
        return Outcome::Restart;
      }
      const std::string v = validatorOf(r);
      if (!rec_.Validator.empty() && !v.empty() && v != rec_.Validator) {
        why = notWhole(Errorf("download artifact: validator changed from {} to {}", Clip(rec_.Validator), Clip(v)));
        return Outcome::Restart;
      }
      resumed_ever_ = true;
    } else if (status == 200) {
      // A whole answer to a Range request: the server ignored it, or the file changed.
      if (ranged) {
        if (Error e = reset()) {
          why = e;
          return Outcome::Failed;
        }
      }
      rec_.Validator = validatorOf(r);
    } else {
      why = notWhole(Errorf("download artifact: status {}", status));
      return Outcome::Failed;
    }
    if (!removed_tmp_) {
      ::unlink(SlotAgentTempPath(dir_).c_str());  // what an earlier run left there
      removed_tmp_ = true;
    }
    return stream(r, resumed_ever_ && ranged && status == 206, why);
  }

  // Reads the body into the file, at most one byte past the size.
  // Reads the body into the file, at most one byte past the size. Bytes are written in whole
  // blocks (and what is left at the end), so the writes, and the checkpoints after them, do not
  // depend on how the network happened to split the body.
  Outcome stream(HttpResponse& r, bool resumed, Error& why) {
    std::string block(kWriteBlock, '\0');
    size_t fill = 0;
    Outcome out = fillBlocks(r, resumed, why, block, fill);
    if (Error e = flush(block, fill)) {
      why = Error::Wrap(e, "stream artifact");
      return Outcome::Failed;
    }
    return out;
  }

  Error flush(const std::string& block, size_t& fill) {
    const size_t n = fill;
    fill = 0;
    if (n == 0) return {};
    Error e = WriteAll(fd_, std::string_view(block.data(), n), path_, ops_);
    if (e) unwritten_ = true;
    return e;
  }

  Outcome fillBlocks(HttpResponse& r, bool resumed, Error& why, std::string& block, size_t& fill) {
    const int64_t limit = rec_.Size == INT64_MAX ? rec_.Size : rec_.Size + 1;
    while (have_ < limit) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size() - fill), limit - have_));
      auto n = r.read(block.data() + fill, want);
      if (!n) {
        why = notWhole(Error::Wrap(n.error(), "stream artifact"));
        return Is(n.error(), kCancelled) ? Outcome::Failed : Outcome::Cut;
      }
      if (*n == 0) break;
      size_t keep = *n;
      const bool over = have_ + static_cast<int64_t>(keep) > rec_.Size;
      if (over) keep = static_cast<size_t>(rec_.Size - have_);  // nothing beyond the size is kept
      digest_->update(std::string_view(block.data() + fill, keep));
      fill += keep;
      have_ += static_cast<int64_t>(keep);
      received_ += static_cast<int64_t>(*n);
      if (over) {
        why = Error::WithCause(
            fmt::format("staged size over manifest size {}: more bytes arrived than announced", rec_.Size),
            kArtifactRejected);
        return resumed ? Outcome::Restart : Outcome::Failed;
      }
      if (fill < block.size()) continue;
      if (Error e = flush(block, fill)) {
        why = Error::Wrap(e, "stream artifact");
        return Outcome::Failed;
      }
      if (opts_.CheckpointBytes > 0 && have_ - rec_.Bytes >= opts_.CheckpointBytes) {
        if (Error e = checkpoint()) {
          why = Error::Wrap(e, "keep partial download");
          return Outcome::Failed;
        }
      }
    }
    if (have_ != rec_.Size) {
      short_ = true;
      why = notWhole(Errorf("staged size {} != manifest size {}", have_, rec_.Size));
      return Outcome::Cut;
    }
    return Outcome::Whole;
  }

  static constexpr size_t kWriteBlock = 128 * 1024;

  const Context& ctx_;
  const HttpClient* client_;
  std::string dir_;
  std::string path_;
  const FileOps& ops_;
  const StageOptions& opts_;
  PartialDownload rec_;
  int fd_ = -1;
  int64_t have_ = 0;      // bytes in the file, all of them hashed into digest_
  int64_t received_ = 0;  // bytes that arrived in this process
  std::optional<Sha256> digest_{std::in_place};
  bool resumed_ever_ = false;
  bool removed_tmp_ = false;
  bool cut_ = false;
  bool short_ = false;     // the last body ended cleanly before the size
  bool unwritten_ = false;  // a write failed
};

// A read-only mapping of a whole regular file (the delta's base), never followed through a link.
class Mapped {
 public:
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Error Map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::Errno(errno, "open " + path);
    struct stat st {};
    Error e;
    if (::fstat(fd, &st) != 0) {
      e = Error::Errno(errno, "stat " + path);
    } else if (!S_ISREG(st.st_mode)) {
      e = Error::New("read " + path + ": not a regular file");
    } else if (st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        e = Error::Errno(errno, "mmap " + path);
      } else {
        data_ = p;
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    return e;
  }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Decompresses the whole file of `t` into SLOT_DIR/tavrel-agent.tmp and checks the result; the
// kept file goes once the build is staged.
Error decompressForm(const Context& ctx, Transfer& t, const BuildForm& form, const Artifact& artifact,
                     const std::string& slot_dir, const StageOptions& opts, const FileOps& ops) {
  Mapped base;
  if (form.Name == "delta") {
    if (Error e = base.Map(opts.BaseBuild)) return Error::Wrap(e, "map delta base");
  }
  auto in = t.ReadBack();
  if (!in) return in.error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*in};
  LayoutTempFile tmp(SlotAgentTempPath(slot_dir), ops);
  // Readable as well: a large build is decompressed through a mapping of its own file, which keeps
  // the decoder's window out of the process's memory.
  if (Error e = tmp.Create(0755, true)) return Error::Wrap(e, "create staged tmp");
  if (Error e = ZstdDecompressFile(ctx, *in, base.bytes(), tmp.fd(), artifact.Size, ops, tmp.path())) return e;
  // The size is the decompressor's promise; the digest is read back from what is on disk.
  Sha256 digest;
  if (Error e = ReadLayoutFile(tmp.path(), 0, [&](std::string_view c) { digest.update(c); }))
    return Error::Wrap(e, "read staged");
  const std::string got = digest.hexDigest();
  if (AsciiLower(got) != AsciiLower(artifact.SHA256))
    return Errorf("staged sha256 mismatch: got {} want {}", got, artifact.SHA256);
  if (ops.fchmod(tmp.fd(), 0755) != 0) return Error::Wrap(Error::Errno(errno, "chmod " + tmp.path()), "chmod staged");
  if (Error e = tmp.Sync()) return Error::Wrap(e, "fsync staged");
  if (Error e = tmp.Close()) return Error::Wrap(e, "close staged");
  tmp.Release();
  RemovePartial(slot_dir, ops);
  return {};
}

}  // namespace

Result<StagedBuild> DownloadRelease(const Context& ctx, const HttpClient* client, const Artifact& artifact,
                                    const std::string& version, const std::string& slot_dir,
                                    const StageOptions& opts, const FileOps& ops) {
  if (auto parsed = ParseUrl(artifact.URL); !parsed)
    return Fail(notWhole(Error::Wrap(parsed.error(), "build download request")));
  const HttpClient bounded = BoundedClient(client, 300 * kSecond);
  client = &bounded;

  std::string base_digest;
  if (!opts.BaseBuild.empty() && !artifact.Deltas.empty()) {
    if (auto d = InstalledDigest(DirName(opts.BaseBuild))) base_digest = *d;
  }
  std::vector<BuildForm> forms = ChooseForms(artifact, base_digest);
  // A form whose file is kept from an earlier try goes first: its bytes are paid for already.
  if (auto kept = LoadPartialRecord(slot_dir); kept && kept->Bytes > 0) {
    auto it = std::find_if(forms.begin(), forms.end(), [&](const BuildForm& f) { return f.Name == kept->Form; });
    if (it != forms.end() && it != forms.begin()) std::rotate(forms.begin(), it, it + 1);
  }

  Error last;
  for (size_t i = 0; i < forms.size(); ++i) {
    const BuildForm& form = forms[i];
    const bool plain = form.Name == "plain";
    Transfer t(ctx, client, slot_dir, ops, opts);
    PartialDownload want{version, artifact.SHA256, form.Name, form.File.URL, form.File.SHA256, form.File.Size, "", 0};
    Error e = t.Open(want);
    if (e) e = Error::Wrap(e, "create staged tmp");
    if (!e) e = t.Run();
    if (!e) e = plain ? t.BecomeStaged() : decompressForm(ctx, t, form, artifact, slot_dir, opts, ops);
    if (!e) return StagedBuild(slot_dir, ops);
    const bool refused = Is(e, kArtifactRejected) || Is(e, kZstdRejected);
    if (Is(e, kCancelled) || t.cut() || i + 1 == forms.size()) {
      // What arrived waits for the next call, unless it was refused whole.
      if (refused || t.bytesOnDisk() == 0) RemovePartial(slot_dir, ops);
      return Fail(e);
    }
    RemovePartial(slot_dir, ops);
    if (opts.Log != nullptr)
      opts.Log->Printf("update: {} form failed: {}; trying {}", form.Name, Clip(e.message(), 512), forms[i + 1].Name);
    last = e;
  }
  return Fail(last);  // not reached: the plain form is last
}

Result<StagedBuild> DownloadArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                                     const std::string& sha256, int64_t size, const std::string& slot_dir,
                                     const FileOps& ops, const StageOptions& opts) {
  Artifact plain{url, sha256, size, std::nullopt, {}};
  return DownloadRelease(ctx, client, plain, "", slot_dir, opts, ops);
}

Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir,
                    const std::optional<std::string>& version, const FileOps& ops, const StageOptions& opts) {
  auto staged = DownloadArtifact(ctx, client, url, sha256, size, slot_dir, ops, opts);
  if (!staged) return staged.error();
  return staged->Install(version);
}

}  // namespace tavrel
