// JSON for our state files and documents: a reader that keeps every member in document order (so
// duplicate keys and number spellings stay visible to the decoding rules), field lookup by exact
// then letter-case-insensitive key with the later duplicate winning, strict 64-bit integers, and a
// compact writer with HTML-safe escaping.
//
// A parsed document is its text plus one index entry per value (two per array or object), so that
// reading a document costs about its own size again however small its values are. Values are
// light handles into the document: strings and numbers are decoded from the text when asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrel::json {

namespace detail {
struct Tree;
}  // namespace detail

class Items;
class Members;

// One value of a parsed document; valid while the Document it came from lives.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const;
  const char* kindName() const;
  // False unless a Bool holding true.
  bool boolean() const;
  // Numbers: `is_integer` is set when it has no fraction or exponent and fits a signed 64-bit
  // integer, and `integer` then holds it (else 0). `number` is its spelling: the integer in plain
  // decimal, else the source text. Empty for other kinds.
  bool is_integer() const;
  int64_t integer() const;
  std::string number() const;
  // A String's text, escapes decoded; empty for other kinds.
  std::string string() const;
  // An Array's items, an Object's members (document order, duplicates kept); empty for other kinds.
  Items items() const;
  Members members() const;

 private:
  friend class Document;
  friend class Items;
  friend class Members;
  friend struct Access;
  Value(const detail::Tree* tree, uint32_t at) : tree_(tree), at_(at) {}

  const detail::Tree* tree_;
  uint32_t at_;  // index of the value's entry in the tree
};

// A parsed document: its top-level value, owning the text and index the values refer to.
// Copies share them. A default-constructed one is null.
class Document : public Value {
 public:
  Document();

 private:
  friend Result<Document> Parse(std::string_view text);
  explicit Document(std::shared_ptr<const detail::Tree> tree);
  std::shared_ptr<const detail::Tree> own_;
};

// Parses exactly one JSON value, optionally surrounded by white space. Invalid UTF-8 and trailing
// data are errors. Nesting deeper than 512 levels is an error.
Result<Document> Parse(std::string_view text);

struct Member {
  std::string first;  // the key, escapes decoded
  Value second;
};

class Items {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Value operator*() const { return Value(tree_, at_); }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class Items;
    iterator(const detail::Tree* tree, uint32_t at) : tree_(tree), at_(at) {}
    const detail::Tree* tree_ = nullptr;
    uint32_t at_ = 0;
  };
  iterator begin() const { return {tree_, begin_}; }
  iterator end() const { return {tree_, end_}; }
  bool empty() const { return begin_ == end_; }
  size_t size() const;  // counts them

 private:
  friend class Value;
  Items(const detail::Tree* tree, uint32_t begin, uint32_t end) : tree_(tree), begin_(begin), end_(end) {}
  const detail::Tree* tree_;
  uint32_t begin_, end_;
};

class Members {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Member operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class Members;
    iterator(const detail::Tree* tree, uint32_t at) : tree_(tree), at_(at) {}
    const detail::Tree* tree_ = nullptr;
    uint32_t at_ = 0;  // the key's entry
  };
  iterator begin() const { return {tree_, begin_}; }
  iterator end() const { return {tree_, end_}; }
  bool empty() const { return begin_ == end_; }
  size_t size() const;  // counts them

 private:
  friend class Value;
  Members(const detail::Tree* tree, uint32_t begin, uint32_t end) : tree_(tree), begin_(begin), end_(end) {}
  const detail::Tree* tree_;
  uint32_t begin_, end_;
};

// Resolves an object's members onto a fixed list of field names: each member goes to the field of
// exactly its name, else to the first field whose name equals it ignoring letter case; a later
// member overrides an earlier one for the same field; unmatched members are ignored.
class Fields {
 public:
  Fields(const Value& object, std::initializer_list<std::string_view> names);
  // The value for `name` (one of the names given), or nullptr when absent; valid while this lives.
  const Value* get(std::string_view name) const;

  // Typed reads. A missing member or a null leaves `out` unchanged; a value of another type is an
  // error naming the field. Integers must be written without fraction or exponent and fit 64 bits.
  Error readString(std::string_view name, std::string& out) const;
  Error readInt(std::string_view name, int64_t& out) const;
  Error readBool(std::string_view name, bool& out) const;
  // A null or missing member leaves `out` unset (std::nullopt). Every item is checked, but only the
  // last `keep_last` are decoded and kept, so that a list made huge costs no more than its text.
  Error readStringList(std::string_view name, std::optional<std::vector<std::string>>& out,
                       size_t keep_last = SIZE_MAX) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<std::optional<Value>> values_;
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
