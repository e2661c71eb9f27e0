/*
 * Reads JSON text into an index of offsets and writes JSON out again. Parse runs nlohmann's SAX
 * parser through Counter to judge the text, then Indexer walks a copy of the same bytes and fills
 * the Tree that the returned Document owns. Value, Items and Members hold a pointer to that Tree
 * and entry numbers, so they move between siblings through the index and decode from the text on
 * each call. Fields matches an object's members to names once, in its constructor, and its typed
 * reads look there. Writer stands apart from the reading side and appends to one string.
 */
#include "internal/json/json.h"

#include <nlohmann/json.hpp>

#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/json/tree.h"

namespace tavrel::json {

namespace {

constexpr size_t kMaxDepth = 512;
// Offsets into the text are 32-bit; every document we read is far smaller.
constexpr size_t kMaxText = size_t{1} << 30;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// First pass: nlohmann's SAX parser judges the text (its error messages are the ones we report),
// bounds the nesting and counts the index entries the second pass will make, so that the index
// is allocated once at its final size. Nothing is kept per value.
class Counter {
 public:
  using Json = nlohmann::json;

  bool null() { return put(1); }
  bool boolean(bool) { return put(1); }
  bool number_integer(Json::number_integer_t) { return put(1); }
  bool number_unsigned(Json::number_unsigned_t) { return put(1); }
  bool number_float(Json::number_float_t, const std::string&) { return put(1); }
  bool string(std::string&) { return put(1); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return put(1); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  size_t entries = 0;
  std::string error_;

 private:
  // The test comes before the increment, so 512 open containers pass and the 513th fails. Two
  // entries are counted because Indexer writes a start and an end for each container.
  bool open() {
    if (depth_ >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    ++depth_;
    return put(2);
  }
  bool close() {
    --depth_;
    return true;
  }
  bool put(size_t n) {
    entries += n;
    return true;
  }
  size_t depth_ = 0;
};

// Second pass over text the first pass accepted: records where each value and key starts and where
// each container's entries end. It still checks every step, so that a disagreement between the
// passes ends in an error rather than in a bad index.
class Indexer {
 public:
  // c_str() ends in a null byte, so reading p_[i_] at the end of the text is defined and matches
  // no token. The tree's text must not change while this runs.
  explicit Indexer(detail::Tree& tree) : t_(tree), p_(tree.text.c_str()) {}

  bool run() {
    space();
    if (!value(0)) return false;
    space();
    return i_ == t_.text.size();
  }

 private:
  void space() {
    while (isSpace(p_[i_])) ++i_;
  }
  // kMaxText keeps offsets at or below 2^30, so the cast loses nothing.
  void mark() { t_.index.push_back(static_cast<uint32_t>(i_)); }

  bool value(size_t depth) {
    const char c = p_[i_];
    if (c == '{' || c == '[') return container(c, depth);
    mark();
    if (c == '"') return string();
    // Takes a run of bytes that could spell a number, true, false or null without checking their
    // order, which the first pass has done. An empty run means no value stood here, as after the
    // comma in [1,], and fails.
    const size_t start = i_;
    while (isDigit(p_[i_]) || (p_[i_] >= 'a' && p_[i_] <= 'z') || p_[i_] == '-' || p_[i_] == '+' ||
           p_[i_] == '.' || p_[i_] == 'E')
      ++i_;
    return i_ != start;
  }

  bool string() {
    for (++i_;; ++i_) {
      const char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\0' && i_ >= t_.text.size()) return false;
      if (c == '\\') {
        if (i_ + 1 >= t_.text.size()) return false;
        ++i_;
      }
    }
  }

  // Writes entries in document order, children after their container. For {"a":[1,2]} the index
  // becomes 0, 7, 1, 5, 7, 6, 8: the object at offset 0 ending at entry 7, the key at 1, the array
  // at 5 also ending at entry 7, then the items at 6 and 8.
  bool container(char open, size_t depth) {
    if (depth >= kMaxDepth) return false;
    mark();
    // The end is known only after the children are recorded, so the slot gets 0 for now. It is
    // remembered by number, which stays valid if the vector grows.
    const size_t end_slot = t_.index.size();
    t_.index.push_back(0);
    const char close = open == '{' ? '}' : ']';
    ++i_;
    space();
    if (p_[i_] == close) {
      ++i_;
    } else {
      for (;;) {
        if (open == '{') {
          if (p_[i_] != '"') return false;
          mark();
          if (!string()) return false;
          space();
          if (p_[i_] != ':') return false;
          ++i_;
          space();
        }
        if (!value(depth + 1)) return false;
        space();
        if (p_[i_] == ',') {
          ++i_;
          space();
          continue;
        }
        if (p_[i_] != close) return false;
        ++i_;
        break;
      }
    }
    t_.index[end_slot] = static_cast<uint32_t>(t_.index.size());
    return true;
  }

  detail::Tree& t_;
  const char* p_;
  size_t i_ = 0;
};

std::string decodedString(const char* quote) {
  std::string out;
  detail::DecodeString(
      quote, [&](const char* a, const char* b) { out.append(a, b); },
      [&](char32_t cp) { detail::AppendUtf8(out, cp); });
  return out;
}

}  // namespace

// The same test as the first pass's integer events: no fraction or exponent, and in range.
detail::Number detail::ReadNumber(const char* p) {
  Number n;
  const char* s = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; isDigit(*p); ++p) {
    const auto d = static_cast<uint64_t>(*p - '0');
    // Asks whether the next step would pass UINT64_MAX without taking it: 1844674407370955161
    // followed by 5 just fits, followed by 6 it does not. A wrapped magnitude is harmless, because
    // overflow rules out the integer case.
    if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
    magnitude = magnitude * 10 + d;
  }
  // Judged by spelling, not by value: 1.0 and 1e3 are not integers.
  const bool whole = *p != '.' && *p != 'e' && *p != 'E';
  const char* e = p;
  while (isDigit(*e) || *e == '.' || *e == 'e' || *e == 'E' || *e == '+' || *e == '-') ++e;
  n.text = std::string_view(s, static_cast<size_t>(e - s));
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is refused, but
  // -9223372036854775808 is accepted. That magnitude has no positive int64_t to negate, hence the
  // separate INT64_MIN case below.
  if (whole && !overflow && magnitude <= (negative ? kMinMagnitude : static_cast<uint64_t>(INT64_MAX))) {
    n.is_integer = true;
    n.value = !negative ? static_cast<int64_t>(magnitude)
              : magnitude == kMinMagnitude ? INT64_MIN
                                           : -static_cast<int64_t>(magnitude);
  }
  return n;
}

void detail::AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// In accepted text the first byte settles the kind; what reaches the default starts with a digit
// or a minus sign.
Value::Kind Value::kind() const {
  switch (*tree_->at(at_)) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

const char* Value::kindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "?";
}

bool Value::boolean() const { return *tree_->at(at_) == 't'; }

bool Value::is_integer() const { return kind() == Kind::Number && detail::ReadNumber(tree_->at(at_)).is_integer; }

int64_t Value::integer() const { return kind() == Kind::Number ? detail::ReadNumber(tree_->at(at_)).value : 0; }

std::string Value::number() const {
  if (kind() != Kind::Number) return {};
  const detail::Number n = detail::ReadNumber(tree_->at(at_));
  // "-0" reads as the integer 0; every other integer is already spelt in plain decimal.
  return n.is_integer ? std::to_string(n.value) : std::string(n.text);
}

std::string Value::string() const { return kind() == Kind::String ? decodedString(tree_->at(at_)) : std::string(); }

// The first item's entry lies two past the array's own, after its end slot. An empty array has its
// end there too, so begin equals end.
Items Value::items() const {
  if (*tree_->at(at_) != '[') return Items(tree_, 0, 0);
  return Items(tree_, at_ + 2, tree_->index[at_ + 1]);
}

Members Value::members() const {
  if (*tree_->at(at_) != '{') return Members(tree_, 0, 0);
  return Members(tree_, at_ + 2, tree_->index[at_ + 1]);
}

Items::iterator& Items::iterator::operator++() {
  at_ = tree_->next(at_);
  return *this;
}

size_t Items::size() const {
  size_t n = 0;
  for (uint32_t i = begin_; i != end_; i = tree_->next(i)) ++n;
  return n;
}

// The key has one entry and its value starts at the next. The key is decoded into a new string on
// each dereference.
Member Members::iterator::operator*() const { return Member{decodedString(tree_->at(at_)), Value(tree_, at_ + 1)}; }

Members::iterator& Members::iterator::operator++() {
  at_ = tree_->next(at_ + 1);
  return *this;
}

size_t Members::size() const {
  size_t n = 0;
  for (uint32_t i = begin_; i != end_; i = tree_->next(i + 1)) ++n;
  return n;
}

Document::Document()
    : Document([] {
        static const auto null = std::make_shared<const detail::Tree>(detail::Tree{"null", {0}});
        return null;
      }()) {}

// The base is built before own_, so tree.get() runs before the move empties the pointer. The Tree
// itself stays where it is, which keeps the raw pointer valid in moved and copied Documents.
Document::Document(std::shared_ptr<const detail::Tree> tree) : Value(tree.get(), 0), own_(std::move(tree)) {}

Result<Document> Parse(std::string_view text) {
  // The parser below would skip a UTF-8 byte-order mark; only white space may precede the value.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(Error::New("byte-order mark before the value"));
  if (text.size() > kMaxText) return Fail(Error::New("document too large"));
  Counter c;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &c);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("invalid JSON: ") + e.what()));
  }
  if (!ok) {
    std::string msg = c.error_.empty() ? "invalid JSON" : c.error_;
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; drop the tag.
    if (msg.starts_with("[json.exception.")) {
      size_t close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    // The message quotes the token it stopped at ("last read: '...'"), which can be most of the text.
    return Fail(Error::New(Clip(msg, 2 * kQuoteMaxBytes)));
  }
  auto tree = std::make_shared<detail::Tree>();
  tree->text.assign(text);
  tree->index.reserve(c.entries);
  // A count that differs from the first pass's means the two read the text differently, and the
  // document is refused.
  if (!Indexer(*tree).run() || tree->index.size() != c.entries) return Fail(Error::New("invalid JSON"));
  return Document(std::move(tree));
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

// Each side has its own position because equal text can differ in length: the Kelvin sign takes
// three bytes and matches the one-byte k. Sizes therefore can't be compared up front; both sides
// must run out together.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldAt(a, i) != foldAt(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

// Keeps views of the names and handles into the document, so both must outlive this object.
Fields::Fields(const Value& object, std::initializer_list<std::string_view> names)
    : names_(names), values_(names.size()) {
  for (const auto& [k, v] : object.members()) {
    size_t match = names_.size();
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == k) {
        match = i;
        break;
      }
    }
    // Runs only after every name failed the exact test; with the names ID and id, a key id thus
    // goes to the second field.
    if (match == names_.size()) {
      for (size_t i = 0; i < names_.size(); ++i) {
        if (EqualFold(names_[i], k)) {
          match = i;
          break;
        }
      }
    }
    // The later member wins however it is spelt: {"seq":1,"SEQ":2} leaves 2 in seq, and a later
    // null hides an earlier value.
    if (match < names_.size()) values_[match] = v;
  }
}

