/*
 * Merges what the supervisor's status file, the slot state and the update-state say about a device
 * into one report, and asks a running supervisor for an update check. Status starts from the
 * decoded status file, lays the slot state over it where that could be read, then renders the
 * result as JSON or as text. UpdateNow reads the same status file, but only for the pid to signal.
 * Both count a pid as the supervisor's only once isOurSupervisor has matched it against the live
 * process.
 */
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
#include "internal/base/strings.h"
#include "internal/json/json.h"
#include "internal/supervise/slots.h"
#include "internal/status/status.h"
#include "internal/update/updatestate.h"

namespace tavrel::device {

namespace {

std::string orDefault(const std::string& v, const char* def) { return v.empty() ? def : v; }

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

// Writes a value only, so the caller must have written its key just before. A time of 0 means
// there is none.
void timeOrNull(json::Writer& w, int64_t t) {
  if (t == 0) {
    w.null();
  } else {
    w.string(FormatTime(t));
  }
}

std::string orNone(int64_t t) { return t == 0 ? "none" : FormatTime(t); }

// Why updates wait, when they do: the running build has not proven itself yet.
std::string updatesWait(const State& slots, const std::string& running_version, const std::string& root) {
  // An empty result means that nothing waits; Status tests for that in both output forms.
  if (slots.Proven(RunningSlot(root, slots))) return "";
  return "the running build " + running_version + " has not committed yet";
}

}  // namespace

Result<std::string> Status(const StatusOptions& opts, bool as_json, int64_t now_nanos) {
  const std::string status_path = orDefault(opts.StatusPath, kStatusPath);
  const std::string root = orDefault(opts.Root, "/opt/tavrel");
  std::optional<StatusSnapshot> live;
  Error live_err;
  // A failure to read or to parse is only remembered here, because state.json alone can still give
  // a report.
  if (auto raw = ReadFile(status_path); !raw) {
    live_err = raw.error();
  } else if (auto s = DecodeStatus(*raw); !s) {
    live_err = Error::Wrap(s.error(), "parse " + status_path);
  } else {
    live = std::move(*s);
  }
  auto slots = LoadState(StatePath(root));
  // Past this line at least one of the two sources is present.
  if (!live && !slots) return Fail(Errorf("no status: {}; {}", live_err.message(), slots.error().message()));

  // Without a live status the fields start at their defaults. Where a default could pass for a
  // real answer, the code below tests `live` instead.
  StatusSnapshot st = live.value_or(StatusSnapshot{});
  std::string staged;
  if (slots) {
    const bool same_slot = live && live->ActiveSlot == slots->ActiveSlot;
    st.ActiveSlot = slots->ActiveSlot;
    st.BootCount = slots->BootCount;
    st.BadVersions = slots->BadVersions;
    staged = slots->StagedVersion;
    // A commit is saved when the agent sends it; a build laid out by an operator counts as proven,
    // and a revert brings back the other build with its own standing.
    st.Committed = slots->Proven(RunningSlot(root, *slots));
    // The version in the status file belongs to the slot that file names. If it says a while
    // state.json says b, or there is no live status, the version is read from the slot itself.
    if (!same_slot) st.RunningVersion = SlotVersion(root, slots->ActiveSlot);
  }
  const bool running = live && isOurSupervisor(live->Pid, *live);
  // Unreadable (not root) or absent: no release shown.
  std::optional<OpenRelease> open;
  if (auto us = LoadUpdateState(orDefault(opts.UpdateStatePath, kUpdateStatePath))) open = us->Open;
  // Has to follow the merge above, since the text names the merged RunningVersion. Without slot
  // state no reason is given.
  const std::string wait = slots ? updatesWait(*slots, st.RunningVersion, root) : "";

  if (as_json) {
    // Each top-level key is written whatever was read, with null for what is unknown or absent, so
    // a consumer sees the same set of keys.
    json::Writer w;
    w.beginObject();
    w.key("active_slot").string(st.ActiveSlot);
    w.key("running_version").string(st.RunningVersion);
    w.key("committed").boolean(st.Committed);
    w.key("boot_count").integer(st.BootCount);
    w.key("bad_versions").stringList(st.BadVersions);
    // Null means that state.json could not be read; an empty string means that it was read and
    // names no staged version.
    w.key("staged_version");
    if (slots) {
      w.string(staged);
    } else {
      w.null();
    }
    w.key("slots");
    if (slots) {
      w.beginObject();
      for (const char* s : {"a", "b"}) {
        w.key(s).beginObject().key("version").string(SlotVersion(root, s));
        w.key("proven").boolean(slots->Proven(s)).endObject();
      }
      w.endObject();
    } else {
      w.null();
    }
    w.key("updates_wait");
    if (wait.empty()) {
      w.null();
    } else {
      w.string(wait);
    }
    w.key("open_release");
    if (open) {
      w.beginObject().key("seq").integer(open->Seq).key("version").string(open->Version).endObject();
    } else {
      w.null();
    }
    w.key("last_check");
    if (!st.LastCheck) {
      w.null();
    } else {
      w.beginObject().key("time");
      timeOrNull(w, st.LastCheck->Time);
      w.key("action").string(st.LastCheck->Action).key("reason").string(st.LastCheck->Reason);
      w.key("error").string(st.LastCheck->Error).endObject();
    }
    w.key("next_check");
    timeOrNull(w, st.NextCheck);
    w.key("last_update");
    if (!st.LastUpdate) {
      w.null();
    } else {
      w.beginObject().key("time");
      timeOrNull(w, st.LastUpdate->Time);
      w.key("version").string(st.LastUpdate->Version).endObject();
    }
    w.key("checker");
    // Null without a status file, since the default of CheckerEnabled would otherwise read as a
    // real setting.
    if (live) {
      w.string(st.CheckerEnabled ? "enabled" : "disabled");
    } else {
      w.null();
    }
    w.key("agent");
    if (st.AgentPid == 0) {
      w.null();
    } else {
      w.beginObject().key("pid").integer(st.AgentPid).key("started");
      timeOrNull(w, st.AgentStarted);
      w.endObject();
    }
    w.key("last_report");
    timeOrNull(w, st.LastReport);
    w.key("supervisor").beginObject().key("pid").integer(st.Pid).key("running").boolean(running).key("started");
    timeOrNull(w, st.Started);
    w.endObject();
    w.key("sources").beginObject().key("state").string(slots ? "state.json" : "status file");
    w.key("live").string(live ? "status file" : "none").endObject();
    w.endObject();
    return w.str() + "\n";
  }

  // Labels are padded to 15 characters so that the values line up; a new line needs the same
  // width.
  std::string out;
  out += "slot:          " + st.ActiveSlot + " (" + (slots ? "from state.json" : "from the status file") + ")\n";
  out += "version:       " + st.RunningVersion + (st.Committed ? ", committed" : ", not committed") + "\n";
  out += "boot count:    " + std::to_string(st.BootCount) + "\n";
  std::string bad;
  // A missing list and an empty one both end up as "none".
  for (const auto& v : st.BadVersions.value_or(std::vector<std::string>{})) bad += (bad.empty() ? "" : ", ") + v;
  out += "bad versions:  " + (bad.empty() ? std::string("none") : bad) + "\n";
  if (slots) {
    std::string line;
    // Gives, for example, "a 1.4.0 (proven), b 1.5.0 (not committed yet)".
    for (const char* s : {"a", "b"})
      line += std::string(line.empty() ? "" : ", ") + s + " " + SlotVersion(root, s) +
              (slots->Proven(s) ? " (proven)" : " (not committed yet)");
    out += "slots:         " + line + "\n";
  }
  if (!wait.empty()) out += "updates wait:  " + wait + "\n";
  if (open) out += "open release:  seq " + std::to_string(open->Seq) + ", version " + open->Version + "\n";
  // All lines after this block come from the status file alone, so the report ends here without it
  // and gives the reason.
  if (!live) {
    out += "supervisor:    no status file (" + live_err.message() + ")\n";
    return out;
  }
  out += "supervisor:    pid " + std::to_string(st.Pid) + (running ? ", running" : ", not running") + ", started " +
         orNone(st.Started) + "\n";
  out += "agent:         " +
         (st.AgentPid == 0 ? std::string("not running")
                           : "pid " + std::to_string(st.AgentPid) + ", started " + orNone(st.AgentStarted)) +
         "\n";
  out += "last report:   " + orNone(st.LastReport) + "\n";
  // With the checker off, the last and next check are left out here, though the JSON form still
  // carries them.
  if (!st.CheckerEnabled) {
    out += "update checks: off\n";
  } else {
    std::string last = "none";
    if (st.LastCheck) {
      last = FormatTime(st.LastCheck->Time) + " ";
      // An error takes the place of the action and reason.
      last += st.LastCheck->Error.empty() ? st.LastCheck->Action + " (" + st.LastCheck->Reason + ")"
                                          : "failed: " + st.LastCheck->Error;
    }
    out += "last check:    " + last + "\n";
    // With a next check at 100 and now at 200 the line ends in " (past)"; equal times do not. The
    // test for 0 keeps "none" from being marked.
    out += "next check:    " + orNone(st.NextCheck) + (st.NextCheck != 0 && st.NextCheck < now_nanos ? " (past)" : "") + "\n";
  }
  out += "last update:   " +
         (st.LastUpdate ? st.LastUpdate->Version + " at " + FormatTime(st.LastUpdate->Time) : std::string("none")) + "\n";
  return out;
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
