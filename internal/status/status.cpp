/*
 * Turns one snapshot of the supervisor's state into JSON and a one-line summary, and reads that
 * JSON back. EncodeStatus and EncodeStatusView build on the same small writers, so the parts they
 * share look alike in both documents, and DecodeStatus reads what EncodeStatus writes, so a new
 * key has to be added to both. StatusBoard holds the live snapshot under a mutex: Change edits it
 * and then publish sends the summary line and replaces the file, each only when its text differs
 * from the last. CarryOver has to run before the first Change, because that Change replaces the
 * file the old records are read from.
 */
#include "internal/status/status.h"

#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/json/json.h"

namespace tavrel {

std::string FormatTime(int64_t unix_nanos) {
  if (unix_nanos == 0) return "";
  const UnixTime t = UnixTimeFromNanos(unix_nanos);
  const time_t sec = static_cast<time_t>(t.Sec);
  struct tm tm {};
  if (::gmtime_r(&sec, &tm) == nullptr) return "";
  char buf[40];
  // Fractions of a second are dropped here. Nanoseconds in 64 bits reach only the years 1677 to
  // 2262, so the year has four digits and the text is 20 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseTimeNanos(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  int64_t nanos = 0;
  // The seconds are scaled with an overflow check because RFC 3339 allows years that nanoseconds
  // cannot hold. The year 2300 is about 1.04e10 seconds, or 1.04e19 nanoseconds, above the limit
  // of about 9.22e18, so it gives nullopt instead of a wrapped time.
  if (__builtin_mul_overflow(t->Sec, kSecond, &nanos) || __builtin_add_overflow(nanos, int64_t{t->Nsec}, &nanos))
    return std::nullopt;
  return nanos;
}

namespace {

// Zero means "no time" and becomes null, never 1970. Other times lose their fraction, so a decoded
// snapshot need not equal the one that was encoded.
void timeValue(json::Writer& w, int64_t nanos) {
  if (nanos == 0) {
    w.null();
  } else {
    w.string(FormatTime(nanos));
  }
}

Error readTime(const json::Fields& f, std::string_view name, int64_t& out) {
  std::string text;
  if (Error e = f.readString(name, text)) return e;
  // An empty text leaves `out` as the caller set it, which for a fresh snapshot is 0, "none".
  if (text.empty()) return {};
  // The text is parsed here once more than needed so that bad syntax and a valid time out of range
  // get different messages; ParseTimeNanos returns nullopt for both.
  if (!ParseRFC3339(text)) return Error::New(std::string(name) + ": not an RFC 3339 time");
  auto nanos = ParseTimeNanos(text);
  if (!nanos) return Error::New(std::string(name) + ": time out of range");
  out = *nanos;
  return {};
}

// The operator group's id from /etc/group. Read directly: the programs are static, and the C
// library's name service modules cannot be loaded into a static program.
std::optional<gid_t> operatorGroup() {
  auto text = ReadFile("/etc/group");
  if (!text) return std::nullopt;
  // The colon belongs to the prefix so that a group whose name merely starts with the same letters
  // does not match.
  const std::string prefix = std::string(kOperatorGroup) + ":";
  for (std::string_view rest = *text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(prefix)) continue;
    // name:password:gid:members
    size_t a = line.find(':', prefix.size());
    if (a == std::string_view::npos) return std::nullopt;
    // For "tavrel:x:990:ann" the prefix is 7 long, `a` is 8 and the next colon is at 12, so 12 - 8
    // - 1 = 3 characters, "990", are taken. Without a further colon the count is huge and substr
    // stops at the end of the line.
    std::string_view num = line.substr(a + 1, line.find(':', a + 1) - a - 1);
    // Nine digits are at most 999,999,999, which fits gid_t, so the sum below cannot overflow. A
    // malformed id counts as no group, and publish then uses the mode for that case.
    if (num.empty() || num.size() > 9) return std::nullopt;
    gid_t g = 0;
    for (char ch : num) {
      if (ch < '0' || ch > '9') return std::nullopt;
      g = g * 10 + static_cast<gid_t>(ch - '0');
    }
    return g;
  }
  return std::nullopt;
}

// Returns nullptr both for an absent or null key and for a value of the wrong type; only `err`
// tells them apart, so callers have to check it before they trust the result.
const json::Value* objectOrNull(const json::Fields& f, std::string_view name, Error& err) {
  const json::Value* v = f.get(name);
  if (v == nullptr || v->kind() == json::Value::Kind::Null) return nullptr;
  if (v->kind() != json::Value::Kind::Object) {
    err = Error::New(std::string(name) + ": not an object");
    return nullptr;
  }
  return v;
}

}  // namespace

