#include "internal/device/status.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/net/url.h"
#include "internal/supervise/layout.h"
#include "internal/supervise/slots.h"
#include "internal/status/events.h"
#include "internal/status/status.h"
#include "internal/update/trust.h"
#include "internal/update/updatestate.h"

namespace tavrel::device {

namespace {

// The command name the kernel keeps (at most 15 bytes).
constexpr std::string_view kSupervisorComm = "tavrel-supervis";

// Whether `pid` is the supervisor that wrote `s`: same start time after boot, same program.
bool isOurSupervisor(int64_t pid, const StatusSnapshot& s) {
  // Pids are reused, so the start time has to match too. A PidStart of 0 is refused outright: a
  // snapshot without a start time matches no process, whatever ProcessStartTicks returns.
  if (pid <= 0 || s.PidStart == 0 || ProcessStartTicks(pid) != s.PidStart) return false;
  auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  // The kernel ends comm with a line feed, hence the trim. "tavrel-supervisor" has 17 characters,
  // so only its first 15 can be compared. If the process exits before this read, the read fails
  // and the answer is false.
  return comm && TrimSpace(*comm) == kSupervisorComm;
}

std::string orNone(int64_t t) { return t == 0 ? "none" : FormatTime(t); }

// Why updates wait, when they do: the running build has not proven itself yet.
std::string updatesWait(const State& slots, const std::string& running_version, const std::string& root) {
  // An empty result means that nothing waits; Status tests for that in both output forms.
  if (slots.Proven(RunningSlot(root, slots))) return "";
  return "the running build " + running_version + " has not committed yet";
}

// The kept signing-keys document's version, read as the verifier reads it but without its
// anchors: the status tells which document the device holds, the verifier whether it is good.
SigningKeysShown signingKeys(const std::string& path) {
  SigningKeysShown shown;
  auto raw = ReadFile(path, kSigningKeysMaxBytes);
  if (!raw) {
    shown.Error = Is(raw.error(), kNotFound) ? "none kept" : raw.error().message();
    return shown;
  }
  auto doc = ReadSignedDocument(*raw);
  auto keys = doc ? DecodeSigningKeys(*doc) : Result<SigningKeys>(Fail(doc.error()));
  if (!keys) {
    shown.Error = "parse " + path + ": " + keys.error().message();
    return shown;
  }
  shown.Version = keys->Version;
  shown.Expires = keys->Expires;
  return shown;
}

// The report URL for the screen: the sender's URL with a password hidden. One that does not parse
// cannot be sent to (the sender logs why), but its password is not shown either.
std::string reportURLShown(std::string_view raw) {
  if (auto u = ParseUrl(raw)) return u->Redacted();
  const size_t scheme_end = raw.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  const size_t at = raw.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  return std::string(raw.substr(0, start)) + "xxxxx" + std::string(raw.substr(at));
}

ReportsShown reportsShown(const Result<EventLog>& history) {
  ReportsShown r;
  if (!history) {
    r.Error = history.error().message();
    if (history.error().errnum() == EACCES) r.Error += " (the event log is readable by root only)";
    return r;
  }
  r.Read = true;
  if (history->ReportURL.empty()) return r;
  r.URL = reportURLShown(history->ReportURL);
  for (const Event& e : history->Events) r.Waiting += e.Sent ? 0 : 1;
  return r;
}

}  // namespace

namespace {

// The status file and the slot state on disk, merged; `live_error` says why there is no status file.
struct Gathered {
  StatusView view;
  std::string live_error;
};

Result<Gathered> gather(const StatusViewOptions& opts) {
  const std::string status_path = OrDefault(opts.StatusPath, kStatusPath);
  const std::string root = OrDefault(opts.Root, kInstallRoot);
  std::optional<StatusSnapshot> live;
  Error live_err;
  if (auto raw = ReadFile(status_path); !raw) {
    live_err = raw.error();
  } else if (auto s = DecodeStatus(*raw); !s) {
    live_err = Error::Wrap(s.error(), "parse " + status_path);
  } else {
    live = std::move(*s);
  }
  auto slots = LoadState(StatePath(root));
  if (!live && !slots) return Fail(Errorf("no status: {}; {}", live_err.message(), slots.error().message()));

  Gathered g;
  StatusView& v = g.view;
  StatusSnapshot& st = v.Status;
  st = live.value_or(StatusSnapshot{});
  if (slots) {
    const bool same_slot = live && live->ActiveSlot == slots->ActiveSlot;
    st.ActiveSlot = slots->ActiveSlot;
    st.BootCount = slots->BootCount;
    st.BadVersions = slots->BadVersions;
    // A commit is saved when the agent sends it; a build laid out by an operator counts as proven,
    // and a revert brings back the other build with its own standing.
    st.Committed = slots->Proven(RunningSlot(root, *slots));
    if (!same_slot) st.RunningVersion = SlotVersionShown(root, slots->ActiveSlot);
    v.SlotStateRead = true;
    v.StagedVersion = slots->StagedVersion;
    for (const char* name : kSlotNames) v.Slots.push_back({name, SlotVersionShown(root, name), slots->Proven(name)});
    v.UpdatesWait = updatesWait(*slots, st.RunningVersion, root);
  }
  v.Live = live.has_value();
  v.SupervisorRunning = live && isOurSupervisor(live->Pid, *live);
  // Unreadable (not root) or absent: no release shown.
  if (auto us = LoadUpdateState(OrDefault(opts.UpdateStatePath, kUpdateStatePath)); us && us->Open)
    v.OpenRelease = ReleaseShown{us->Open->Seq, us->Open->Version};
  // The log is the record (root only); the status file's copy serves everyone else.
  const auto history = LoadEventLog(OrDefault(opts.EventLogPath, kEventLogPath));
  if (history && !history->Events.empty()) st.LastEvent = history->Events.back();
  v.Reports = reportsShown(history);
  v.SigningKeys = signingKeys(OrDefault(opts.SigningKeysPath, kSigningKeysPath));
  if (live_err) g.live_error = live_err.message();
  return g;
}

// The last update, and whether it was given up since: a build that was reverted must not read as
// the one installed.
std::string lastUpdateLines(const StatusSnapshot& st) {
  std::string out = "last update:   ";
  const auto& r = st.LastRevert;
  const bool reverted = st.LastUpdate && r && r->Version == st.LastUpdate->Version && r->Time >= st.LastUpdate->Time;
  if (!st.LastUpdate) {
    out += "none";
  } else {
    out += st.LastUpdate->Version + " at " + FormatTime(st.LastUpdate->Time);
    if (reverted) out += ", reverted at " + FormatTime(r->Time) + " (" + r->Reason + ")";
  }
  out += "\n";
  if (r && !reverted)
    out += "last revert:   " + (r->Version.empty() ? std::string("(version unknown)") : r->Version) + " at " +
           FormatTime(r->Time) + " (" + r->Reason + ")\n";
  return out;
}

std::string watchdogLine(const StatusSnapshot& st) {
  std::string out = "watchdog:      ";
  if (st.WatchdogUsec > 0) {
    const int64_t ms = st.WatchdogUsec / 1000;
    out += "armed (" + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + ")";
  } else {
    out += "not armed (no WATCHDOG_USEC)";
  }
  return out + ", last keep-alive " + orNone(st.LastKeepAlive) + "\n";
}

// What needs no live supervisor: the newest event, the kept signing keys and where reports go.
std::string historyLines(const StatusView& v) {
  const StatusSnapshot& st = v.Status;
  std::string out = "last event:    " + (st.LastEvent ? FormatEvent(*st.LastEvent) : std::string("none")) + "\n";
  out += "signing keys:  ";
  if (v.SigningKeys.Version > 0) {
    out += "version " + std::to_string(v.SigningKeys.Version) +
           (v.SigningKeys.Expires.empty() ? "" : ", expires " + v.SigningKeys.Expires);
  } else {
    out += v.SigningKeys.Error.empty() ? std::string("none kept") : v.SigningKeys.Error;
  }
  out += "\nreports:       ";
  const ReportsShown& r = v.Reports;
  if (!r.Read) {
    out += "unknown (" + EscapeLogText(r.Error) + ")";
  } else if (r.URL.empty()) {
    out += "off";
  } else {
    // The URL came with a manifest: no terminal controls.
    out += "to " + EscapeLogText(r.URL) + ", " + std::to_string(r.Waiting) + " waiting";
  }
  return out + "\n";
}

std::string formatText(const Gathered& g, int64_t now_nanos) {
  const StatusView& v = g.view;
  const StatusSnapshot& st = v.Status;
  std::string out;
  out += "slot:          " + st.ActiveSlot + " (" + (v.SlotStateRead ? "from state.json" : "from the status file") + ")\n";
  out += "version:       " + st.RunningVersion + (st.Committed ? ", committed" : ", not committed") + "\n";
  out += "boot count:    " + std::to_string(st.BootCount) + "\n";
  std::string bad;
  for (const auto& b : st.BadVersions.value_or(std::vector<std::string>{})) bad += (bad.empty() ? "" : ", ") + b;
  out += "bad versions:  " + (bad.empty() ? std::string("none") : bad) + "\n";
  if (v.SlotStateRead) {
    std::string line;
    for (const SlotShown& s : v.Slots)
      line += (line.empty() ? "" : ", ") + s.Name + " " + s.Version + (s.Proven ? " (proven)" : " (not committed yet)");
    out += "slots:         " + line + "\n";
  }
  if (!v.UpdatesWait.empty()) out += "updates wait:  " + v.UpdatesWait + "\n";
  if (v.OpenRelease)
    out += "open release:  seq " + std::to_string(v.OpenRelease->Seq) + ", version " + v.OpenRelease->Version + "\n";
  if (!v.Live) {
    out += "supervisor:    no status file (" + g.live_error + ")\n";
    return out + historyLines(v);
  }
  out += "supervisor:    pid " + std::to_string(st.Pid) + (v.SupervisorRunning ? ", running" : ", not running") +
         ", started " + orNone(st.Started) + "\n";
  out += "agent:         " +
         (st.AgentPid == 0 ? std::string("not running")
                           : "pid " + std::to_string(st.AgentPid) + ", started " + orNone(st.AgentStarted)) +
         "\n";
  out += "last report:   " + orNone(st.LastReport) + "\n";
  if (!st.CheckerEnabled) {
    out += "update checks: off\n";
  } else {
    std::string last = "none";
    if (st.LastCheck) {
      last = FormatTime(st.LastCheck->Time) + " ";
      last += st.LastCheck->Error.empty() ? st.LastCheck->Action + " (" + st.LastCheck->Reason + ")"
                                          // The error may quote what a server sent: no terminal controls.
                                          : "failed: " + EscapeLogText(st.LastCheck->Error);
    }
    out += "last check:    " + last + "\n";
    out += "next check:    " + orNone(st.NextCheck) + (st.NextCheck != 0 && st.NextCheck < now_nanos ? " (past)" : "") + "\n";
  }
  if (st.CheckerEnabled) out += "api base:      " + (st.APIBase.empty() ? std::string("unknown") : st.APIBase) + "\n";
  out += watchdogLine(st);
  out += lastUpdateLines(st);
  return out + historyLines(v);
}

}  // namespace

Result<std::string> ShowStatus(const StatusViewOptions& opts, bool as_json, int64_t now_nanos) {
  auto g = gather(opts);
  if (!g) return Fail(g.error());
  return as_json ? EncodeStatusView(g->view) : formatText(*g, now_nanos);
}

Result<std::string> UpdateNow(const std::string& status_path) {
  const std::string path = status_path.empty() ? kStatusPath : status_path;
  auto raw = ReadFile(path);
  if (!raw) return Fail(Error::Wrap(raw.error(), "read status"));
  auto st = DecodeStatus(*raw);
  if (!st) return Fail(Error::Wrap(st.error(), "read status: parse " + path));
  const int64_t pid = st->Pid;
  // The range is checked before the cast to pid_t, which has 32 bits: 4294967297 would otherwise
  // become pid 1.
  if (pid <= 0 || pid > INT32_MAX) return Fail(Errorf("read status: no supervisor pid in {}", path));
  // Hold the process by a pidfd first, then check it: a signal through the pidfd reaches the
  // process checked or none.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // Covers a process that has exited as well as a kernel without this call; the errno text tells
  // them apart.
  if (fd < 0) return Fail(Errorf("no running tavrel-supervisor (pid {}): {}", pid, std::strerror(errno)));
  if (!isOurSupervisor(pid, *st)) {
    ::close(fd);
    return Fail(Errorf("no running tavrel-supervisor (pid {}): the process is another one", pid));
  }
  // With a null siginfo the kernel fills in the sender as kill does. If the process exits after
  // the check, this fails even when its number has been taken again.
  int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGHUP, nullptr, 0));
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::Wrap(Error::Errno(err, "pid " + std::to_string(pid)), "signal"));
  // Confirms only that the signal was sent; the check's outcome is not awaited.
  return "update check requested from tavrel-supervisor (pid " + std::to_string(pid) + ")\n";
}

}  // namespace tavrel::device
