#include "internal/update/zstdform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The frame header reader is in zstd's static-linking section; the archive is linked.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "internal/base/errorf.h"

namespace tavrel {

const Error kZstdRejected = Error::Sentinel("zstd frame rejected");

namespace {

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

Error zstdRejected(Error e) { return Error::Mark(std::move(e), kZstdRejected); }

// Smallest n with 2^n >= v (v >= 1).
int zstdCeilLog2(uint64_t v) {
  int n = 0;
  while (n < 63 && (uint64_t{1} << n) < v) ++n;
  return n;
}

// Waits until `fd` has input (or is at its end) or `ctx` is cancelled, so that a stalled pipe
// cannot hold the caller past a cancel; a regular file is always ready.
Error waitForZstdInput(const Context& ctx, int fd) {
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = ctx.Fd(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return Error::Errno(errno, "poll zstd input");
  }
  if (ctx.Done()) return ctx.Err();
  return {};
}

Result<size_t> readZstdInput(const Context& ctx, int fd, std::vector<char>& buf, const FileOps& ops) {
  for (;;) {
    if (Error e = waitForZstdInput(ctx, fd)) return Fail(e);
    const ssize_t n = ops.read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Errno(errno, "read zstd input"));
  }
}

// The output file mapped shared: the decoder writes into it and takes its window from it, so
// nothing of the build stays in the process's own memory. Pages well behind the write position are
// dropped from the mapping (their data stays in the file's page cache) to keep the resident set
// small; a later match into them faults them back in.
class MappedOut {
 public:
  // Maps `size` bytes of `fd` from its position, which must be page-aligned, after reserving the
  // blocks (so that a full disk fails here, never as SIGBUS on a write into the mapping). nullopt
  // when `fd` does not allow it (not a regular file opened for reading and writing, or unaligned).
  static Result<std::optional<MappedOut>> Open(int fd, int64_t size, std::string_view out_name) {
    const int fl = ::fcntl(fd, F_GETFL);
    struct stat st{};
    if (fl < 0 || (fl & O_ACCMODE) != O_RDWR || (fl & O_APPEND) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at % ::sysconf(_SC_PAGESIZE) != 0) return std::nullopt;
    if (int err = ::posix_fallocate(fd, at, size); err != 0)
      return Fail(Error::Errno(err, fmt::format("write {}", out_name)));
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, at);
    if (p == MAP_FAILED) return Fail(Error::Errno(errno, fmt::format("map {}", out_name)));
    return MappedOut(fd, at, static_cast<char*>(p), static_cast<size_t>(size));
  }
  MappedOut(MappedOut&& o) noexcept
      : fd_(o.fd_), at_(o.at_), p_(std::exchange(o.p_, nullptr)), size_(o.size_), dropped_(o.dropped_) {}
  MappedOut& operator=(MappedOut&&) = delete;
  ~MappedOut() {
    if (p_ != nullptr) ::munmap(p_, size_);
  }

  char* data() const { return p_; }
  size_t size() const { return size_; }

  // Drops the pages more than a window's floor behind `pos` from the mapping, in steps of 4 MiB.
  void release(size_t pos) {
    constexpr size_t kKeep = size_t{1} << kZstdMinWindowLog, kStep = size_t{4} << 20;
    if (pos < kKeep + kStep) return;
    const size_t upto = (pos - kKeep) & ~(size_t{1 << 20} - 1);
    if (upto < dropped_ + kStep) return;
    ::madvise(p_ + dropped_, upto - dropped_, MADV_DONTNEED);
    dropped_ = upto;
  }

  // Leaves the descriptor's position after `written` bytes, as writing them would.
  void finish(size_t written) const { ::lseek(fd_, at_ + static_cast<off_t>(written), SEEK_SET); }

 private:
  MappedOut(int fd, off_t at, char* p, size_t size) : fd_(fd), at_(at), p_(p), size_(size) {}
  int fd_;
  off_t at_;
  char* p_;
  size_t size_;
  size_t dropped_ = 0;
};

// The decoder between reads: frames, output count and the per-frame checks.
class FrameDecoder {
 public:
  FrameDecoder(std::span<const std::byte> base, int out_fd, int64_t expected, const FileOps& ops, std::string_view out_name)
      : base_(base), out_fd_(out_fd), expected_(expected), ops_(ops), out_name_(out_name) {}