namespace {

// The parts that the status file and the status view share, written once.
void writeSlotState(json::Writer& w, const StatusSnapshot& s) {
  w.key("active_slot").string(s.ActiveSlot);
  w.key("running_version").string(s.RunningVersion);
  w.key("committed").boolean(s.Committed);
  w.key("boot_count").integer(s.BootCount);
  w.key("bad_versions").stringList(s.BadVersions);
}

void writeAgent(json::Writer& w, const StatusSnapshot& s) {
  w.key("agent");
  // With no agent the start time is not written either, so a stale AgentStarted does not survive a
  // trip through the file.
  if (s.AgentPid == 0) {
    w.null();
  } else {
    w.beginObject().key("pid").integer(s.AgentPid).key("started");
    timeValue(w, s.AgentStarted);
    w.endObject();
  }
}

void writeChecks(json::Writer& w, const StatusSnapshot& s) {
  w.key("last_check");
  if (!s.LastCheck) {
    w.null();
  } else {
    w.beginObject().key("time");
    timeValue(w, s.LastCheck->Time);
    w.key("action").string(s.LastCheck->Action);
    w.key("reason").string(s.LastCheck->Reason);
    w.key("error").string(s.LastCheck->Error);
    w.endObject();
  }
  w.key("next_check");
  timeValue(w, s.NextCheck);
  w.key("last_update");
  if (!s.LastUpdate) {
    w.null();
  } else {
    w.beginObject().key("time");
    timeValue(w, s.LastUpdate->Time);
    w.key("version").string(s.LastUpdate->Version);
    w.endObject();
  }
}

// What the status file and the view add after the checks: the last revert, the last event, the
// watchdog, the update service in use.
void writeHistoryAndWatchdog(json::Writer& w, const StatusSnapshot& s) {
  w.key("last_revert");
  if (!s.LastRevert) {
    w.null();
  } else {
    w.beginObject().key("time");
    timeValue(w, s.LastRevert->Time);
    w.key("version").string(s.LastRevert->Version).key("reason").string(s.LastRevert->Reason).endObject();
  }
  w.key("last_event");
  if (!s.LastEvent) {
    w.null();
  } else {
    WriteEvent(w, *s.LastEvent);
  }
  // "armed" is derived from the timeout for the reader's convenience; DecodeStatus takes only
  // "usec" and does not look at it.
  w.key("watchdog").beginObject().key("armed").boolean(s.WatchdogUsec > 0).key("usec").integer(s.WatchdogUsec);
  w.key("last_keepalive");
  timeValue(w, s.LastKeepAlive);
  w.endObject();
}

void writeStringOrNull(json::Writer& w, bool present, const std::string& text) {
  if (present) {
    w.string(text);
  } else {
    w.null();
  }
}

}  // namespace

// The output depends on the snapshot alone, with no current time in it. publish relies on this:
// equal bytes mean that nothing changed and no write is needed.
std::string EncodeStatus(const StatusSnapshot& s) {
  json::Writer w;
  w.beginObject();
  w.key("pid").integer(s.Pid);
  w.key("pid_start").integer(s.PidStart);
  w.key("started");
  timeValue(w, s.Started);
  w.key("checker").string(s.CheckerEnabled ? "enabled" : "disabled");
  writeSlotState(w, s);
  writeAgent(w, s);
  w.key("last_report");
  timeValue(w, s.LastReport);
  writeChecks(w, s);
  writeHistoryAndWatchdog(w, s);
  w.key("api_base").string(s.APIBase);
  w.endObject();
  return w.str() + "\n";
}

