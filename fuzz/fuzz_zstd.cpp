// Downloaded zstd forms and deltas: ZstdDecompressFile on any frame, with or without a base. The
// input is a mode byte (bit 0: decompress against the fixed base), the expected size (two bytes,
// little-endian), then the frame. Every outcome keeps the output within the expected size, and a
// success gives exactly that size.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "internal/update/zstdform.h"

using namespace tavrel;

namespace {

// The base of the delta seeds (fuzz/corpus/zstd): byte i is (i * 7) ^ (i >> 3), 4 KiB.
const std::string& fixedBase() {
  static const std::string base = [] {
    std::string b(4096, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(((i * 7) ^ (i >> 3)) & 0xff);
    return b;
  }();
  return base;
}

off_t sizeOf(int fd) { return ::lseek(fd, 0, SEEK_END); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view base = (data[0] & 1) ? std::string_view(fixedBase()) : std::string_view();
  const int64_t expected = data[1] | (data[2] << 8);
  const std::string_view frame = fuzz::Input(data + 3, size - 3);

  const int in = ::memfd_create("frame", MFD_CLOEXEC);
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  fuzz::Require(in >= 0 && out >= 0, "memfd");
  fuzz::Require(::write(in, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()), "write frame");
  ::lseek(in, 0, SEEK_SET);
  Error e = ZstdDecompressFile(Context(), in, BytesOf(base), out, expected);
  const off_t written = sizeOf(out);
  fuzz::Require(written <= expected, "never more output than expected");
  fuzz::Require(e || written == expected, "a success gives exactly the expected size");
  fuzz::Require(!e || Is(e, kZstdRejected), "a frame's failure is a rejection");
  ::close(in);
  ::close(out);

  // And the frame's bytes as content: the publisher's forms give them back.
  if (frame.size() <= 2048) {
    auto z = (data[0] & 1) ? ZstdCompressDelta(base, frame) : ZstdCompress(frame);
    fuzz::Require(z.has_value(), "compression succeeds");
    const int zin = ::memfd_create("z", MFD_CLOEXEC);
    const int zout = ::memfd_create("zout", MFD_CLOEXEC);
    fuzz::Require(::write(zin, z->data(), z->size()) == static_cast<ssize_t>(z->size()), "write form");
    ::lseek(zin, 0, SEEK_SET);
    Error back = ZstdDecompressFile(Context(), zin, BytesOf(base), zout, static_cast<int64_t>(frame.size()));
    fuzz::Require(!back, "a form decompresses");
    std::string got(frame.size(), '\0');
    fuzz::Require(::pread(zout, got.data(), got.size(), 0) == static_cast<ssize_t>(got.size()) && got == frame,
                  "a form gives back its content");
    ::close(zin);
    ::close(zout);
  }
  return 0;
}
