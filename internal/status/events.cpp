/*
 * Keeps a bounded log of update events in a JSON file and folds immediate repeats into one entry.
 * The free functions work on an EventLog in memory: AddEvent extends it, and the encode and decode
 * functions turn it into bytes and back. EventRecorder wraps them for use from several threads:
 * each change takes the mutex, loads the file, edits the log, saves it and then runs the
 * callbacks. The recorder holds no copy of the log between calls, so the file is the one source of
 * truth.
 */
#include "internal/status/events.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "internal/base/errorf.h"
#include "internal/json/json.h"
#include "internal/status/status.h"

namespace tavrel {

namespace {

// Indexed by the numeric value of EventKind, in both directions, so the order must match the enum.
// The words are also what saved logs hold: after a rename, old entries with the former word would
// be dropped on loading.
constexpr std::array<std::string_view, 5> kKindNames = {"installed", "committed", "reverted", "failed", "refused"};

constexpr std::array<std::string_view, 10> kReasonWords = {
    reason::kExitStatus, reason::kKilledBySignal, reason::kCountedAtStart, reason::kCommitDeadline,
    reason::kDownload,   reason::kDigest,         reason::kInstall,        reason::kRollbackManifest,
    reason::kStaleManifest, reason::kBelowFloor,
};

// Lets LoadEventLog tell a file over kStateFileMaxBytes from other read errors.
const Error kFileTooLarge = Error::Sentinel("file too large", EFBIG);

// Time and Count are left out because they are what a repeat updates. Replaced is not compared
// either; after a fold the first entry's value stays.
bool sameOccurrence(const Event& a, const Event& b) {
  return a.Kind == b.Kind && a.Version == b.Version && a.Seq == b.Seq && a.Reason == b.Reason;
}

// 0: goes first when the log is full; 2: kept over everything else.
int keepRank(const Event& e) {
  if (e.Sent) return 0;
  if (e.Kind == EventKind::Failed || e.Kind == EventKind::Refused) return 1;
  return 2;
}

void trimToCapacity(EventLog& log) {
  // AddEvent goes over by at most one, but a decoded file may be over by many, hence a loop.
  while (log.Events.size() > kEventLogCapacity) {
    // The oldest of the lowest rank: min_element returns the first of equals.
    auto victim = std::min_element(log.Events.begin(), log.Events.end(),
                                   [](const Event& a, const Event& b) { return keepRank(a) < keepRank(b); });
    // Erasing in place keeps the rest in order, oldest first, which AddEvent and InstalledSeq rely
    // on.
    log.Events.erase(victim);
  }
}

Error readId(const json::Fields& f, std::string_view name, uint64_t& out) {
  int64_t v = static_cast<int64_t>(out);
  if (Error e = f.readInt(name, v)) return e;
  if (v < 0) return Errorf("field {}: must be 0 or more, got {}", name, v);
  out = static_cast<uint64_t>(v);
  return {};
}

Error readTime(const json::Fields& f, int64_t& out) {
  std::string text;
  if (Error e = f.readString("time", text)) return e;
  if (text.empty()) return {};
  // Signed 64-bit nanoseconds reach about 292 years either side of 1970, which is where the years
  // in the message come from.
  auto nanos = ParseTimeNanos(text);
  if (!nanos) return Errorf("field time: \"{}\" is not an RFC 3339 date-time from 1677 to 2262", text);
  out = *nanos;
  return {};
}

}  // namespace

Result<std::optional<Event>> DecodeEvent(const json::Value& v) {
  if (v.kind() != json::Value::Kind::Object) return Fail(Errorf("want an object, got {}", v.kindName()));
  json::Fields f(v, {"kind", "time", "version", "seq", "reason", "replaced", "count", "sent", "id"});
  std::string kind;
  Event e;
  Error err = f.readString("kind", kind);
  if (!err) err = readTime(f, e.Time);
  if (!err) err = f.readString("version", e.Version);
  if (!err) err = f.readInt("seq", e.Seq);
  if (!err) err = f.readString("reason", e.Reason);
  if (!err) err = f.readString("replaced", e.Replaced);
  if (!err) err = f.readInt("count", e.Count);
  // An entry stands for at least one occurrence, so 0 is refused like a negative count.
  if (!err && e.Count < 1) err = Errorf("field count: must be 1 or more, got {}", e.Count);
  if (!err) err = f.readBool("sent", e.Sent);
  if (!err) err = readId(f, "id", e.Id);
  if (err) return Fail(err);
  // The kind is resolved last. An unknown word yields an empty optional rather than an error, so
  // one unfamiliar event does not cost the whole log, while a malformed field is an error whatever
  // the kind.
  auto k = ParseEventKind(kind);
  if (!k) return std::optional<Event>();
  e.Kind = *k;
  return std::optional<Event>(std::move(e));
}

namespace {

Error decodeEvents(const json::Fields& f, std::vector<Event>& out) {
  const json::Value* list = f.get("events");
  if (list == nullptr || list->kind() == json::Value::Kind::Null) return {};
  if (list->kind() != json::Value::Kind::Array) return Errorf("field events: want an array, got {}", list->kindName());
  size_t i = 0;
  for (const json::Value item : list->items()) {
    auto e = DecodeEvent(item);
    if (!e) return Wrapf(e.error(), "field events[{}]", i);
    // Events of unknown kind are skipped, yet `i` still advances, so the index in an error is the
    // position in the file.
    if (*e) out.push_back(std::move(**e));
    ++i;
  }
  return {};
}

// Makes a decoded log obey what AddEvent keeps true.
void normalize(EventLog& log) {
  trimToCapacity(log);
  // New ids must lie above those held, since MarkSent finds events by id. A file with next_id 3
  // that holds id 7 continues at 8.
  for (const Event& e : log.Events) log.NextId = std::max(log.NextId, e.Id + 1);
  if (log.NextId == 0) log.NextId = 1;
}

}  // namespace

const Error kEventLogDamaged = Error::Sentinel("event log damaged");

// There is no range check: `k` must be a kind that has an entry in the table.
std::string_view EventKindName(EventKind k) { return kKindNames[static_cast<size_t>(k)]; }

std::optional<EventKind> ParseEventKind(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<EventKind>(i);
  return std::nullopt;
}

std::span<const std::string_view> ReasonWords() { return kReasonWords; }

void AddEvent(EventLog& log, Event e) {
  // Just the last entry is compared. Failed, failed, reverted, failed of one version, seq and
  // reason gives three entries, the first with count 2. A fold keeps the entry's Id and Sent.
  if (!log.Events.empty() && sameOccurrence(log.Events.back(), e)) {
    Event& last = log.Events.back();
    // Stops at the maximum, because signed overflow is undefined.
    last.Count = last.Count < INT64_MAX ? last.Count + 1 : last.Count;
    last.Time = e.Time;
    return;
  }
  // Id, Sent and Count are set here whatever the caller put in them. This must come before
  // trimming, which ranks entries by Sent.
  e.Id = log.NextId++;
  e.Sent = false;
  e.Count = 1;
  log.Events.push_back(std::move(e));
  trimToCapacity(log);
}

// The keys must match the list in DecodeEvent, or a saved log does not read back whole.
void WriteEvent(json::Writer& w, const Event& e) {
  w.beginObject();
  w.key("kind").string(EventKindName(e.Kind));
  w.key("time");
  if (e.Time == 0) {
    w.null();
  } else {
    w.string(FormatTime(e.Time));
  }
  w.key("version").string(e.Version).key("seq").integer(e.Seq).key("reason").string(e.Reason);
  w.key("replaced").string(e.Replaced).key("count").integer(e.Count).key("sent").boolean(e.Sent);
  w.key("id").integer(static_cast<int64_t>(e.Id));
  w.endObject();
}

// Searches from the newest entry, because one version can be installed under several seqs: after
// seq 4 and then seq 9 the answer is 9. 0 means that no such entry is held, which is also the case
// once it has been trimmed.
int64_t InstalledSeq(const EventLog& log, std::string_view version) {
  for (auto it = log.Events.rbegin(); it != log.Events.rend(); ++it)
    if (it->Kind == EventKind::Installed && it->Version == version) return it->Seq;
  return 0;
}

// Gives, for example, "(time unknown) installed 1.2 seq 7 from 1.1 (x3)"; an empty reason or
// replaced version and a count of 1 are left out.
std::string FormatEvent(const Event& e) {
  // The texts came from manifests and files: shown without terminal controls, on one line.
  std::string line = e.Time == 0 ? "(time unknown)" : FormatTime(e.Time);
  line += " " + std::string(EventKindName(e.Kind)) + " " +
          (e.Version.empty() ? "(version unknown)" : EscapeLogText(e.Version));
  line += " seq " + std::to_string(e.Seq);
  if (!e.Reason.empty()) line += " " + EscapeLogText(e.Reason);
  if (!e.Replaced.empty()) line += " from " + EscapeLogText(e.Replaced);
  if (e.Count > 1) line += " (x" + std::to_string(e.Count) + ")";
  return line;
}

std::string EncodeEventLog(const EventLog& log) {
  json::Writer w;
  w.beginObject();
  w.key("report_url").string(log.ReportURL);
  // Saved separately, since the event with the highest id may have been trimmed and its id must
  // not be given out again.
  w.key("next_id").integer(static_cast<int64_t>(log.NextId));
  w.key("events").beginArray();
  for (const Event& e : log.Events) WriteEvent(w, e);
  w.endArray();
  w.endObject();
  return w.str();
}

// All or nothing: one malformed event fails the whole decode. A JSON null counts as an empty log.
Result<EventLog> DecodeEventLog(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  EventLog log;
  if (doc->kind() == json::Value::Kind::Null) return log;
  if (doc->kind() != json::Value::Kind::Object) return Fail(Errorf("want a JSON object, got {}", doc->kindName()));
  json::Fields f(*doc, {"report_url", "next_id", "events"});
  if (Error e = f.readString("report_url", log.ReportURL)) return Fail(e);
  if (Error e = readId(f, "next_id", log.NextId)) return Fail(e);
  if (Error e = decodeEvents(f, log.Events)) return Fail(e);
  normalize(log);
  return log;
}

Result<EventLog> LoadEventLog(const std::string& path, const FileOps& ops) {
  auto bytes = ReadFile(path, kStateFileMaxBytes, ops);
  if (!bytes) {
    if (Is(bytes.error(), kNotFound)) return EventLog{};
    // Oversized and unparsable files get the damaged mark, which makes the recorder set them
    // aside. Other read errors go without it, so a passing I/O failure does not discard a good
    // log.
    if (Is(bytes.error(), kFileTooLarge)) return Fail(Error::Mark(bytes.error(), kEventLogDamaged));
    return Fail(bytes.error());
  }
  auto log = DecodeEventLog(*bytes);
  if (!log) return Fail(Error::Mark(Wrapf(log.error(), "parse {}", path), kEventLogDamaged));
  return log;
}

Error SaveEventLog(const std::string& path, const EventLog& log, const FileOps& ops) {
  return WriteFileAtomic(path, EncodeEventLog(log), ".events.json.*", ops);
}

// `mu` covers the whole load, change and save as well as the callbacks. It belongs to one
// recorder, so two recorders on the same path would not exclude each other.
struct EventRecorder::Impl {
  std::string path;
  const FileOps* ops;
  std::shared_ptr<Logger> log;
  std::mutex mu;
  std::function<void()> on_change;
  std::function<void(const Event&)> on_record;

