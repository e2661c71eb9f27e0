// tavrelctl init: the first install layout of a device, made by the package's post-install step or
// by hand.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tavrel::device {

// The agent build that the package ships for the first layout.
inline constexpr const char* kPackagedAgentPath = "/usr/lib/tavrel/tavrel-agent";

struct InitOptions {
  std::string Root = "/opt/tavrel";         // the install root
  std::string Agent = kPackagedAgentPath;   // the first agent build, copied into both slots
  std::string Version;                      // its version, recorded beside it; empty: not recorded
};

// Lays out the install root: slots/a and slots/b, each with a copy of the agent build named
// tavrel-agent (mode 0755), `current` -> slots/a (relative), and state.json (mode 0600) naming
// that slot with nothing counted. Directories it creates get mode 0755. With a version, each slot
// that gets the build also gets a `version` file (mode 0644) naming it, as staging an update does,
// so that the running version is known from the first start.
//
// Never overwrites. Once state.json exists (whatever it holds) the root is laid out and nothing
// is touched. Before that, what an interrupted run or the operator left is kept: a slot's existing
// tavrel-agent stays, and an existing `current` pointing at slots/a or slots/b stays and becomes
// the active slot. state.json is written last, so a run that fails part-way can simply be
// repeated. Holds the slot-state lock throughout, so a supervisor never sees a half-made record.
//
// Returns one line per step: what was installed, kept or written, or that the root was already
// laid out. Errors, each before anything of the layout is written: CheckVersionText's,
// "agent PATH: <os error>",
// "agent PATH: not a regular file", "agent PATH: empty file"; "ROOT/current: not a symbolic link",
// "ROOT/current: points at X, not slots/a or slots/b". Later: "mkdir PATH: ...", "install PATH:
// ...", "lock slot state: ...", SwapCurrent's errors, "save ROOT/state.json: ...".
Result<std::string> Init(const InitOptions& opts);

}  // namespace tavrel::device