const Value* Fields::get(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return values_[i] ? &*values_[i] : nullptr;
  return nullptr;
}

static Error wrongType(std::string_view name, std::string_view want, const Value& v) {
  return Errorf("field {}: want {}, got {}", name, want, v.kindName());
}

Error Fields::readString(std::string_view name, std::string& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind() == Value::Kind::Null) return {};
  if (v->kind() != Value::Kind::String) return wrongType(name, "a string", *v);
  out = v->string();
  return {};
}

// `out` is written only on success. The spelling is clipped in the error because a number's text
// can be nearly as long as the document.
Error Fields::readInt(std::string_view name, int64_t& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind() == Value::Kind::Null) return {};
  if (v->kind() != Value::Kind::Number) return wrongType(name, "an integer", *v);
  if (!v->is_integer()) return Errorf("field {}: {} is not a 64-bit integer", name, Clip(v->number()));
  out = v->integer();
  return {};
}

Error Fields::readBool(std::string_view name, bool& out) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind() == Value::Kind::Null) return {};
  if (v->kind() != Value::Kind::Bool) return wrongType(name, "a boolean", *v);
  out = v->boolean();
  return {};
}

Error Fields::readStringList(std::string_view name, std::optional<std::vector<std::string>>& out,
                             size_t keep_last) const {
  const Value* v = get(name);
  if (v == nullptr || v->kind() == Value::Kind::Null) return {};
  if (v->kind() != Value::Kind::Array) return wrongType(name, "an array of strings", *v);
  size_t count = 0;
  for (const Value item : v->items()) {
    // A null entry decodes to the empty string, as for a scalar field.
    if (item.kind() != Value::Kind::Null && item.kind() != Value::Kind::String)
      return wrongType(name, "an array of strings", item);
    ++count;
  }
  // With 5 items and keep_last 2, skip is 3 and the items at positions 3 and 4 are kept. The
  // comparison stops the unsigned subtraction from wrapping on shorter lists.
  const size_t skip = count > keep_last ? count - keep_last : 0;
  std::vector<std::string> list;
  list.reserve(count - skip);
  size_t i = 0;
  for (const Value item : v->items())
    if (i++ >= skip) list.push_back(item.string());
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

// Runs before every key and value. In {"a":1,"b":2} the key a finds a fresh container and writes
// no comma, 1 clears after_key_ and writes none, and the key b adds the comma. At the top level
// first_ is empty, so nothing is written.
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

// separate must come before the push: the comma belongs to the enclosing container, the new flag
// to this one.
Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// Needs a matching beginObject still open, since pop_back on an empty vector is undefined.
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
  // Set after separate, which would otherwise consume the flag and leave out the comma before this
  // key.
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
// An empty list is written as [] and an unset one as null, so a reader can tell them apart.
Writer& Writer::stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return null();
  beginArray();
  for (const auto& s : *list) string(s);
  return endArray();
}

}  // namespace tavrel::json
