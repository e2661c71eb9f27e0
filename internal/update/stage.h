// Staging a build into a slot: download, size and digest checks, and the atomic install of the
// slot's executable.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tavrel {

class HttpClient;

// Downloads `url` with `client` (or, when null, a client with a 300 s limit) into
// SLOT_DIR/tavrel-agent.tmp, writing and hashing in one pass, checks size and SHA-256, then
// installs it as SLOT_DIR/tavrel-agent (fsync, rename, directory fsync, chmod 0755). Reading stops
// once more than `size` bytes have arrived, so an endless body cannot fill the disk. Errors:
// "build download request: %w", "download artifact: %w", "download artifact: status %d",
// "create staged tmp: %w", "stream artifact: %w", "staged size %d != manifest size %d",
// "staged sha256 mismatch: got %s want %s", "fsync staged: %w", "close staged: %w",
// "rename staged: %w", "sync slot dir: %w", "chmod staged: %w". The temporary file is removed on
// every failure before the rename.
Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir);

}  // namespace tavrel
