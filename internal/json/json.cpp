#include "internal/json/json.h"

#include <nlohmann/json.hpp>

#include "internal/base/errorf.h"

namespace tavrel::json {

const char* Value::kindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "?";
}

namespace {

constexpr size_t kMaxDepth = 512;

// Builds our Value tree from nlohmann's SAX events, keeping members in order with duplicates.
class Builder {
 public:
  using Json = nlohmann::json;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(Json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Number;
    v.number = std::to_string(n);
    v.is_integer = true;
    v.integer = n;
    return put(std::move(v));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Number;
    v.number = std::to_string(n);
    if (n <= static_cast<uint64_t>(INT64_MAX)) {
      v.is_integer = true;
      v.integer = static_cast<int64_t>(n);
    }
    return put(std::move(v));
  }
  bool number_float(Json::number_float_t, const std::string& text) {
    Value v;
    v.kind = Value::Kind::Number;
    v.number = text;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(std::string& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // Growth by doubling leaves up to half of each container unused; the finished tree keeps none.
    v.items.shrink_to_fit();
    v.members.shrink_to_fit();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  // The parser below would skip a UTF-8 byte-order mark; only white space may precede the value.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(Error::New("byte-order mark before the value"));
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("invalid JSON: ") + e.what()));
  }
  if (!ok) {
    std::string msg = b.error_.empty() ? "invalid JSON" : b.error_;
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; drop the tag.
    if (msg.starts_with("[json.exception.")) {
      size_t close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return Fail(Error::New(std::move(msg)));
  }
  return std::move(b.root);
}

namespace {

// Folds one UTF-8 code point starting at s[i] to a lower-case ASCII letter where Unicode simple
// folding maps it to one; other bytes compare as they are.
int foldAt(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 'A' && c <= 'Z') {
    ++i;
    return c - 'A' + 'a';
  }
  if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // KELVIN SIGN
    i += 3;
    return 'k';
  }
  if (s.substr(i).starts_with("\xC5\xBF")) {  // LATIN SMALL LETTER LONG S
    i += 2;
    return 's';
  }
  ++i;
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldAt(a, i) != foldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

Fields::Fields(const Value& object, std::initializer_list<std::string_view> names)
    : names_(names), values_(names.size(), nullptr) {
  for (const auto& [k, v] : object.members) {
    size_t match = names_.size();
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == k) {
        match = i;
        break;
      }
    }
    if (match == names_.size()) {
      for (size_t i = 0; i < names_.size(); ++i) {
        if (EqualFold(names_[i], k)) {
          match = i;
          break;
        }
      }
    }
    if (match < names_.size()) values_[match] = &v;
  }
}

const Value* Fields::get(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return values_[i];
  return nullptr;
}

static Error wrongType(std::string_view name, std::string_view want, const Value& v) {
  return Errorf("field {}: want {}, got {}", name, want, v.kindName());
}

Error Fields::readString(std::string_view name, std::string& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind == Value::Kind::Null) return {};
  if (v->kind != Value::Kind::String) return wrongType(name, "a string", *v);
  out = v->string;
  return {};
}

Error Fields::readInt(std::string_view name, int64_t& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind == Value::Kind::Null) return {};
  if (v->kind != Value::Kind::Number) return wrongType(name, "an integer", *v);
  if (!v->is_integer) return Errorf("field {}: {} is not a 64-bit integer", name, v->number);
  out = v->integer;
  return {};
}

Error Fields::readBool(std::string_view name, bool& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind == Value::Kind::Null) return {};
  if (v->kind != Value::Kind::Bool) return wrongType(name, "a boolean", *v);
  out = v->boolean;
  return {};
}

Error Fields::readStringList(std::string_view name, std::optional<std::vector<std::string>>& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind == Value::Kind::Null) return {};
  if (v->kind != Value::Kind::Array) return wrongType(name, "an array of strings", *v);
  std::vector<std::string> list;
  for (const Value& item : v->items) {
    // A null entry decodes to the empty string, as for a scalar field.
    if (item.kind == Value::Kind::Null) {
      list.emplace_back();
      continue;
    }
    if (item.kind != Value::Kind::String) return wrongType(name, "an array of strings", item);
    list.push_back(item.string);
  }
  out = std::move(list);
  return {};
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  AppendQuoted(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  AppendQuoted(out_, s);
  return *this;
}
Writer& Writer::integer(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Writer& Writer::stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return null();
  beginArray();
  for (const auto& s : *list) string(s);
  return endArray();
}

}  // namespace tavrel::json