  Error init(int window_log) {
    d_.reset(ZSTD_createDCtx());
    if (!d_) return Error::New("zstd: out of memory");
    window_log_ = window_log;
    if (size_t r = ZSTD_DCtx_setParameter(d_.get(), ZSTD_d_windowLogMax, window_log); ZSTD_isError(r))
      return Errorf("zstd: set window limit: {}", ZSTD_getErrorName(r));
    if (expected_ >= kZstdMappedOutputMin) {
      auto m = MappedOut::Open(out_fd_, expected_, out_name_);
      if (!m) return m.error();
      if (*m) {
        mapped_.emplace(std::move(**m));
        if (size_t r = ZSTD_DCtx_setParameter(d_.get(), ZSTD_d_stableOutBuffer, 1); ZSTD_isError(r))
          return Errorf("zstd: set output: {}", ZSTD_getErrorName(r));
        stable_ = ZSTD_outBuffer{mapped_->data(), mapped_->size(), 0};
        return {};
      }
    }
    out_.resize(ZSTD_DStreamOutSize());
    return {};
  }

  // Feeds one block of input, writing what it decodes.
  Error feed(const char* data, size_t n) {
    ZSTD_inBuffer in{data, n, 0};
    return mapped_ ? feedMapped(in) : feedBuffered(in);
  }

  Error finish(uint64_t total_in) const {
    if (total_in == 0) return zstdRejected(Error::New("zstd: empty input"));
    if (!frame_done_) return zstdRejected(Errorf("zstd: truncated frame ({} bytes of input)", total_in));
    if (written_ != expected_) return zstdRejected(Errorf("zstd: output is {} bytes, want {}", written_, expected_));
    if (mapped_) mapped_->finish(static_cast<size_t>(written_));
    return {};
  }

 private:
  Error feedBuffered(ZSTD_inBuffer& in) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    do {
      if (frame_done_) {
        // A finished frame has handed out all its output; another starts only with input.
        if (in.pos == in.size) break;
        if (Error e = startFrame(in)) return e;
      }
      out.pos = 0;
      const size_t r = ZSTD_decompressStream(d_.get(), &out, &in);
      if (ZSTD_isError(r)) return decodeError(r);
      frame_done_ = (r == 0);
      if (Error e = emit(out.pos)) return e;
      // A full output buffer may leave decoded bytes inside the decoder: call again.
    } while (in.pos < in.size || out.pos == out.size);
    return {};
  }

  // The decoder writes into the mapping itself; it cannot write past its end. The input goes in by
  // slices, narrowed while each yields more than a few MiB (a delta of a small change expands a
  // few bytes into whole blocks), so that pages behind can be dropped between calls.
  Error feedMapped(ZSTD_inBuffer& in) {
    constexpr size_t kMinSlice = 256, kMaxSlice = 128 << 10;
    constexpr size_t kMuch = size_t{4} << 20, kLittle = size_t{1} << 20;
    while (in.pos < in.size) {
      if (frame_done_)
        if (Error e = startFrame(in)) return e;
      const size_t in_before = in.pos, out_before = stable_.pos;
      ZSTD_inBuffer part{in.src, std::min(in.size, in.pos + slice_), in.pos};
      const size_t r = ZSTD_decompressStream(d_.get(), &stable_, &part);
      in.pos = part.pos;
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall)
          return zstdRejected(Errorf("zstd: output exceeds the expected {} bytes", expected_));
        return decodeError(r);
      }
      frame_done_ = (r == 0);
      written_ = static_cast<int64_t>(stable_.pos);
      const size_t produced = stable_.pos - out_before;
      if (produced > kMuch) slice_ = std::max(slice_ / 2, kMinSlice);
      if (produced < kLittle) slice_ = std::min(slice_ * 2, kMaxSlice);
      mapped_->release(stable_.pos);
      if (in.pos == in_before && stable_.pos == out_before && !frame_done_)
        return zstdRejected(Errorf("zstd: output exceeds the expected {} bytes", expected_));
    }
    return {};
  }

  // A new frame: the base again (a prefix serves one frame), and a content size that must fit.
  Error startFrame(const ZSTD_inBuffer& in) {
    frame_done_ = false;
    if (!base_.empty()) {
      if (size_t r = ZSTD_DCtx_refPrefix(d_.get(), base_.data(), base_.size()); ZSTD_isError(r))
        return Errorf("zstd: set base: {}", ZSTD_getErrorName(r));
    }
    // Refused before the decoder sizes its window by it (a header split across two reads is
    // left to the window limit and the output bound).
    ZSTD_frameHeader h{};
    const char* p = static_cast<const char*>(in.src) + in.pos;
    if (ZSTD_getFrameHeader(&h, p, in.size - in.pos) != 0 || h.frameType != ZSTD_frame) return {};
    if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        h.frameContentSize > static_cast<uint64_t>(expected_ - written_))
      return zstdRejected(Errorf("zstd: frame declares {} bytes of content, more than the expected {}",
                             h.frameContentSize, expected_));
    if (h.windowSize > (uint64_t{1} << window_log_))
      return zstdRejected(Errorf("zstd: frame window of {} bytes exceeds the limit of {} bytes", h.windowSize,
                             uint64_t{1} << window_log_));
    return {};
  }

  Error decodeError(size_t r) const {
    if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
      return zstdRejected(Errorf("zstd: frame window exceeds the limit of {} bytes", uint64_t{1} << window_log_));
    return zstdRejected(Errorf("zstd: {}", ZSTD_getErrorName(r)));
  }

  Error emit(size_t n) {
    if (n == 0) return {};
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(expected_ - written_))
      return zstdRejected(Errorf("zstd: output exceeds the expected {} bytes", expected_));
    if (Error e = WriteAll(out_fd_, std::string_view(out_.data(), n), std::string(out_name_), ops_)) return e;
    written_ += static_cast<int64_t>(n);
    return {};
  }

  std::span<const std::byte> base_;
  int out_fd_;
  int64_t expected_;
  const FileOps& ops_;
  std::string_view out_name_;
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> d_;
  std::vector<char> out_;             // buffered output
  std::optional<MappedOut> mapped_;   // or output straight into the file
  ZSTD_outBuffer stable_{nullptr, 0, 0};
  size_t slice_ = 256;  // grows while slices yield little
  int window_log_ = 0;
  int64_t written_ = 0;
  bool frame_done_ = true;  // between frames
};

