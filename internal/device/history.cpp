#include "internal/device/history.h"

#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"
#include "internal/status/events.h"

namespace tavrel::device {

Result<std::string> ShowHistory(const std::string& path_or_default, bool as_json) {
  const std::string path = OrDefault(path_or_default, kEventLogPath);
  // LoadEventLog takes a missing file for an empty log; here it means nothing was recorded.
  if (auto probe = ReadFile(path, 1); !probe && Is(probe.error(), kNotFound))
    return Fail(Errorf("no history: {} does not exist yet (nothing was installed, committed, reverted, failed or "
                       "refused on this device)",
                       path));
  auto log = LoadEventLog(path);
  if (!log) {
    if (Is(log.error(), kEventLogDamaged))
      return Fail(Error::Mark(Errorf("event log {} is damaged: {} (the supervisor sets it aside as {}.bad and starts "
                                     "a fresh one at its next event)",
                                     path, log.error().message(), path),
                              kEventLogDamaged));
    if (log.error().errnum() == EACCES)
      return Fail(Error::WithCause(log.error().message() + " (the event log is readable by root only)", log.error()));
    return Fail(log.error());
  }
  if (as_json) {
    json::Writer w;
    w.beginArray();
    for (const Event& e : log->Events) WriteEvent(w, e);
    w.endArray();
    return w.str() + "\n";
  }
  std::string out;
  for (const Event& e : log->Events) out += FormatEvent(e) + "\n";
  return out;
}

}  // namespace tavrel::device
