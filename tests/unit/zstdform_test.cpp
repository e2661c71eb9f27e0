/*
 * Checks the zstd compressors and ZstdDecompressFile against each other, against hand-built and
 * damaged frames, and against the zstd command line. Inputs are generated from fixed seeds, so
 * each run sees the same bytes. Most tests make a frame with compress() or delta(), pass it
 * through a memory file to decompress(), and compare the returned error and the bytes written. The
 * larger tests write to real files instead, because the open mode of the output decides between
 * the mapped and the buffered path. An error caused by the frame itself has to match
 * kZstdRejected, while cancellation and write failures must not.
 */
#include "internal/update/zstdform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <fmt/format.h>
#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

using ::testing::HasSubstr;

// Bytes that compress like an executable more or less: words from a small vocabulary, some random
// runs, some zeros.
std::string buildLike(size_t n, uint32_t seed) {
  // The engine's sequence is fixed by the standard, so a seed gives the same data on every
  // platform.
  std::mt19937 rng(seed);
  static const char* kWords[] = {"supervisor", "update", "slot", "\x48\x89\xe5", "\x0f\x1f\x44", "manifest",
                                 "\x00\x00\x00\x00", "commit", "\xe8\x12\x34", "status"};
  std::string s;
  while (s.size() < n) {
    const uint32_t r = rng();
    if (r % 7 == 0) {
      for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      s += kWords[r % 10];
    }
  }
  // The last word or run can overshoot n, so the tail is cut to give exactly n bytes.
  s.resize(n);
  return s;
}

