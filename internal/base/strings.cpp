/*
 * Trims white space, lower-cases ASCII and shortens long text, working on raw UTF-8 bytes without
 * decoding them. Trimming peels one character at a time off each end, and the test for the end
 * reuses the one for the start, so both share one set of encodings.
 */
#include "internal/base/strings.h"

#include <array>

namespace tavrel {

namespace {

// Length of the white-space character at the start of `s`, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
  }
  static constexpr std::array<std::string_view, 17> kWide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
  for (std::string_view w : kWide)
    if (s.starts_with(w)) return w.size();
  if (s.starts_with("\xE2\x81\x9F") || s.starts_with("\xE3\x80\x80")) return 3;
  return 0;
}

size_t spaceAtEnd(std::string_view s) {
  // The match must span the whole suffix: for text ending in E2 80 83, lengths 1 and 2 fail and 3
  // succeeds.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (spaceAtStart(s.substr(s.size() - len)) == len) return len;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[keep] is the first byte left out. With max 4 and "abc" plus a 3-byte character, keep drops
  // to 3 and the result is "abc...(3 more bytes)".
  size_t keep = max;
  // Back off continuation bytes (10xxxxxx), then the lead byte of the character they belong to.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return std::string(s.substr(0, keep)) + "...(" + std::to_string(s.size() - keep) + " more bytes)";
}

}  // namespace tavrel
