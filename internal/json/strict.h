// Exact reading of the documents a publisher signs. A device reads leniently (Fields: unknown keys
// ignored, names matched ignoring letter case, a missing member taken for zero), so a misspelt or
// forgotten member signs fine and then misleads every device. These checks name such a member
// before anything is signed; errors give its path, e.g. "channels[\"stable\"].version".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace tavrel::json {

// A member that a checked object may hold, and whether it must.
struct FieldRule {
  std::string_view name;
  bool required;
};

// One object of a document, checked member by member. Lookups are exact: a device would take
// "Seq" for "seq", but a publisher should write what the format names.
class StrictObject {
 public:
  // `path` names the object in errors; empty for the top level.
  StrictObject(const Value& object, std::string path) : obj_(object), path_(std::move(path)) {}

  // Every member is one of `fields`, spelt exactly, and each required one is there; first failure
  // reported. Errors: "unknown field P (field names are spelt N)" for a member that differs only in
  // letter case, "unknown field P", "missing field P".
  Error known(std::initializer_list<FieldRule> fields) const;

  // The member, or nullopt when absent.
  std::optional<Value> get(std::string_view name) const;

  // The member when it is of `kind` (for Number: an integer), nullopt when absent. Errors: "field
  // P: want an object, got string", "field P: want an integer, got 1.5".
  Result<std::optional<Value>> typed(std::string_view name, Value::Kind kind) const;

  // Absent, or an integer from `min` to `max`. Errors: typed's, "field P: must be 1, got 2",
  // "field P: must be 1 or more, got 0" (max INT64_MAX), "field P: must be from 0 to 100, got 101".
  Error intInRange(std::string_view name, int64_t min, int64_t max) const;

  // Absent, or a string. Errors: typed's.
  Error string(std::string_view name) const;

  // Absent, or an RFC 3339 date-time, which with `not_before` must not lie before that instant
  // (nanoseconds since the epoch). Errors: typed's, "field P: \"X\" is not an RFC 3339 date-time",
  // "field P: X is in the past".
  Error time(std::string_view name, std::optional<int64_t> not_before) const;

  // The member's path in errors: "P.name", or "name" at the top level.
  std::string at(std::string_view name) const;

 private:
  Value obj_;
  std::string path_;
};

// The path of the entry `key` of the object at `parent`: "parent[\"key\"]".
std::string EntryPath(std::string_view parent, std::string_view key);

}  // namespace tavrel::json
