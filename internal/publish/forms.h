// The compressed forms of a released build in the publish tree: its zstd form, and deltas from
// earlier builds that devices run. `release` makes them; `verify --tree` checks them, and the plain
// build beside them, as a device would take them.
//
//   v1/update/artifacts/VERSION/OS-ARCH/tavrel-agent.zst               the zstd form
//   v1/update/artifacts/VERSION/OS-ARCH/tavrel-agent.from-SHA256.zst   a delta from the build whose
//                                                                      SHA-256 is SHA256
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/update/manifest.h"

namespace tavrel::publish {

struct FormFile {
  std::string RelPath;  // below the tree
  std::string Bytes;
};

struct ReleaseForms {
  std::optional<ArtifactForm> Zstd;
  std::map<std::string, ArtifactForm, std::less<>> Deltas;  // by the base build's SHA-256
  std::vector<FormFile> Files;  // to place into the tree before the manifest that names them
  std::string Notes;            // lines for the operator's summary
};

// The zstd form of `build` (whose SHA-256 is `build_sha256`, published at `rel` below the tree,
// served at `base_url`/`rel`) and a delta from each file of `delta_from`. A delta that is not
// smaller than the zstd form is left out, and so is a base that is this build or the same build as
// an earlier one; each such case gets a note. Errors: "read delta base FILE: <cause>", "delta from
// FILE: <zstd's reason>", "zstd form: <zstd's reason>".
Result<ReleaseForms> MakeForms(std::string_view build, const std::string& build_sha256,
                               const std::vector<std::string>& delta_from, const std::string& base_url,
                               const std::string& rel);

// Checks every file that the artifacts of `m` name, found in `tree` by its URL (TreeFileOf): the
// plain build's and each form's size and SHA-256, and that each form decompresses to the
// artifact's size and SHA-256. A delta's base is looked up by its digest among the builds of the
// tree (every v1/update/artifacts/*/*/tavrel-agent) and the files in `base_paths`; a delta whose
// base is in neither cannot be checked and is an error. Returns nothing on success. Errors name
// the entry first: "artifacts[\"linux/amd64\"].zstd: PATH: sha256 X, want Y", "...: decompressed
// to N bytes with sha256 X, want M bytes with sha256 Y", "...: <zstd's reason>",
// "artifacts[\"linux/amd64\"].deltas[\"SHA\"]: no build with that SHA-256 in TREE or among the
// --base files: give the base build with --base FILE".
Error CheckTreeFiles(const std::string& tree, const Manifest& m, const std::vector<std::string>& base_paths);

}  // namespace tavrel::publish
