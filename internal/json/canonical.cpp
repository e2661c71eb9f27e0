#include "internal/json/canonical.h"

#include <algorithm>
#include <vector>

#include "internal/base/errorf.h"

namespace tavrel::json {

namespace {

// UTF-8 to UTF-16 code units. Input comes from our JSON reader, which accepts valid UTF-8 only; a
// stray byte is taken as the code point of its value so that the order stays total.
std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Error appendNumber(std::string& out, const Value& v) {
  if (v.is_integer) {
    out += std::to_string(v.integer);
    return {};
  }
  if (v.number.find_first_of(".eE") != std::string::npos)
    return Errorf("number {} has a fraction or exponent", v.number);
  return Errorf("integer {} is outside the signed 64-bit range", v.number);
}

Error appendValue(std::string& out, const Value& v);

Error appendObject(std::string& out, const Value& v) {
  std::vector<const std::pair<std::string, Value>*> members;
  members.reserve(v.members.size());
  for (const auto& m : v.members) members.push_back(&m);
  // Stable, so that the first of two equal keys (a duplicate) is found by its neighbour.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return Utf16Less(a->first, b->first); });
  for (size_t i = 1; i < members.size(); ++i)
    if (members[i]->first == members[i - 1]->first) {
      std::string quoted;
      AppendCanonicalString(quoted, members[i]->first);
      return Errorf("duplicate key {}", quoted);
    }
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendCanonicalString(out, members[i]->first);
    out += ':';
    if (Error e = appendValue(out, members[i]->second)) return e;
  }
  out += '}';
  return {};
}

Error appendValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return {};
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return {};
    case Value::Kind::Number: return appendNumber(out, v);
    case Value::Kind::String: AppendCanonicalString(out, v.string); return {};
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (Error e = appendValue(out, v.items[i])) return e;
      }
      out += ']';
      return {};
    case Value::Kind::Object: return appendObject(out, v);
  }
  return Error::New("unknown JSON value kind");
}

}  // namespace

bool Utf16Less(std::string_view a, std::string_view b) { return toUtf16(a) < toUtf16(b); }

void AppendCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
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
  out += '"';
}

Result<std::string> Canonical(const Value& v) {
  std::string out;
  if (Error e = appendValue(out, v)) return Fail(e);
  return out;
}

}  // namespace tavrel::json
