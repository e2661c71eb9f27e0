// JSON for our state files and documents: a reader that keeps every member in document order (so
// duplicate keys and number spellings stay visible to the decoding rules), field lookup by exact
// then letter-case-insensitive key with the later duplicate winning, strict 64-bit integers, and a
// compact writer with HTML-safe escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tavrel::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // User-provided, so that clang does not need the (recursive) member types complete to decide
  // whether the default constructor is implicit; g++ copes either way.
  Value() {}
  Kind kind = Kind::Null;
  bool boolean = false;
  // Numbers keep their source spelling; `is_integer` is set when it has no fraction or exponent and
  // fits a signed 64-bit integer, and `integer` then holds it.
  std::string number;
  bool is_integer = false;
  int64_t integer = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // document order, duplicates kept

  const char* kindName() const;
};

// Parses exactly one JSON value, optionally surrounded by white space. Invalid UTF-8 and trailing
// data are errors. Nesting deeper than 512 levels is an error.
Result<Value> Parse(std::string_view text);

// Resolves an object's members onto a fixed list of field names: each member goes to the field of
// exactly its name, else to the first field whose name equals it ignoring letter case; a later
// member overrides an earlier one for the same field; unmatched members are ignored.
class Fields {
 public:
  Fields(const Value& object, std::initializer_list<std::string_view> names);
  // The value for `name` (one of the names given), or nullptr when absent.
  const Value* get(std::string_view name) const;

  // Typed reads. A missing member or a null leaves `out` unchanged; a value of another type is an
  // error naming the field. Integers must be written without fraction or exponent and fit 64 bits.
  Error readString(std::string_view name, std::string& out) const;
  Error readInt(std::string_view name, int64_t& out) const;
  Error readBool(std::string_view name, bool& out) const;
  // A null or missing member leaves `out` unset (std::nullopt).
  Error readStringList(std::string_view name, std::optional<std::vector<std::string>>& out) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const Value*> values_;
};

// Key equality that ignores letter case the way Unicode simple folding does for ASCII keys
// (including the Kelvin sign and the long s, which fold to 'k' and 's').
bool EqualFold(std::string_view a, std::string_view b);

// Compact writer: members in the order written, no white space. Strings are escaped with the usual
// JSON escapes plus <, >, &, U+2028 and U+2029 as \u escapes; each byte that is not valid UTF-8 is
// written as \ufffd.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& stringList(const std::optional<std::vector<std::string>>& list);  // null when unset
  const std::string& str() const { return out_; }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace tavrel::json