// Null stands for "not known" throughout, so that a default left in the snapshot is not shown as a
// fact. SlotStateRead decides this for the staged version and the slots, Live for what only the
// status file can tell.
std::string EncodeStatusView(const StatusView& v) {
  const StatusSnapshot& s = v.Status;
  json::Writer w;
  w.beginObject();
  writeSlotState(w, s);
  w.key("staged_version");
  writeStringOrNull(w, v.SlotStateRead, v.StagedVersion);
  w.key("slots");
  if (v.SlotStateRead) {
    w.beginObject();
    for (const SlotShown& slot : v.Slots)
      w.key(slot.Name).beginObject().key("version").string(slot.Version).key("proven").boolean(slot.Proven).endObject();
    w.endObject();
  } else {
    w.null();
  }
  w.key("updates_wait");
  writeStringOrNull(w, !v.UpdatesWait.empty(), v.UpdatesWait);
  w.key("open_release");
  if (v.OpenRelease) {
    w.beginObject().key("seq").integer(v.OpenRelease->Seq).key("version").string(v.OpenRelease->Version).endObject();
  } else {
    w.null();
  }
  writeChecks(w, s);
  w.key("checker");
  // Without the status file CheckerEnabled is just its default, false; printing "disabled" would
  // claim something nobody read.
  writeStringOrNull(w, v.Live, s.CheckerEnabled ? "enabled" : "disabled");
  writeAgent(w, s);
  w.key("last_report");
  timeValue(w, s.LastReport);
  w.key("supervisor").beginObject().key("pid").integer(s.Pid).key("running").boolean(v.SupervisorRunning);
  w.key("started");
  timeValue(w, s.Started);
  w.endObject();
  w.key("sources").beginObject().key("state").string(v.SlotStateRead ? "state.json" : "status file");
  w.key("live").string(v.Live ? "status file" : "none").endObject();
  writeHistoryAndWatchdog(w, s);
  w.key("api_base");
  writeStringOrNull(w, v.Live, s.APIBase);
  w.key("signing_keys").beginObject().key("version").integer(v.SigningKeys.Version);
  w.key("expires").string(v.SigningKeys.Expires).key("error").string(v.SigningKeys.Error).endObject();
  w.key("reports");
  const ReportsShown& r = v.Reports;
  // Three cases: log read and no URL gives null (reports off); log read with a URL gives the URL
  // and the count waiting; log not read gives an object with both null and the error, so that a
  // read failure does not look like reports being off.
  if (r.Read && r.URL.empty()) {
    w.null();
  } else {
    w.beginObject().key("url");
    writeStringOrNull(w, r.Read, r.URL);
    w.key("waiting");
    if (r.Read) {
      w.integer(r.Waiting);
    } else {
      w.null();
    }
    w.key("error").string(r.Error).endObject();
  }
  w.endObject();
  return w.str() + "\n";
}

