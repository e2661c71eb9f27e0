// The compressed forms of a build: its zstd frame, and a delta (a zstd frame whose raw-content
// prefix is an earlier build, as `zstd --patch-from=BASE` makes it). The device decompresses what it
// downloaded; the publisher compresses what it releases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace tavrel {

// The identity of every refusal of a frame's content: garbage, truncation, a window beyond the
// limit, the wrong base, output past or short of the expected size. Other failures (reading,
// writing, cancellation) are not marked with it.
extern const Error kZstdRejected;

// The largest window a frame may ask for, whatever its sizes.
inline constexpr int kZstdMaxWindowLog = 30;  // 1 GiB
// The window a frame may always ask for: zstd's window at level 19 when the input's size is not
// known to the compressor (a stream from a pipe).
inline constexpr int kZstdMinWindowLog = 23;  // 8 MiB

// The window log a frame that rebuilds `expected_size` bytes from `base_size` bytes of base may
// ask for: base + output rounded up to a power of two, at least kZstdMinWindowLog, at most
// kZstdMaxWindowLog.
int ZstdWindowLogLimit(int64_t base_size, int64_t expected_size);

// From this expected size on, output into a regular file opened O_RDWR goes through a shared
// mapping of it (see ZstdDecompressFile).
inline constexpr int64_t kZstdMappedOutputMin = int64_t{8} << 20;

// Decompresses the zstd frames read from `in_fd` (from its position to its end) and writes exactly
// `expected_size` bytes to `out_fd` (at its position). `base` is the raw-content prefix of a delta
// (`zstd --patch-from`); empty for a plain zstd form. It is only read, and must stay mapped and
// unchanged during the call.
//
// Bounds: a frame whose window exceeds ZstdWindowLogLimit is refused before any output; output
// beyond `expected_size` is refused before it is written (so a bomb writes at most expected_size
// bytes). `ctx` is checked between blocks of input; a cancel returns kCancelled.
//
// Memory besides `base`: a frame's matches reach back over its whole window (for a delta, over the
// whole new build), which the decoder must keep. When `out_fd` is a regular file opened O_RDWR (not
// O_APPEND) at a page-aligned position and `expected_size` is at least kZstdMappedOutputMin, the
// output's blocks are reserved first (posix_fallocate: a full disk fails at once) and the decoder
// writes straight into a shared mapping of the file, which serves as its window: the process keeps
// about 8 MiB of it resident, whatever the build's size (`ops.write` is not used then). Otherwise
// the decoder keeps its window in its own memory, up to the frame's content size and never above
// the limit, and writes through `ops.write`; plus about 256 KiB of buffers either way.
//
// Errors (each marked kZstdRejected unless it is I/O or cancellation): "zstd: empty input",
// "zstd: truncated frame (N bytes of input)", "zstd: frame window of N bytes exceeds the limit of
// M bytes", "zstd: output exceeds the expected N bytes", "zstd: output is N bytes, want M",
// "zstd: <libzstd's reason>" (e.g. "Restored data doesn't match checksum" for a wrong base),
// "read zstd input: <errno>", "write <out_name>: <errno>", "map <out_name>: <errno>". On success
// `out_fd`'s position is after the output. On failure `out_fd` may hold a prefix of the output
// (with a mapping: followed by zeros up to `expected_size`): the caller discards it.
Error ZstdDecompressFile(const Context& ctx, int in_fd, std::span<const std::byte> base, int out_fd,
                         int64_t expected_size, const FileOps& ops = FileOps::Real(),
                         std::string_view out_name = "decompressed build");

// The publisher's side. Both frames carry the content size and a checksum of the content.
// Level of both forms.
inline constexpr int kZstdLevel = 19;

// `data` as one zstd frame at kZstdLevel. Errors: "zstd compress: <reason>".
Result<std::string> ZstdCompress(std::string_view data);

// `data` as one zstd frame with `base` as its raw-content prefix, made as `zstd --patch-from=BASE
// -19` makes it: long-distance matching, and a window that covers base and data (the window log of
// ZstdWindowLogLimit, so ZstdDecompressFile accepts it). Errors: "zstd delta: <reason>".
Result<std::string> ZstdCompressDelta(std::string_view base, std::string_view data);

// A view of a string's bytes, e.g. as ZstdDecompressFile's base.
inline std::span<const std::byte> BytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace tavrel
