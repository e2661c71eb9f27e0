// The parsed form behind json::Value, shared by the reader and the canonical writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace tavrel::json {

namespace detail {

// The document's text and, in document order, one entry per value and per object key: the offset
// of its first byte in the text. An array or object is followed by a second entry, the index of
// the entry after its last descendant, so that siblings are reached without a scan.
struct Tree {
  std::string text;
  std::vector<uint32_t> index;

  const char* at(uint32_t i) const { return text.data() + index[i]; }
  bool container(uint32_t i) const {
    const char c = *at(i);
    return c == '{' || c == '[';
  }
  // The entry of the next sibling (or the end of the parent's entries).
  uint32_t next(uint32_t i) const { return container(i) ? index[i + 1] : i + 1; }
};

// The value of four hexadecimal digits.
inline uint32_t Hex4(const char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A number as written: integer when it has no fraction or exponent and fits 64 signed bits.
struct Number {
  std::string_view text;
  bool is_integer = false;
  int64_t value = 0;
};
Number ReadNumber(const char* p);

// Decodes the JSON string whose opening quote is at `quote` (text the reader accepted), calling
// `raw(first, last)` for each run of bytes that stand for themselves and `code(cp)` for each
// escape, with the code point it stands for (a surrogate pair combined).
template <typename Raw, typename Code>
void DecodeString(const char* quote, Raw raw, Code code) {
  const char* p = quote + 1;
  for (;;) {
    const char* run = p;
    while (*p != '"' && *p != '\\') ++p;
    if (p != run) raw(run, p);
    if (*p == '"') return;
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': code(U'\b'); break;
      case 'f': code(U'\f'); break;
      case 'n': code(U'\n'); break;
      case 'r': code(U'\r'); break;
      case 't': code(U'\t'); break;
      case 'u': {
        uint32_t cp = Hex4(p);
        p += 4;
        // The reader accepts a high surrogate only when a low one follows as "\uXXXX".
        if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
          const uint32_t low = Hex4(p + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        code(static_cast<char32_t>(cp));
        break;
      }
      default: code(static_cast<char32_t>(static_cast<unsigned char>(e))); break;  // " \ /
    }
  }
}

void AppendUtf8(std::string& out, char32_t cp);

}  // namespace detail

struct Access {
  static const detail::Tree* tree(const Value& v) { return v.tree_; }
  static uint32_t at(const Value& v) { return v.at_; }
  static Value make(const detail::Tree* tree, uint32_t at) { return Value(tree, at); }
};

}  // namespace tavrel::json
