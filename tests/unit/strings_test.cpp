// Text helpers.
#include <string>

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace tavrel {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  dev-1 \n", "dev-1"},
      {"\t\r\n\v\f", ""},
      {"", ""},
      {"dev 1", "dev 1"},
      {"\xC2\xA0" "dev\xE3\x80\x80", "dev"},
      {"\xE2\x80\xA8\xE2\x80\x80x\xC2\x85", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SHA256 Of ABCDEF", "sha256 of abcdef"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
      {"", ""},
      {"ÃTÃ", "ÃtÃ"},  // bytes of UTF-8 letters are left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.want);
  }
}

TEST(Clip, LongTextIsCutVisiblyAtACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"12345", 5, "12345"},
      {"123456", 5, "12345...(1 more bytes)"},
      {"", 0, ""},
      {"abc", 0, "...(3 more bytes)"},
      // "é" is two bytes: a cut inside it leaves it out whole.
      {"ab\xC3\xA9" "cd", 3, "ab...(4 more bytes)"},
      {"ab\xC3\xA9" "cd", 4, "ab\xC3\xA9...(2 more bytes)"},
      // Four-byte characters: the cut backs off to the start of the one it would split.
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 6, "\xF0\x9F\x98\x80...(4 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clip(c.in, c.max), c.want);
  }
  // The default bound: a megabyte of digits becomes a couple of hundred bytes.
  const std::string digits(1 << 20, '7');
  EXPECT_EQ(Clip(digits), std::string(kQuoteMaxBytes, '7') + "...(" + std::to_string((1 << 20) - kQuoteMaxBytes) +
                              " more bytes)");
}

}  // namespace
}  // namespace tavrel
