/*
 * Checks a document field by field before it is signed and returns the first failure together with
 * the path of the field. CheckDocument parses the raw text, picks one of two rule sets by the
 * top-level keys and hands the parsed value to it. Each rule set wraps the object in Members and
 * calls known first. That settles which fields exist, so later checks can let an absent optional
 * field pass, and some read a required one without asking. checkEntries carries the same pattern
 * one level down, into channels and artifacts.
 */
#include "internal/publish/schema.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/crypto/ed25519.h"
#include "internal/net/url.h"
#include "internal/base/time.h"
#include "internal/update/decision.h"
#include "internal/update/trust.h"

namespace tavrel::ctl {

namespace {

using json::Value;
using Kind = json::Value::Kind;

struct Field {
  std::string_view name;
  bool required;
};

// Number reads "an integer" because typed refuses any number that is not one.
const char* article(Kind k) {
  switch (k) {
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
    case Kind::String: return "a string";
    case Kind::Number: return "an integer";
    default: return "a value";
  }
}

// The members of one object, each checked against a fixed list of field names. Lookups are exact:
// a device would accept "Seq" for "seq", but a publisher should write what the format names.
class Members {
 public:
  // An empty path marks the top-level object; nested objects get the path that entryPath built for
  // them.
  Members(const Value& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // Unknown names are looked for before missing ones, so a misspelt "rollout_percnt" is reported
  // as itself and not as a missing "rollout_percent".
  Error known(std::initializer_list<Field> fields) const {
    for (const auto& [key, value] : obj_.members()) {
      if (std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; })) continue;
      // A name that differs only in letter case, such as "Seq", gets an error that also gives the
      // right spelling.
      for (const Field& f : fields)
        if (json::EqualFold(f.name, key)) return Errorf("unknown field {} (field names are spelt {})", at(key), f.name);
      return Errorf("unknown field {}", at(key));
    }
    for (const Field& f : fields)
      if (f.required && !get(f.name)) return Errorf("missing field {}", at(f.name));
    return {};
  }

  // Empty only when the name is absent. A JSON null is a present value, which typed then refuses
  // by its kind.
  std::optional<Value> get(std::string_view name) const {
    for (const auto& [key, value] : obj_.members())
      if (key == name) return value;
    return std::nullopt;
  }

  // The member as `kind`, or an error naming it; nothing without error when it is absent.
  Result<std::optional<Value>> typed(std::string_view name, Kind kind) const {
    std::optional<Value> v = get(name);
    if (!v) return std::nullopt;
    if (v->kind() != kind) return Fail(Errorf("field {}: want {}, got {}", at(name), article(kind), v->kindName()));
    // The kind alone does not tell integers from other numbers; this test is what lets checkRange
    // call integer() on the result.
    if (kind == Kind::Number && !v->is_integer())
      return Fail(Errorf("field {}: want an integer, got {}", at(name), v->number()));
    return v;
  }

  std::string at(std::string_view name) const { return path_.empty() ? std::string(name) : path_ + "." + std::string(name); }

