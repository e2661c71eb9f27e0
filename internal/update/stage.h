// Staging a build into a slot: download, size and digest checks, and the atomic install of the
// slot's executable with its version file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/update/manifest.h"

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

// One way of getting a build: the file to download, and whether it is a zstd frame (with the
// active slot's build as its base for a delta) or the build itself.
struct BuildForm {
  std::string Name;  // "delta", "zstd" or "plain"
  ArtifactForm File;
  bool operator==(const BuildForm&) const = default;
};

// The forms to try, best first: the delta whose base is `active_digest` (the SHA-256 of the build
// the active slot runs; empty: unknown), then the zstd form, then the plain build, which is always
// last. A compressed entry without a URL or with a size below 1 is left out.
std::vector<BuildForm> ChooseForms(const Artifact& artifact, std::string_view active_digest);

// How a download goes on after a cut, and where it logs.
struct StageOptions {
  Logger* Log = nullptr;  // null: nothing is logged
  // The active slot's build, the base of a delta (only read); empty: no delta is tried.
  std::string BaseBuild;
  // Tries to resume within one call after a transfer that had delivered bytes was cut, the first
  // after `ResumeBackoff`, each further one after twice the previous wait.
  int ResumeTries = 3;
  int64_t ResumeBackoff = kSecond;
  // The record beside the kept file is brought up to date after this many new bytes (the file
  // synced first), and when a transfer ends early.
  int64_t CheckpointBytes = 4 << 20;
};

// Downloads the build of release `version` (`artifact`) into SLOT_DIR/tavrel-agent.tmp, as
// DownloadArtifact does, through the first form of ChooseForms (with the digest of
// opts.BaseBuild) that succeeds. Each form's file arrives in SLOT_DIR/tavrel-agent.part beside its
// record (layout.h's PartialDownload), so a cut transfer goes on with a Range request from the
// bytes the record claims, in this call (opts) or a later one, even after a kill or a power cut:
// the kept prefix is hashed again from the file first. A 200 answer to a Range request or a
// changed validator starts the file again from zero; a 416, a range that does not fit, or a whole
// resumed file with the wrong digest does so once, and then fails. A compressed form is
// decompressed once its file is whole and checked to be the digest it claims; the result must
// match the artifact's size and SHA-256. A failed form is logged ("update: FORM form failed:
// WHY; trying NEXT") and the next one tried, except after a cut transfer that had delivered
// bytes: then the call fails and the file stays for the next call. The plain form's refusals of a
// whole build are kArtifactRejected, as in DownloadArtifact.
Result<StagedBuild> DownloadRelease(const Context& ctx, const HttpClient* client, const Artifact& artifact,
                                    const std::string& version, const std::string& slot_dir,
                                    const StageOptions& opts = {}, const FileOps& ops = FileOps::Real());

// The plain form of DownloadRelease: `url` with BoundedClient(client, 300 s) arrives in
// SLOT_DIR/tavrel-agent.part, written and hashed in one pass, and is checked for
// size and SHA-256; then fchmod 0755, fsync, close and the rename to SLOT_DIR/tavrel-agent.tmp, so
// mode and bytes are durable together. A leftover tavrel-agent.tmp is removed once the server has
// answered, and files are created exclusively without following links. Reading stops once more
// than `size` bytes have arrived, so an endless body cannot fill the disk. An error names the step
// that failed ("download artifact: <cause>"). A build that arrived whole but is not the one
// announced (a wrong size, a body longer than `size`, a wrong digest) is kArtifactRejected: it is
// not worth fetching again, and its file goes; one that did not arrive whole is kDownloadFailed,
// and what did arrive stays for a resume.
Result<StagedBuild> DownloadArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                                     const std::string& sha256, int64_t size, const std::string& slot_dir,
                                     const FileOps& ops = FileOps::Real(), const StageOptions& opts = {});

// The SHA-256 (lower-case hex) of SLOT_DIR/tavrel-agent, read without following a link;
// ReadLayoutFile's errors.
Result<std::string> InstalledDigest(const std::string& slot_dir);

// DownloadArtifact, then Install with `version`.
Error StageArtifact(const Context& ctx, const HttpClient* client, const std::string& url,
                    const std::string& sha256, int64_t size, const std::string& slot_dir,
                    const std::optional<std::string>& version = std::nullopt, const FileOps& ops = FileOps::Real(),
                    const StageOptions& opts = {});

}  // namespace tavrel
