#include "internal/update/apply.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/supervise/slots.h"
#include "internal/update/stage.h"

namespace tavrel {

namespace {

// Stop when set, else SIGTERM to the own process.
Error stop(const UpdateTarget& target) {
  if (target.Stop) return target.Stop();
  if (::kill(::getpid(), SIGTERM) != 0) return Error::Errno(errno, "kill");
  return {};
}

}  // namespace

Error ApplyUpdate(const Context& ctx, const UpdateTarget& target, const HttpClient* client, const Artifact& artifact,
                  const std::string& version) {
  auto lock = SlotStateLock::Acquire(target.Root);
  if (!lock) return Error::Wrap(lock.error(), "load state");
  auto st = LoadState(StatePath(target.Root));
  if (!st) return Error::Wrap(st.error(), "load state");
  const std::string slot = st->OtherSlot();
  if (Error e = StageArtifact(ctx, client, artifact.URL, artifact.SHA256, artifact.Size,
                              SlotDir(target.Root, slot)))
    return Wrapf(e, "stage {} into slot {}", version, slot);
  st->ActiveSlot = slot;
  st->StagedVersion = version;
  st->BootCount = 0;
  if (Error e = SaveState(StatePath(target.Root), *st)) return Error::Wrap(e, "save state");
  if (Error e = SwapCurrent(target.Root, slot)) return Error::Wrap(e, "swap current");
  LogPrintf(target.Log.get(), "TAVREL_UPDATE staged version=%s slot=%s", version.c_str(), slot.c_str());
  if (Error e = stop(target)) return Error::Wrap(e, "signal self");
  return {};
}

}  // namespace tavrel
