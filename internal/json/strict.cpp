/*
 * Checks one JSON object's members for exact names, kinds and ranges, and reports a mismatch as an
 * Error carrying the member's path. intInRange, string and time go through typed, which passes an
 * absent member on as nullopt, so they accept absence; only known can demand that a member is
 * there. The checks change no state, and each can be called on its own.
 */
#include "internal/json/strict.h"

#include <algorithm>

#include "internal/base/errorf.h"
#include "internal/base/time.h"

namespace tavrel::json {

namespace {

// Number reads as an integer because typed refuses a number of any other form.
const char* article(Value::Kind k) {
  switch (k) {
    case Value::Kind::Object: return "an object";
    case Value::Kind::Array: return "an array";
    case Value::Kind::String: return "a string";
    case Value::Kind::Number: return "an integer";
    default: return "a value";
  }
}

}  // namespace

// Unknown members are looked for before missing ones, so a required member in the wrong letter
// case is reported with its right spelling and not as missing.
Error StrictObject::known(std::initializer_list<FieldRule> fields) const {
  for (const auto& [key, value] : obj_.members()) {
    if (std::any_of(fields.begin(), fields.end(), [&](const FieldRule& f) { return f.name == key; })) continue;
    for (const FieldRule& f : fields)
      if (EqualFold(f.name, key)) return Errorf("unknown field {} (field names are spelt {})", at(key), f.name);
    return Errorf("unknown field {}", at(key));
  }
  for (const FieldRule& f : fields)
    if (f.required && !get(f.name)) return Errorf("missing field {}", at(f.name));
  return {};
}

std::optional<Value> StrictObject::get(std::string_view name) const {
  for (const auto& [key, value] : obj_.members())
    if (key == name) return value;
  return std::nullopt;
}

Result<std::optional<Value>> StrictObject::typed(std::string_view name, Value::Kind kind) const {
  std::optional<Value> v = get(name);
  if (!v) return std::nullopt;
  if (v->kind() != kind) return Fail(Errorf("field {}: want {}, got {}", at(name), article(kind), v->kindName()));
  if (kind == Value::Kind::Number && !v->is_integer())
    return Fail(Errorf("field {}: want an integer, got {}", at(name), v->number()));
  return v;
}

Error StrictObject::intInRange(std::string_view name, int64_t min, int64_t max) const {
  auto v = typed(name, Value::Kind::Number);
  // `v` without a value is a failed check; an empty `*v` is an absent member, which passes.
  if (!v) return v.error();
  if (!*v) return {};
  const int64_t n = (*v)->integer();
  if (n >= min && n <= max) return {};
  if (min == max) return Errorf("field {}: must be {}, got {}", at(name), min, n);
  if (max == INT64_MAX) return Errorf("field {}: must be {} or more, got {}", at(name), min, n);
  return Errorf("field {}: must be from {} to {}, got {}", at(name), min, max, n);
}

Error StrictObject::string(std::string_view name) const {
  auto v = typed(name, Value::Kind::String);
  return v ? Error{} : v.error();
}

Error StrictObject::time(std::string_view name, std::optional<int64_t> not_before) const {
  auto v = typed(name, Value::Kind::String);
  if (!v) return v.error();
  if (!*v) return {};
  const std::string text = (*v)->string();
  auto t = ParseRFC3339(text);
  if (!t) return Errorf("field {}: \"{}\" is not an RFC 3339 date-time", at(name), text);
  // An instant equal to not_before passes.
  if (not_before && *t < UnixTimeFromNanos(*not_before)) return Errorf("field {}: {} is in the past", at(name), text);
  return {};
}

std::string StrictObject::at(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

// Quoting the key as JSON keeps it apart from the path around it: a key a.b gives parent["a.b"],
// which can't be taken for two levels.
std::string EntryPath(std::string_view parent, std::string_view key) {
  std::string quoted;
  AppendQuoted(quoted, key);
  return std::string(parent) + "[" + quoted + "]";
}

}  // namespace tavrel::json
