#include "internal/json/canonical.h"

#include <algorithm>
#include <vector>

#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/json/tree.h"

namespace tavrel::json {

namespace {

using detail::Tree;

// The UTF-16 code units of a string, read one at a time either from its JSON text (escapes
// decoded; the reader accepted only valid UTF-8) or from plain UTF-8, where a stray byte is taken
// as the code point of its value so that the order stays total.
class Units {
 public:
  static Units Json(const char* quote) { return Units(quote + 1, nullptr); }
  static Units Plain(std::string_view s) { return Units(s.data(), s.data() + s.size()); }

  // The next code unit, or -1 at the end.
  int32_t next() {
    if (pending_ >= 0) {
      const int32_t u = pending_;
      pending_ = -1;
      return u;
    }
    size_t avail = 4;
    if (end_ == nullptr) {
      if (*p_ == '"') return -1;
      if (*p_ == '\\') {
        const char e = p_[1];
        p_ += 2;
        switch (e) {
          case 'b': return '\b';
          case 'f': return '\f';
          case 'n': return '\n';
          case 'r': return '\r';
          case 't': return '\t';
          case 'u': {
            const uint32_t u = detail::Hex4(p_);  // a surrogate stays one unit, as in UTF-16
            p_ += 4;
            return static_cast<int32_t>(u);
          }
          default: return static_cast<unsigned char>(e);
        }
      }
    } else {
      if (p_ == end_) return -1;
      avail = static_cast<size_t>(end_ - p_);
    }
    const auto c = static_cast<unsigned char>(*p_);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (len > avail) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p_[k]) & 0x3F);
    p_ += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      pending_ = static_cast<int32_t>(0xDC00 + (cp & 0x3FF));
      return static_cast<int32_t>(0xD800 + (cp >> 10));
    }
    return static_cast<int32_t>(cp);
  }

 private:
  Units(const char* p, const char* end) : p_(p), end_(end) {}
  const char* p_;
  const char* end_;  // null: JSON text, which ends at its closing quote
  int32_t pending_ = -1;
};

int compare(Units a, Units b) {
  for (;;) {
    const int32_t x = a.next(), y = b.next();
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

// Appends one byte of a string with RFC 8785's escaping.
void appendEscaped(std::string& out, char ch) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += ch;
      }
  }
}

// Appends the JSON string at `quote` in canonical form, decoding and re-escaping as it goes. Bytes
// that stand for themselves in the source need no escape: the reader refused raw quotes,
// backslashes and control characters.
void appendString(std::string& out, const char* quote) {
  out += '"';
  detail::DecodeString(
      quote, [&](const char* a, const char* b) { out.append(a, b); },
      [&](char32_t cp) {
        if (cp < 0x80) {
          appendEscaped(out, static_cast<char>(cp));
        } else {
          detail::AppendUtf8(out, cp);
        }
      });
  out += '"';
}

std::string decoded(const char* quote) {
  std::string s;
  detail::DecodeString(
      quote, [&](const char* a, const char* b) { s.append(a, b); }, [&](char32_t cp) { detail::AppendUtf8(s, cp); });
  return s;
}

Error appendNumber(std::string& out, const char* p) {
  const detail::Number n = detail::ReadNumber(p);
  if (n.is_integer) {
    out += std::to_string(n.value);
    return {};
  }
  if (n.text.find_first_of(".eE") != std::string_view::npos)
    return Errorf("number {} has a fraction or exponent", Clip(n.text));
  return Errorf("integer {} is outside the signed 64-bit range", Clip(n.text));
}

// A member put into an object in place of those of its key.
struct Extra {
  std::string_view key;
  std::optional<std::string_view> value;
};

Error appendValue(std::string& out, const Tree& t, uint32_t at);

Error appendObject(std::string& out, const Tree& t, uint32_t at, const Extra* extra) {
  constexpr uint32_t kExtra = UINT32_MAX;  // stands for the extra member among the key entries
  const uint32_t end = t.index[at + 1];
  // Key entries only: the member's value is the entry after its key.
  std::vector<uint32_t> members;
  for (uint32_t k = at + 2; k != end; k = t.next(k + 1)) {
    if (extra != nullptr && compare(Units::Json(t.at(k)), Units::Plain(extra->key)) == 0) continue;
    members.push_back(k);
  }
  if (extra != nullptr && extra->value) members.push_back(kExtra);
  auto units = [&](uint32_t k) { return k == kExtra ? Units::Plain(extra->key) : Units::Json(t.at(k)); };
  // Stable, so that the first of two equal keys (a duplicate) is found by its neighbour.
  std::stable_sort(members.begin(), members.end(),
                   [&](uint32_t a, uint32_t b) { return compare(units(a), units(b)) < 0; });
  for (size_t i = 1; i < members.size(); ++i)
    if (compare(units(members[i]), units(members[i - 1])) == 0) {
      std::string quoted;
      AppendCanonicalString(quoted, Clip(members[i] == kExtra ? std::string(extra->key) : decoded(t.at(members[i]))));
      return Errorf("duplicate key {}", quoted);
    }
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    if (members[i] == kExtra) {
      AppendCanonicalString(out, extra->key);
      out += ':';
      AppendCanonicalString(out, *extra->value);
      continue;
    }
    appendString(out, t.at(members[i]));
    out += ':';
    if (Error e = appendValue(out, t, members[i] + 1)) return e;
  }
  out += '}';
  return {};
}

Error appendValue(std::string& out, const Tree& t, uint32_t at) {
  const char* p = t.at(at);
  switch (*p) {
    case 'n': out += "null"; return {};
    case 't': out += "true"; return {};
    case 'f': out += "false"; return {};
    case '"': appendString(out, p); return {};
    case '[': {
      out += '[';
      const uint32_t end = t.index[at + 1];
      for (uint32_t i = at + 2; i != end; i = t.next(i)) {
        if (i != at + 2) out += ',';
        if (Error e = appendValue(out, t, i)) return e;
      }
      out += ']';
      return {};
    }
    case '{': return appendObject(out, t, at, nullptr);
    default: return appendNumber(out, p);
  }
}

// The canonical form is never longer than the text it comes from, so reserving that much for a
// whole document spares the copies of a growing string.
void reserveFor(std::string& out, const Tree& t, uint32_t at) {
  if (at == 0) out.reserve(t.text.size());
}

}  // namespace

bool Utf16Less(std::string_view a, std::string_view b) { return compare(Units::Plain(a), Units::Plain(b)) < 0; }

void AppendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) appendEscaped(out, ch);
  out += '"';
}

Result<std::string> Canonical(const Value& v) {
  const Tree& t = *Access::tree(v);
  std::string out;
  reserveFor(out, t, Access::at(v));
  if (Error e = appendValue(out, t, Access::at(v))) return Fail(e);
  return out;
}

Result<std::string> CanonicalObject(const Value& object, std::string_view key, std::optional<std::string_view> value) {
  if (object.kind() != Value::Kind::Object) return Fail(Error::New("not a JSON object"));
  const Tree& t = *Access::tree(object);
  std::string out;
  reserveFor(out, t, Access::at(object));
  const Extra extra{key, value};
  if (Error e = appendObject(out, t, Access::at(object), &extra)) return Fail(e);
  return out;
}

}  // namespace tavrel::json