  // The log as saved; a damaged one is set aside and the fresh, empty log is returned.
  Result<EventLog> loadLocked() {
    auto got = LoadEventLog(path, *ops);
    if (got || !Is(got.error(), kEventLogDamaged)) return got;
    const std::string aside = path + ".bad";
    // The file must be moved before an empty log is returned, or the next save would overwrite it.
    // If the move fails, the caller gets an error and nothing is saved.
    if (ops->rename(path.c_str(), aside.c_str()) != 0) {
      const Error e = Error::Errno(errno, "rename " + path + " " + aside);
      return Fail(Error::WithCause(got.error().message() + "; setting it aside: " + e.message(), e));
    }
    LogErrorf(log.get(), "events: {}; kept as {}, starting a fresh log", got.error().message(), aside);
    return EventLog{};
  }

  // Loads, applies `change` (false: nothing to save), saves; `saved` (optional) runs after the
  // save, still under the mutex.
  Error update(const std::function<bool(EventLog&)>& change, const std::function<void()>& saved = nullptr) {
    std::lock_guard lock(mu);
    auto cur = loadLocked();
    if (!cur) return Error::Wrap(cur.error(), "load event log");
    // When nothing changed, neither the file is written nor a callback run.
    if (!change(*cur)) return {};
    if (Error e = SaveEventLog(path, *cur, *ops)) return Error::Wrap(e, "save event log");
    // The callbacks run after the save, so they are not told of a change that failed to reach the
    // disk. `mu` is still held and is not recursive: a callback that calls back into this recorder
    // would deadlock.
    if (saved) saved();
    if (on_change) on_change();
    return {};
  }