// Returns a descriptor rewound to the start, since the write leaves the position at the end and a
// reader would find no input there. The caller closes it.
int memfdWith(std::string_view data) {
  const int fd = ::memfd_create("zstd-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first, so the result does not depend on where the writer left the position. A read error
// ends the loop just as the end of the file does.
std::string contentsOf(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Holds the bytes written even when err is set, so that a test can bound what a rejected frame
// managed to write.
struct Outcome {
  Error err;
  std::string out;
};

// Runs one decompression between two fresh memory files. The output is read back whatever the
// result, and both descriptors are closed here.
Outcome decompress(std::string_view frame, std::string_view base, int64_t expected, const Context& ctx = Context()) {
  const int in = memfdWith(frame);
  const int out = ::memfd_create("zstd-out", MFD_CLOEXEC);
  Outcome o;
  o.err = ZstdDecompressFile(ctx, in, BytesOf(base), out, expected);
  o.out = contentsOf(out);
  ::close(in);
  ::close(out);
  return o;
}

// A failed compression is recorded without stopping the test, and the empty string returned then
// fails the later checks too.
std::string compress(std::string_view data) {
  auto z = ZstdCompress(data);
  EXPECT_TRUE(z.has_value()) << z.error().message();
  return z ? *z : std::string();
}

std::string delta(std::string_view base, std::string_view data) {
  auto z = ZstdCompressDelta(base, data);
  EXPECT_TRUE(z.has_value()) << z.error().message();
  return z ? *z : std::string();
}

// The release pair of the tests: a build and the same build with a changed text and a few
// inserted bytes.
struct Pair {
  // Must stay declared before `next`, whose initializer reads it; members are initialized in
  // declaration order.
  std::string base = buildLike(1 << 20, 1);
  // The replacement is 12 bytes for 12, so offsets hold up to 700000; the insertion then shifts
  // the rest by 14, giving 1048576 + 14 = 1048590 bytes.
  std::string next = [this] {
    std::string n = base;
    n.replace(300000, 12, "changed text");
    n.insert(700000, "inserted bytes");
    return n;
  }();
};

TEST(ZstdForm, RoundTrips) {
  const Pair p;
  // as_delta picks the compressor separately from base, so that an empty base can still go through
  // ZstdCompressDelta.
  struct Case {
    const char* name;
    std::string data, base;
    bool as_delta;
  } cases[] = {
      {"empty build", "", "", false},
      {"one byte", "x", "", false},
      {"plain build", p.next, "", false},
      {"delta", p.next, p.base, true},
      {"delta from an empty base", p.next.substr(0, 100000), "", true},
      {"delta to a smaller build", p.base.substr(0, 1 << 19), p.base, true},
      {"output a multiple of the buffer", p.base.substr(0, 1 << 19), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = c.as_delta ? delta(c.base, c.data) : compress(c.data);
    Outcome o = decompress(frame, c.base, static_cast<int64_t>(c.data.size()));
    ASSERT_FALSE(o.err) << o.err.message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
    EXPECT_TRUE(o.out == c.data);
  }
}

TEST(ZstdForm, DeltaOfASmallChangeIsTiny) {
  const Pair p;
  const std::string d = delta(p.base, p.next);
  const std::string z = compress(p.next);
  EXPECT_LT(d.size(), 2000u) << "zstd form " << z.size();
  // A ratio as well as an absolute bound: a delta of 1000 bytes, for example, needs a plain form
  // of more than 50000.
  EXPECT_LT(d.size() * 50, z.size());
}

// Both deltas are made against the whole base, so the decoder must offer the base again when the
// second frame starts. The expected size is that of both outputs together, 524288 + 524302 bytes.
TEST(ZstdForm, ConcatenatedFramesEachUseTheBase) {
  const Pair p;
  const std::string a = p.next.substr(0, 1 << 19), b = p.next.substr(1 << 19);
  Outcome plain = decompress(compress(a) + compress(b), "", static_cast<int64_t>(p.next.size()));
  ASSERT_FALSE(plain.err) << plain.err.message();
  EXPECT_TRUE(plain.out == p.next);
  Outcome deltas = decompress(delta(p.base, a) + delta(p.base, b), p.base, static_cast<int64_t>(p.next.size()));
  ASSERT_FALSE(deltas.err) << deltas.err.message();
  EXPECT_TRUE(deltas.out == p.next);
}

// A frame header without content size asking for a window of 2^log bytes, then one raw block of
// `n` bytes (the last block).
std::string frameWithWindow(int log, std::string_view raw) {
  // The explicit length fixes the magic number at four bytes.
  std::string f("\x28\xb5\x2f\xfd", 4);
  f.push_back('\0');                                 // no content size, not single segment, no checksum
  // The exponent sits in the upper five bits: log 20 gives 10 << 3 = 0x50.
  f.push_back(static_cast<char>((log - 10) << 3));  // window descriptor: exponent only
  // The size starts at bit 3 and the header is stored low byte first: 5000 raw bytes give 1 +
  // 40000 = 0x9c41, written as 41 9c 00.
  const uint32_t block = 1u | (0u << 1) | (static_cast<uint32_t>(raw.size()) << 3);  // last, raw
  f.push_back(static_cast<char>(block & 0xff));
  f.push_back(static_cast<char>((block >> 8) & 0xff));
  f.push_back(static_cast<char>((block >> 16) & 0xff));
  f += raw;
  return f;
}

TEST(ZstdForm, HostileFramesAreRejected) {
  const Pair p;
  const std::string small = p.next.substr(0, 200000);
  const std::string plain = compress(small);
  const std::string d = delta(p.base, p.next);
  std::string other_base = p.base;
  // XOR with a nonzero value is sure to change the byte. Both offsets lie in regions that `next`
  // shares with the base, so the delta still decodes but copies wrong bytes, which the checksum
  // then reveals.
  other_base[100] ^= 0x55;
  other_base[(1 << 19) + 17] ^= 0x55;
  const std::string zeros(20 << 20, '\0');
  const std::string bomb = compress(zeros);
  std::mt19937 rng(7);
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());

  const int64_t n = static_cast<int64_t>(small.size());
  const int64_t next_n = static_cast<int64_t>(p.next.size());
  // `message` is a substring of the expected error; an empty one marks a frame that must be
  // accepted.
  struct Case {
    const char* name;
    std::string frame, base;
    int64_t expected;
    const char* message;
  } cases[] = {
      {"empty input", "", "", n, "zstd: empty input"},
      {"garbage", garbage, "", n, "zstd: Unknown frame descriptor"},
      {"cut in the header", plain.substr(0, 3), "", n, "zstd: truncated frame (3 bytes of input)"},
      {"cut in a block", plain.substr(0, plain.size() / 2), "", n, "zstd: truncated frame"},
      {"cut before the checksum", plain.substr(0, plain.size() - 4), "", n, "zstd: truncated frame"},
      {"trailing garbage", plain + "junk", "", n, "zstd:"},
      {"bomb: declares more than expected", bomb, "", 1000,
       "zstd: frame declares 20971520 bytes of content, more than the expected 1000"},
      {"bomb: undeclared size", frameWithWindow(20, std::string(5000, 'a')), "", 1000,
       "zstd: output exceeds the expected 1000 bytes"},
      {"short of the expected size", plain, "", n + 1, "want 200001"},
      {"window of 2 GiB", frameWithWindow(31, "abc"), "", 3, "zstd: frame window of 2147483648 bytes exceeds the limit of 8388608 bytes"},
      {"window of 128 MiB for a small build", frameWithWindow(27, "abc"), "", 3, "exceeds the limit of 8388608 bytes"},
      {"wrong base", d, other_base, next_n, "zstd: Restored data doesn't match checksum"},
      {"no base for a delta", d, "", next_n, "zstd:"},
      {"base given to a plain frame", plain, p.base, n, ""},  // a prefix a frame does not use is harmless
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = decompress(c.frame, c.base, c.expected);
    // Has to be tested first, because every string contains the empty one and HasSubstr would
    // accept any error text.
    if (*c.message == '\0') {
      EXPECT_FALSE(o.err) << o.err.message();
      continue;
    }
    ASSERT_TRUE(o.err);
    EXPECT_THAT(o.err.message(), HasSubstr(c.message));
    EXPECT_TRUE(Is(o.err, kZstdRejected));
    // Holds for failures too: output may be partly written before the error, but never beyond the
    // expected size.
    EXPECT_LE(static_cast<int64_t>(o.out.size()), c.expected) << "wrote past the expected size";
  }
}

// The window has to span base and output together, because the end of the output may refer back to
// the start of the base. The limit is the exponent of the next power of two, within the minimum
// and maximum: 5 + 4 = 9 MiB needs 2^24, 8 + 8 = 16 MiB fits 2^24 exactly, and one byte more needs
// 25.
TEST(ZstdForm, WindowLimit) {
  struct Case {
    int64_t base, expected;
    int log;
  } cases[] = {
      {0, 0, kZstdMinWindowLog},
      {0, 100, kZstdMinWindowLog},
      {3 << 20, 3 << 20, kZstdMinWindowLog},
      {5 << 20, 4 << 20, 24},
      {8 << 20, 8 << 20, 24},
      {(8 << 20) + 1, 8 << 20, 25},
      {int64_t{1} << 30, int64_t{1} << 30, kZstdMaxWindowLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " + " << c.expected);
    EXPECT_EQ(ZstdWindowLogLimit(c.base, c.expected), c.log);
  }
}

// The write end of the pipe stays open during the call, so the reader sees neither more data nor
// an end of input. Closing it early would turn the stall into a truncated frame and hide whether
// cancelling works.
TEST(ZstdForm, CancelStopsAStalledInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string frame = compress(buildLike(100000, 3));
  ASSERT_EQ(::write(fds[1], frame.data(), 100), 100);  // the rest never comes
  Context ctx;
  const int out = ::memfd_create("zstd-out", MFD_CLOEXEC);
  // Captures ctx by reference, so the thread must be joined before ctx goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  Error e = ZstdDecompressFile(ctx, fds[0], {}, out, 100000);
  // Joined before any check, so no early return can destroy a thread that is still joinable, which
  // would terminate the process.
  canceller.join();
  EXPECT_TRUE(Is(e, kCancelled)) << e.message();
  EXPECT_FALSE(Is(e, kZstdRejected));
  for (int fd : {fds[0], fds[1], out}) ::close(fd);
}

TEST(ZstdForm, WriteFailureIsReported) {
  const std::string data = buildLike(300000, 4);
  const int in = memfdWith(compress(data));
  // Writes to /dev/full fail with ENOSPC, which gives a real write error without filling a disk.
  const int out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  // The last argument names the output in the error text, hence "write staged file".
  Error e = ZstdDecompressFile(Context(), in, {}, out, static_cast<int64_t>(data.size()), FileOps::Real(), "staged file");
  EXPECT_THAT(e.message(), HasSubstr("write staged file: No space left on device"));
  EXPECT_FALSE(Is(e, kZstdRejected));
  ::close(in);
  ::close(out);
}

// Nine megabytes that compress fast: a random block repeated, each copy stamped with its number.
std::string large(uint32_t seed) {
  const std::string block = buildLike(64 << 10, seed);
  std::string s;
  // The number makes each copy differ and shifts the next one off the 64 KiB grid. The loop ends
  // after 144 copies: 144 * 65536 bytes plus 322 digits, 9437506 in all.
  for (int i = 0; s.size() < (9u << 20); ++i) s += block + std::to_string(i);
  return s;
}

// An output file opened for reading and writing (the mapped path from kZstdMappedOutputMin on) or
// for writing only (the buffered path).
struct OutFile {
  // Takes only the path from `dir`, which must outlive this object. Declaring the TempDir first in
  // a test ensures that the descriptor is closed before the directory object is destroyed.
  OutFile(const TempDir& dir, bool read_write) : path(dir.path() + "/out") {
    fd = ::open(path.c_str(), (read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~OutFile() { ::close(fd); }
  std::string path;
  int fd;
};

// Runs each case on both output paths and expects the same outcome from them, including the same
// errors.
TEST(ZstdForm, LargeBuildsThroughTheMappingAndBuffered) {
  const std::string base = large(11);
  std::string next = base;
  next.replace(3 << 20, 10, "0123456789");
  next.insert(5 << 20, "inserted");
  const std::string d = delta(base, next), z = compress(next);
  // A frame without its content size: the bomb check has only the output bound to go by.
  std::string unsized;
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    unsized.resize(ZSTD_compressBound(next.size()));
    // The buffer is first sized for the worst case, then cut to the length that ZSTD_compress2
    // returns.
    unsized.resize(ZSTD_compress2(c, unsized.data(), unsized.size(), next.data(), next.size()));
    ZSTD_freeCCtx(c);
  }
  std::string other_base = base;
  // One changed bit in every 4096 bytes, so any copy of at least that length from this base picks
  // up a wrong byte.
  for (size_t i = 0; i < other_base.size(); i += 4096) other_base[i] ^= 1;
  const auto n = static_cast<int64_t>(next.size());
  struct Case {
    const char* name;
    std::string frame;
    // Points at a local string to avoid copying nine megabytes per case; null means no base and
    // becomes an empty span below.
    const std::string* base;
    int64_t expected;
    const char* message;  // empty: gives `next`
  } cases[] = {
      {"delta", d, &base, n, ""},
      {"zstd form", z, nullptr, n, ""},
      {"frame without its size", unsized, nullptr, n, ""},
      {"bomb without its size", unsized, nullptr, n - 100, "zstd: output exceeds the expected"},
      {"bomb with its size", z, nullptr, n - 100, "zstd: frame declares"},
      {"short", z, nullptr, n + 100, "zstd: output is"},
      {"truncated", d.substr(0, d.size() - 10), &base, n, "zstd: truncated frame"},
      {"wrong base", d, &other_base, n, "zstd: Restored data doesn't match checksum"},
  };
  for (bool read_write : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (read_write ? ", mapped" : ", buffered"));
      // A new directory per case, so no output of an earlier case can be mistaken for this one's.
      TempDir dir;
      OutFile out(dir, read_write);
      const int in = memfdWith(c.frame);
      Error e = ZstdDecompressFile(Context(), in, c.base ? BytesOf(*c.base) : std::span<const std::byte>(), out.fd,
                                   c.expected);
      ::close(in);
      // The limit of 64 MiB is well above the nine megabytes expected. A failed read gives "?",
      // which cannot equal `next`.
      const std::string got = ReadFile(out.path, 1 << 26).value_or("?");
      if (*c.message == '\0') {
        ASSERT_FALSE(e) << e.message();
        EXPECT_TRUE(got == next);
        // Storing through a mapping does not move the file offset, so the mapped path has to set
        // it to end where the buffered path does.
        EXPECT_EQ(::lseek(out.fd, 0, SEEK_CUR), n) << "the position after the output";
      } else {
        EXPECT_THAT(e.message(), HasSubstr(c.message));
        EXPECT_TRUE(Is(e, kZstdRejected));
        EXPECT_LE(static_cast<int64_t>(got.size()), std::max(c.expected, n));
      }
    }
  }
}

// Which path a large build takes shows in whether the writes are used: a failing write stops only
// the buffered one.
TEST(ZstdForm, ALargeBuildIntoAFileOpenedForReadingGoesThroughTheMapping) {
  const std::string data = large(12);
  const std::string z = compress(data);
  FileOps failing;
  // Sets errno because the error text is derived from it: EIO appears as "Input/output error" in
  // the message checked below.
  failing.write = [](int, const void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  for (bool read_write : {true, false}) {
    SCOPED_TRACE(read_write ? "O_RDWR" : "O_WRONLY");
    TempDir dir;
    OutFile out(dir, read_write);
    const int in = memfdWith(z);
    Error e = ZstdDecompressFile(Context(), in, {}, out.fd, static_cast<int64_t>(data.size()), failing, "staged");
    ::close(in);
    if (read_write) {
      EXPECT_FALSE(e) << e.message();
      EXPECT_TRUE(ReadFile(out.path, 1 << 26).value_or("") == data);
    } else {
      EXPECT_EQ(e.message(), "write staged: Input/output error");
    }
  }
}

// The zstd command line and this code read each other's frames.
class ZstdCli : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing tool is reported once and
  // clearly.
  void SetUp() override {
    ASSERT_EQ(RunCommand("zstd --version >/dev/null 2>&1"), 0) << "the zstd command line is missing (scripts/setup)";
  }
  // The result goes between single quotes in shell commands, so names must not contain a quote.
  std::string path(const char* name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
  Pair p_;
};

TEST_F(ZstdCli, DeltaOfTheCommandLineApplies) {
  writeFile(path("base"), p_.base);
  writeFile(path("new"), p_.next);
  // --long=27 asks for a window of up to 2^27 bytes, while builds of this size are held to 8 MiB;
  // the resulting frame must still be accepted.
  for (const char* flags : {"-19", "-3", "-19 --long=27"}) {
    SCOPED_TRACE(flags);
    // -f lets each round overwrite the delta that the previous flags left behind.
    ASSERT_EQ(RunCommand(fmt::format("zstd -q -f {} --patch-from='{}' '{}' -o '{}' 2>/dev/null", flags, path("base"), path("new"),
                                     path("delta"))),
              0);
    auto frame = ReadFile(path("delta"));
    ASSERT_TRUE(frame.has_value());
    Outcome o = decompress(*frame, p_.base, static_cast<int64_t>(p_.next.size()));
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_TRUE(o.out == p_.next);
  }
  // And its plain form, also from a pipe (no content size in the frame).
  ASSERT_EQ(RunCommand(fmt::format("zstd -q -f -19 '{}' -o '{}'", path("new"), path("z"))), 0);
  ASSERT_EQ(RunCommand(fmt::format("cat '{}' | zstd -q -19 >'{}'", path("new"), path("zpipe"))), 0);
  for (const char* name : {"z", "zpipe"}) {
    SCOPED_TRACE(name);
    auto frame = ReadFile(path(name));
    ASSERT_TRUE(frame.has_value());
    // The caller's expected size is exact here, and for "zpipe" it is the only size the decoder is
    // given.
    Outcome o = decompress(*frame, "", static_cast<int64_t>(p_.next.size()));
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_TRUE(o.out == p_.next);
  }
}

TEST_F(ZstdCli, OursApplyWithTheCommandLine) {
  writeFile(path("base"), p_.base);
  writeFile(path("delta"), delta(p_.base, p_.next));
  writeFile(path("z"), compress(p_.next));
  // No window or memory option is passed, so our frames have to stay within the defaults of the
  // command line. The base must be the same one the delta was made from.
  ASSERT_EQ(RunCommand(fmt::format("zstd -q -d -f --patch-from='{}' '{}' -o '{}'", path("base"), path("delta"),
                                   path("out-delta"))),
            0);
  ASSERT_EQ(RunCommand(fmt::format("zstd -q -d -f '{}' -o '{}'", path("z"), path("out-z"))), 0);
  for (const char* name : {"out-delta", "out-z"}) {
    SCOPED_TRACE(name);
    auto out = ReadFile(path(name));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out == p_.next);
  }
}

}  // namespace
}  // namespace tavrel