// Reads run in a chain that stops at an error, and a failure returns the error alone, never a
// half-filled snapshot.
Result<StatusSnapshot> DecodeStatus(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return Fail(v.error());
  if (v->kind() != json::Value::Kind::Object) return Fail(Error::New("status: not an object"));
  json::Fields f(*v, {"pid", "pid_start", "started", "checker", "active_slot", "running_version", "committed",
                      "boot_count", "bad_versions", "agent", "last_report", "last_check", "next_check",
                      "last_update", "last_revert", "last_event", "watchdog", "api_base"});
  StatusSnapshot s;
  std::string checker;
  Error err;
  if (!err) err = f.readInt("pid", s.Pid);
  if (!err) err = f.readInt("pid_start", s.PidStart);
  if (!err) err = readTime(f, "started", s.Started);
  if (!err) err = f.readString("checker", checker);
  if (!err) err = f.readString("active_slot", s.ActiveSlot);
  if (!err) err = f.readString("running_version", s.RunningVersion);
  if (!err) err = f.readBool("committed", s.Committed);
  if (!err) err = f.readInt("boot_count", s.BootCount);
  if (!err) err = f.readStringList("bad_versions", s.BadVersions);
  if (!err) err = readTime(f, "last_report", s.LastReport);
  if (!err) err = readTime(f, "next_check", s.NextCheck);
  if (!err) err = f.readString("api_base", s.APIBase);
  if (err) return Fail(err);
  // Every word but "enabled" counts as off, an empty one included.
  s.CheckerEnabled = checker == "enabled";
  if (const json::Value* a = objectOrNull(f, "agent", err)) {
    json::Fields af(*a, {"pid", "started"});
    if (!err) err = af.readInt("pid", s.AgentPid);
    if (!err) err = readTime(af, "started", s.AgentStarted);
  }
  if (const json::Value* c = objectOrNull(f, "last_check", err)) {
    json::Fields cf(*c, {"time", "action", "reason", "error"});
    CheckRecord r;
    if (!err) err = readTime(cf, "time", r.Time);
    if (!err) err = cf.readString("action", r.Action);
    if (!err) err = cf.readString("reason", r.Reason);
    if (!err) err = cf.readString("error", r.Error);
    // The record is stored even when one of its reads failed; that does no harm, since the check
    // of `err` at the end then discards the whole snapshot.
    s.LastCheck = r;
  }
  if (const json::Value* u = objectOrNull(f, "last_update", err)) {
    json::Fields uf(*u, {"time", "version"});
    UpdateRecord r;
    if (!err) err = readTime(uf, "time", r.Time);
    if (!err) err = uf.readString("version", r.Version);
    s.LastUpdate = r;
  }
  if (const json::Value* r = objectOrNull(f, "last_revert", err)) {
    json::Fields rf(*r, {"time", "version", "reason"});
    RevertShown shown;
    if (!err) err = readTime(rf, "time", shown.Time);
    if (!err) err = rf.readString("version", shown.Version);
    if (!err) err = rf.readString("reason", shown.Reason);
    s.LastRevert = shown;
  }
  // DecodeEvent can succeed and still hold no event, when the kind is unknown to this release.
  // LastEvent then stays empty and the rest of the file is still used. An actual decoding error
  // fails the whole file.
  if (const json::Value* e = objectOrNull(f, "last_event", err); e && !err) {
    auto event = DecodeEvent(*e);
    if (!event) {
      err = Error::Wrap(event.error(), "last_event");
    } else {
      s.LastEvent = std::move(*event);
    }
  }
  if (const json::Value* wd = objectOrNull(f, "watchdog", err)) {
    json::Fields wf(*wd, {"armed", "usec", "last_keepalive"});
    if (!err) err = wf.readInt("usec", s.WatchdogUsec);
    if (!err) err = readTime(wf, "last_keepalive", s.LastKeepAlive);
  }
  if (err) return Fail(err);
  return s;
}

// Builds the line from left to right: agent state, last check, next check. A snapshot with version
// 1.4.0, slot a, a commit and a running agent starts with "agent 1.4.0 (slot a, committed)
// running".
std::string StatusLine(const StatusSnapshot& s, int64_t now) {
  std::string line;
  const std::string agent = s.RunningVersion == "unknown" ? "agent of unknown version" : "agent " + s.RunningVersion;
  if (s.ActiveSlot.empty()) {
    line = "starting";  // the slot state is not loaded yet
  } else if (s.AgentPid != 0) {
    line = agent + " (slot " + s.ActiveSlot + ", " + (s.Committed ? "committed" : "not committed") + ") running";
  } else {
    line = agent + " (slot " + s.ActiveSlot + ") not running";
  }
  // Leaves early so that a last check carried over from an earlier run is not shown while checks
  // are off.
  if (!s.CheckerEnabled) return line + "; update checks off";
  if (s.LastCheck) {
    const CheckRecord& c = *s.LastCheck;
    line += "; last check " + FormatTime(c.Time) + " ";
    // The error quotes peers; the service manager's notify protocol ends a field at a line feed.
    line += c.Error.empty() ? c.Action + "/" + c.Reason
                            : "failed: " + EscapeLogText(Clip(c.Error, kErrorTextMaxBytes));
  }
  // A next check that has passed by more than a second is left out rather than shown as still to
  // come. With `now` at 100 s, 99 s is still shown and 98 s is not.
  if (s.NextCheck != 0 && s.NextCheck >= now - kSecond) line += "; next check " + FormatTime(s.NextCheck);
  return line;
}

int64_t ProcessStartTicks(int64_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name in field 2 may hold spaces and parentheses: count fields after the last ')'.
  size_t p = stat->rfind(')');
  if (p == std::string::npos) return 0;
  std::string_view rest = std::string_view(*stat).substr(p + 1);
  // The first word after the parenthesis is field 3, and `field` is raised before the comparison,
  // so 22 is reached at the twentieth word.
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    if (++field == 22) {
      int64_t v = 0;
      for (char ch : rest.substr(i, j - i)) {
        // Anything but digits makes the value unknown rather than partly read.
        if (ch < '0' || ch > '9') return 0;
        v = v * 10 + (ch - '0');
      }
      return v;
    }
    i = j;
  }
  return 0;
}

