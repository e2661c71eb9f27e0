// The publisher's and the device's side of the compressed forms, for bench/forms.
//
// Usage:
//   forms_bench make BASE NEW ZST DELTA   writes NEW's zstd form and its delta from BASE as release
//                                         does; prints zstd_bytes=N delta_bytes=N zstd_s=S delta_s=S
//   forms_bench apply BASE|- FRAME SIZE OUT [buffered]
//                                         decompresses FRAME into OUT as a device stages it, BASE
//                                         mapped read-only ("-": none), OUT opened for reading and
//                                         writing (or, with "buffered", writing only, which keeps
//                                         the decoder's window in memory); prints apply_s=S
// Exits 1 with the error on standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/file.h"
#include "internal/update/zstdform.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int fail(const std::string& what) {
  std::fprintf(stderr, "forms_bench: %s\n", what.c_str());
  return 1;
}

int make(const char* base_path, const char* new_path, const char* zst, const char* delta) {
  auto base = ReadFile(base_path, size_t{1} << 30);
  auto next = ReadFile(new_path, size_t{1} << 30);
  if (!base) return fail(base.error().message());
  if (!next) return fail(next.error().message());
  auto t = Clock::now();
  auto z = ZstdCompress(*next);
  const double zs = since(t);
  t = Clock::now();
  auto d = ZstdCompressDelta(*base, *next);
  const double ds = since(t);
  if (!z) return fail(z.error().message());
  if (!d) return fail(d.error().message());
  if (Error e = WriteFileAtomic(zst, *z, ".z.*")) return fail(e.message());
  if (Error e = WriteFileAtomic(delta, *d, ".d.*")) return fail(e.message());
  std::printf("zstd_bytes=%zu delta_bytes=%zu zstd_s=%.3f delta_s=%.3f\n", z->size(), d->size(), zs, ds);
  return 0;
}

int apply(const char* base_path, const char* frame, const char* size_text, const char* out_path, bool buffered) {
  std::span<const std::byte> base;
  if (std::string(base_path) != "-") {
    const int fd = ::open(base_path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return fail(std::string("open ") + base_path);
    if (st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) return fail(std::string("mmap ") + base_path);
      base = {static_cast<const std::byte*>(p), static_cast<size_t>(st.st_size)};
    }
    ::close(fd);
  }
  const int in = ::open(frame, O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path, (buffered ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return fail("open frame or output");
  const auto t = Clock::now();
  if (Error e = ZstdDecompressFile(Context(), in, base, out, std::strtoll(size_text, nullptr, 10)))
    return fail(e.message());
  std::printf("apply_s=%.6f\n", since(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 6) return make(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "apply" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "buffered")))
    return apply(argv[2], argv[3], argv[4], argv[5], argc == 7);
  std::fprintf(stderr, "usage: forms_bench make BASE NEW ZST DELTA | apply BASE|- FRAME SIZE OUT [buffered]\n");
  return 2;
}
