// Staging a build into a slot: download, size and digest checks, and the atomic install of the
// slot's executable with its version file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"

namespace tavrel {

class HttpClient;

// The identity of the two refusals of a build that arrived whole: longer than announced, or with
// another SHA-256. Every other failure of a download leaves the build worth another try.
extern const Error kArtifactRejected;
// The build did not arrive whole: a bad URL, a transport error or time-out, a status other than
// 200, a body cut short. Worth fetching again.
extern const Error kDownloadFailed;

// A downloaded and checked build waiting in SLOT_DIR/tavrel-agent.tmp: mode 0755, synced and
// closed. Nothing executes that name, so it may be written without the slot-state lock. The
// temporary file is removed when the object goes without a successful Install.
class StagedBuild {
 public:
  StagedBuild(std::string slot_dir, const FileOps& ops);
  StagedBuild(StagedBuild&& o) noexcept;
  StagedBuild& operator=(StagedBuild&&) = delete;
  StagedBuild(const StagedBuild&) = delete;
  ~StagedBuild();

  const std::string& slotDir() const { return dir_; }
  // Whether Install got as far as replacing the slot's executable.
  bool replaced() const { return !pending_; }
  // Puts the build in place over SLOT_DIR/tavrel-agent, with `version` (when set) in
  // SLOT_DIR/version: InstallSlotBuild, in its order and with its errors.
  Error Install(const std::optional<std::string>& version);

 private:
  std::string dir_;
  const FileOps* ops_;
  bool pending_ = true;  // the temporary file is still ours to remove
};

// Downloads `url` with BoundedClient(client, 300 s) into
// SLOT_DIR/tavrel-agent.tmp, writing and hashing in one pass, and checks size and SHA-256; then
// fchmod 0755, fsync and close, so mode and bytes are durable together. A leftover temporary name
// is removed first and the file created exclusively without following links. Reading stops once
// more than `size` bytes have arrived, so an endless body cannot fill the disk. An error names the
// step that failed ("download artifact: <cause>"). A build that arrived whole but is not the one
// announced (a wrong size, a body longer than `size`, a wrong digest) is kArtifactRejected: it is
// not worth fetching again; one that did not arrive whole is kDownloadFailed. The temporary file is removed on every failure.
Result<StagedBuild> DownloadArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                                     const std::string& sha256, int64_t size, const std::string& slot_dir,
                                     const FileOps& ops = FileOps::Real());

// The SHA-256 (lower-case hex) of SLOT_DIR/tavrel-agent, read without following a link;
// ReadLayoutFile's errors.
Result<std::string> InstalledDigest(const std::string& slot_dir);

// DownloadArtifact, then Install with `version`.
Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir,
                    const std::optional<std::string>& version = std::nullopt, const FileOps& ops = FileOps::Real());

}  // namespace tavrel