 private:
  Value obj_;
  std::string path_;
};

// Names an entry by its quoted key: "channels" and "stable" give channels["stable"], and at() then
// adds ".version". Quoting keeps a key that itself holds a dot or a bracket readable.
std::string entryPath(std::string_view parent, std::string_view name) {
  std::string quoted;
  json::AppendQuoted(quoted, name);
  return std::string(parent) + "[" + quoted + "]";
}

// Whether t lies strictly before now_nanos; an equal instant is not before.
bool before(const UnixTime& t, int64_t now_nanos) {
  int64_t sec = now_nanos / kSecond, nsec = now_nanos % kSecond;
  // Division truncates toward zero, so a negative time leaves a negative remainder. For
  // -1500000000 the split is -1 and -500000000, which becomes -2 seconds and 500000000
  // nanoseconds.
  if (nsec < 0) {
    sec -= 1;
    nsec += kSecond;
  }
  return t < UnixTime{sec, static_cast<int32_t>(nsec)};
}

// Both bounds are inclusive. An absent field passes, since known has already refused a missing
// required one.
Error checkRange(const Members& m, std::string_view name, int64_t min, int64_t max) {
  auto v = m.typed(name, Kind::Number);
  // v is a Result around an optional: !v means the wrong type, !*v below means the field is
  // absent. The other checks read it the same way.
  if (!v) return v.error();
  if (!*v) return {};
  const int64_t n = (*v)->integer();
  if (n < min || n > max) {
    // A range of one value, such as schema 1 to 1, reads "must be 1", and INT64_MAX as the upper
    // bound stands for no limit, so neither message shows an odd range.
    if (min == max) return Errorf("field {}: must be {}, got {}", m.at(name), min, n);
    if (max == INT64_MAX) return Errorf("field {}: must be {} or more, got {}", m.at(name), min, n);
    return Errorf("field {}: must be from {} to {}, got {}", m.at(name), min, max, n);
  }
  return {};
}

// Checks the type alone: an absent or empty string passes.
Error checkString(const Members& m, std::string_view name) {
  auto v = m.typed(name, Kind::String);
  return v ? Error{} : v.error();
}

Error checkNonEmpty(const Members& m, std::string_view name) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  if (*v && (*v)->string().empty()) return Errorf("field {}: empty", m.at(name));
  return {};
}

// A null not_before means that any date will do, as for "issued"; otherwise the time must not be
// earlier than *not_before.
Error checkTime(const Members& m, std::string_view name, const int64_t* not_before) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  if (!*v) return {};
  const std::string text = (*v)->string();
  auto t = ParseRFC3339(text);
  if (!t) return Errorf("field {}: \"{}\" is not an RFC 3339 date-time", m.at(name), text);
  if (not_before != nullptr && before(*t, *not_before)) return Errorf("field {}: {} is in the past", m.at(name), text);
  return {};
}

// allow_empty separates signing_keys_url, which may be left blank, from an artifact's url, which
// may not.
Error checkURL(const Members& m, std::string_view name, bool allow_empty) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  if (!*v) return {};
  const std::string text = (*v)->string();
  if (text.empty() && allow_empty) return {};
  auto u = ParseUrl(text);
  // A relative reference such as "/v1/agent" has no scheme and is refused here.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Errorf("field {}: \"{}\" is not an absolute http or https URL (devices fetch it as it is)", m.at(name),
                  text);
  return {};
}

// The field must be present, because the value is read without a test for absence; call known with
// it marked as required first. Digits of either letter case pass.
Error checkHex64(const Members& m, std::string_view name) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  const std::string s = (*v)->string();
  // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
  if (s.size() != 64 || !std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return Errorf("field {}: want 64 hexadecimal digits (a SHA-256 digest)", m.at(name));
  return {};
}

// Calls `each` with every entry of the object `name`, which must exist and hold one at least.
template <typename F>
Error checkEntries(const Members& top, std::string_view name, F each) {
  // As in checkHex64, the caller must have made sure that the field exists. The errors below use
  // the bare name as the path, so this suits fields of the top-level object.
  auto v = top.typed(name, Kind::Object);
  if (!v) return v.error();
  if ((*v)->members().empty()) return Errorf("field {}: empty", name);
  for (const auto& [key, entry] : (*v)->members()) {
    const std::string path = entryPath(name, key);
    if (entry.kind() != Kind::Object) return Errorf("field {}: want an object, got {}", path, entry.kindName());
    // The entry travels with its own path, so errors raised inside each name the full place, and
    // the first one ends the walk.
    if (Error e = each(key, Members(entry, path))) return e;
  }
  return {};
}

}  // namespace

// The match is exact. A document with "Version" still counts as a manifest, and CheckManifest then
// refuses that name as unknown.
bool IsSigningKeysDocument(const json::Value& doc) {
  for (const auto& [key, value] : doc.members())
    if (key == "keys" || key == "version") return true;
  return false;
}