StatusBoard::StatusBoard(std::string path, std::function<void(std::string_view)> notify, std::shared_ptr<Logger> log)
    : path_(std::move(path)), notify_(std::move(notify)), log_(std::move(log)) {}

// A missing or undecodable file is simply ignored. The file is read before the mutex is taken, and
// a record this run has already set wins over the old one. Nothing is published here; the values
// go out with the next Change.
void StatusBoard::CarryOver() {
  auto bytes = ReadFile(path_);
  if (!bytes) return;
  auto old = DecodeStatus(*bytes);
  if (!old) return;
  std::lock_guard lock(mu_);
  if (!s_.LastCheck) s_.LastCheck = old->LastCheck;
  if (!s_.LastUpdate) s_.LastUpdate = old->LastUpdate;
  if (!s_.LastRevert) s_.LastRevert = old->LastRevert;
}

// `change` and the notify callback both run with the mutex held, and the mutex is not recursive,
// so neither may call back into this board.
void StatusBoard::Change(const std::function<void(StatusSnapshot&)>& change, bool report_only) {
  std::lock_guard lock(mu_);
  change(s_);
  publish(report_only);
}

// Returns a copy, so the caller can read it at leisure without holding up writers.
StatusSnapshot StatusBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

// Needs mu_ held. The summary line goes first, so neither the report gap nor a failed file write
// holds it back.
void StatusBoard::publish(bool report_only) {
  const std::string line = StatusLine(s_, Time.wall());
  if (line != line_ && notify_) {
    line_ = line;
    notify_("STATUS=" + line);
  }
  if (report_only) {
    const int64_t mono = Time.mono();
    // With a gap of 30 s, a report written at 0 s lets one at 10 s return here, and one at 30 s is
    // written. The skipped value stays in the snapshot and goes out with a later write; no timer
    // brings it forward. The gap applies to the whole call, so a caller that changes other fields
    // must not pass report_only.
    if (lastReportWrite_ && mono - *lastReportWrite_ < kReportWriteGap) return;
    lastReportWrite_ = mono;
  }
  std::string bytes = EncodeStatus(s_);
  // written_ is set only after a successful rename, so after a failure the next change tries again
  // even when the content is the same.
  if (bytes == written_) return;

  // A fixed temporary name is enough: this board is the file's only writer, under its mutex. The
  // file lives on a tmpfs, so there is no sync.
  Error err;
  if (Error e = MkdirAll(DirName(path_), 0755)) err = Error::Wrap(e, "mkdir");
  const std::string tmp = path_ + ".tmp";
  // The group is looked up on each write, so one created while the supervisor runs takes effect at
  // the next written change.
  const std::optional<gid_t> gid = err ? std::nullopt : operatorGroup();
  const mode_t mode = gid ? 0640 : 0644;
  int fd = -1;
  if (!err) {
    ::unlink(tmp.c_str());
    // A leftover from a run that was killed has just been removed, so O_EXCL guarantees a new
    // file. It starts as 0600, closed to other users until its group and mode are set.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) err = Error::Errno(errno, "create " + tmp);
  }
  // The owner stays as it is (-1). The group is set before the mode, since otherwise 0640 would
  // briefly let the process's own group read the file.
  if (!err && gid && ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) err = Error::Errno(errno, "chown " + tmp);
  // Set explicitly because the umask would trim a mode given to open.
  if (!err && ::fchmod(fd, mode) != 0) err = Error::Errno(errno, "chmod " + tmp);
  if (!err) err = WriteAll(fd, bytes, tmp);
  // close comes before the test of `err` so that the descriptor is released after an earlier
  // failure too, while the first error is the one kept.
  if (fd >= 0 && ::close(fd) != 0 && !err) err = Error::Errno(errno, "close " + tmp);
  // The rename swaps the file in one step: a reader sees the old content or the new, never a part.
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) err = Error::Errno(errno, "rename " + tmp);
  if (err) {
    ::unlink(tmp.c_str());
    // A failure that repeats with the same message is logged once, so a full or missing file
    // system does not flood the log.
    if (err.message() != lastError_) LogPrintf(log_.get(), "supervisor: status file: {}", err.message());
    lastError_ = err.message();
    return;
  }
  // Forgetting the message on success means that the same failure is logged again if it returns
  // later.
  lastError_.clear();
  written_ = std::move(bytes);
}

}  // namespace tavrel
