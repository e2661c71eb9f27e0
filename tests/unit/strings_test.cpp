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

}  // namespace
}  // namespace tavrel