Error CheckManifest(const json::Value& doc, int64_t now_nanos) {
  Members top(doc, "");
  if (Error e = top.known({{"schema", true},
                          {"seq", true},
                          {"issued", false},
                          {"expires", true},
                          {"min_agent_version", false},
                          {"channels", true},
                          {"artifacts", true},
                          {"sig", false},
                          {"signing_keys_url", false}}))
    return e;
  if (Error e = checkRange(top, "schema", 1, 1)) return e;
  if (Error e = checkRange(top, "seq", 1, INT64_MAX)) return e;
  if (Error e = checkTime(top, "issued", nullptr)) return e;
  if (Error e = checkTime(top, "expires", &now_nanos)) return e;
  if (Error e = checkString(top, "min_agent_version")) return e;
  if (Error e = checkString(top, "sig")) return e;
  if (Error e = checkURL(top, "signing_keys_url", true)) return e;

  // Read only after checkString has passed, so string() below is called on a string or not at all.
  const std::optional<Value> min = top.get("min_agent_version");
  std::map<std::string, std::string> versions;  // channel name to version
  Error channels = checkEntries(top, "channels", [&](const std::string& name, const Members& ch) -> Error {
    if (Error e = ch.known({{"version", true}, {"rollout_percent", true}})) return e;
    if (Error e = checkNonEmpty(ch, "version")) return e;
    if (Error e = checkRange(ch, "rollout_percent", 0, 100)) return e;
    const std::string version = ch.get("version")->string();
    const std::string floor = min ? min->string() : std::string();
    // An absent or empty min_agent_version sets no floor, and a version equal to the floor is
    // accepted.
    if (!floor.empty() && compareVersion(version, floor) < 0)
      return Errorf("field {}: {} is below min_agent_version {}: every device would refuse it", ch.at("version"),
                    version, floor);
    versions[name] = version;
    return {};
  });
  if (channels) return channels;
  // If the versions are not all equal, some pair of neighbours must differ, so one pass is enough.
  // The comparison is by text: beta at 1.2 and stable at 1.2.0 count as different.
  if (std::adjacent_find(versions.begin(), versions.end(),
                         [](const auto& a, const auto& b) { return a.second != b.second; }) != versions.end()) {
    std::string list;
    for (const auto& [name, version] : versions) list += (list.empty() ? "" : ", ") + name + " " + version;
    return Errorf("field channels: the channels offer different versions ({}), but artifacts holds one build per "
                  "platform, which devices of every channel would install",
                  list);
  }
  return checkEntries(top, "artifacts", [&](const std::string&, const Members& a) -> Error {
    // Has to come first, since checkHex64 relies on sha256 being there.
    if (Error e = a.known({{"url", true}, {"sha256", true}, {"size", true}})) return e;
    if (Error e = checkURL(a, "url", false)) return e;
    if (Error e = checkHex64(a, "sha256")) return e;
    return checkRange(a, "size", 1, INT64_MAX);
  });
}

Error CheckSigningKeys(const json::Value& doc, int64_t now_nanos) {
  Members top(doc, "");
  if (Error e = top.known({{"schema", true}, {"version", true}, {"expires", true}, {"keys", true}, {"sig", false}}))
    return e;
  if (Error e = checkRange(top, "schema", 1, 1)) return e;
  if (Error e = checkRange(top, "version", 1, INT64_MAX)) return e;
  if (Error e = checkTime(top, "expires", &now_nanos)) return e;
  if (Error e = checkString(top, "sig")) return e;
  // known has required "keys", so the value is read without a test for absence.
  auto keys = top.typed("keys", Kind::Array);
  if (!keys) return keys.error();
  if ((*keys)->items().empty()) return Error::New("field keys: empty");
  size_t i = 0;
  for (const Value k : (*keys)->items()) {
    if (k.kind() != Kind::String) return Errorf("field keys[{}]: want a string, got {}", i, k.kindName());
    // The parsed keys are dropped; parsing serves only to prove that the entry is usable, and the
    // index tells which one is not.
    if (auto parsed = ParsePublicKeys(k.string()); !parsed) return Wrapf(parsed.error(), "field keys[{}]", i);
    ++i;
  }
  return {};
}

Error CheckDocument(std::string_view raw, int64_t now_nanos) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return doc.error();
  return IsSigningKeysDocument(doc->Doc) ? CheckSigningKeys(doc->Doc, now_nanos) : CheckManifest(doc->Doc, now_nanos);
}

}  // namespace tavrel::ctl