  Error record(Event e, bool installed_seq) {
    // Stamped before waiting for the mutex, so the time is that of the call and not of the write.
    if (e.Time == 0) e.Time = ops->wall();
    Event stored;
    return update(
        [&](EventLog& held) {
          // Looked up in the same loaded log that is about to be extended, and before AddEvent,
          // which compares Seq to spot a repeat. It overwrites the caller's Seq, with 0 when no
          // install is on record.
          if (installed_seq) e.Seq = InstalledSeq(held, e.Version);
          AddEvent(held, std::move(e));
          stored = held.Events.back();
          return true;
        },
        [&] {
          if (on_record) on_record(stored);
        });
  }
};

EventRecorder::EventRecorder(std::string path, const FileOps& ops, std::shared_ptr<Logger> log)
    : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  // Just the address is kept, so `ops` must outlive the recorder.
  impl_->ops = &ops;
  impl_->log = std::move(log);
}

Error EventRecorder::Record(Event e) { return impl_->record(std::move(e), false); }

Error EventRecorder::RecordWithInstalledSeq(Event e) { return impl_->record(std::move(e), true); }

Error EventRecorder::SetReportURL(std::string url) {
  return impl_->update([&](EventLog& log) {
    // An unchanged URL costs no write and no callback.
    if (log.ReportURL == url) return false;
    log.ReportURL = std::move(url);
    return true;
  });
}

// Goes by id because trimming between reading the log and this call shifts positions. Ids no
// longer held are ignored, and if no entry changes, nothing is saved.
Error EventRecorder::MarkSent(std::span<const uint64_t> ids) {
  return impl_->update([&](EventLog& log) {
    bool changed = false;
    for (Event& e : log.Events) {
      if (e.Sent || std::find(ids.begin(), ids.end(), e.Id) == ids.end()) continue;
      e.Sent = true;
      changed = true;
    }
    return changed;
  });
}

// Though const, this may rename a damaged file and return an empty log.
Result<EventLog> EventRecorder::Load() const {
  std::lock_guard lock(impl_->mu);
  return impl_->loadLocked();
}

void EventRecorder::OnChange(std::function<void()> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_change = std::move(f);
}

// There is one slot: a later call replaces the function, and an empty one turns it off. It is run
// for Record and RecordWithInstalledSeq, whereas OnChange's also runs after SetReportURL and
// MarkSent save a change.
void EventRecorder::OnRecord(std::function<void(const Event&)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_record = std::move(f);
}

}  // namespace tavrel