Error setZstdParam(ZSTD_CCtx* c, ZSTD_cParameter p, int v) {
  if (size_t r = ZSTD_CCtx_setParameter(c, p, v); ZSTD_isError(r)) return Error::New(ZSTD_getErrorName(r));
  return {};
}

Result<std::string> compressFrame(ZSTD_CCtx* c, std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return Fail(Error::New(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

Error zstdFormParams(ZSTD_CCtx* c) {
  if (Error e = setZstdParam(c, ZSTD_c_compressionLevel, kZstdLevel)) return e;
  if (Error e = setZstdParam(c, ZSTD_c_checksumFlag, 1)) return e;
  return setZstdParam(c, ZSTD_c_contentSizeFlag, 1);
}

}  // namespace

int ZstdWindowLogLimit(int64_t base_size, int64_t expected_size) {
  const uint64_t need = static_cast<uint64_t>(std::max<int64_t>(base_size, 0)) +
                        static_cast<uint64_t>(std::max<int64_t>(expected_size, 0));
  return std::clamp(zstdCeilLog2(std::max<uint64_t>(need, 1)), kZstdMinWindowLog, kZstdMaxWindowLog);
}

Error ZstdDecompressFile(const Context& ctx, int in_fd, std::span<const std::byte> base, int out_fd,
                         int64_t expected_size, const FileOps& ops, std::string_view out_name) {
  if (expected_size < 0) return Errorf("zstd: expected size {} is negative", expected_size);
  FrameDecoder dec(base, out_fd, expected_size, ops, out_name);
  if (Error e = dec.init(ZstdWindowLogLimit(static_cast<int64_t>(base.size()), expected_size))) return e;
  std::vector<char> in(ZSTD_DStreamInSize());
  uint64_t total_in = 0;
  for (;;) {
    auto n = readZstdInput(ctx, in_fd, in, ops);
    if (!n) return n.error();
    if (*n == 0) break;
    total_in += *n;
    if (Error e = dec.feed(in.data(), *n)) return e;
  }
  return dec.finish(total_in);
}

Result<std::string> ZstdCompress(std::string_view data) {
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> c(ZSTD_createCCtx());
  if (!c) return Fail(Error::New("zstd compress: out of memory"));
  if (Error e = zstdFormParams(c.get())) return Fail(Error::Wrap(e, "zstd compress"));
  auto out = compressFrame(c.get(), data);
  if (!out) return Fail(Error::Wrap(out.error(), "zstd compress"));
  return out;
}

Result<std::string> ZstdCompressDelta(std::string_view base, std::string_view data) {
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> c(ZSTD_createCCtx());
  if (!c) return Fail(Error::New("zstd delta: out of memory"));
  const int window_log = ZstdWindowLogLimit(static_cast<int64_t>(base.size()), static_cast<int64_t>(data.size()));
  Error e = zstdFormParams(c.get());
  // Long-distance matching finds the base's runs however far back they lie in the window.
  if (!e) e = setZstdParam(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (!e) e = setZstdParam(c.get(), ZSTD_c_windowLog, window_log);
  if (!e) {
    if (size_t r = ZSTD_CCtx_refPrefix(c.get(), base.data(), base.size()); ZSTD_isError(r))
      e = Error::New(ZSTD_getErrorName(r));
  }
  if (e) return Fail(Error::Wrap(e, "zstd delta"));
  auto out = compressFrame(c.get(), data);
  if (!out) return Fail(Error::Wrap(out.error(), "zstd delta"));
  return out;
}

}  // namespace tavrel
