// Canonical JSON for signatures: RFC 8785 restricted to integers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/canonical.h"

namespace tavrel::json {
namespace {

// A refusal by Parse and one by Canonical come back through the same Result, so a test states only
// the final text or the error message, whichever step produced it.
Result<std::string> canonical(std::string_view text) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return Canonical(*v);
}

// RFC 8785 section 3.2.2's example has floats, which have no canonical form here; without its
// "numbers" member the RFC's output stands as it is.
TEST(Canonical, Rfc8785StructureExample) {
  const std::string with_numbers = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  auto refused = canonical(with_numbers);
  ASSERT_FALSE(refused.has_value());
  // The message quotes the first offending number as it is spelled in the text, with all its
  // digits, not as a rounded double.
  EXPECT_EQ(refused.error().message(), "number 333333333.33333329 has a fraction or exponent");

  const std::string integers_only = R"({
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  auto got = canonical(integers_only);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "{\"literals\":[null,true,false],\"string\":\"\u20ac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// RFC 8785 section 3.2.3: keys sort by UTF-16 code units, so the emoji (D83D DE00) comes before
// U+FB33 although its code point is higher.
TEST(Canonical, Rfc8785SortingExample) {
  auto got = canonical(R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The first code units run 000D, 0031, 0080, 00F6, 20AC, D83D, FB33. Sorting the UTF-8 bytes
  // instead would put the emoji last, since its first byte F0 is above the EF that starts U+FB33.
  EXPECT_EQ(*got,
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\","
            "\"\u00f6\":\"Latin Small Letter O With Diaeresis\",\"\u20ac\":\"Euro Sign\","
            "\"\U0001F600\":\"Emoji: Grinning Face\",\"\ufb33\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(Canonical, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;   // canonical form, when no error
    // Empty means that the input must be accepted. This field alone chooses which branch of the
    // loop checks the row.
    std::string error;  // expected error text
  };
  const std::vector<Case> cases = {
      {"integers in plain decimal", R"([0, -0, 9007199254740992, -9007199254740992, 100])",
       "[0,0,9007199254740992,-9007199254740992,100]", ""},
      {"the 64-bit limits", R"([9223372036854775807, -9223372036854775808])",
       "[9223372036854775807,-9223372036854775808]", ""},
      {"above the range", R"({"seq": 9223372036854775808})", "",
       "integer 9223372036854775808 is outside the signed 64-bit range"},
      {"below the range", R"([-9223372036854775809])", "",
       "integer -9223372036854775809 is outside the signed 64-bit range"},
      {"far above the range", R"([99999999999999999999])", "",
       "integer 99999999999999999999 is outside the signed 64-bit range"},
      {"a fraction, even .0", R"({"a": {"b": [1.0]}})", "", "number 1.0 has a fraction or exponent"},
      {"an exponent", R"([1e3])", "", "number 1e3 has a fraction or exponent"},
      {"duplicate at the top", R"({"seq": 1, "x": 0, "seq": 1})", "", "duplicate key \"seq\""},
      {"duplicate spelled with an escape", R"({"a": 1, "\u0061": 1})", "", "duplicate key \"a\""},
      {"duplicate deep inside", R"({"c": {"stable": {"version": "1", "version": "2"}}})", "",
       "duplicate key \"version\""},
      {"same key in sibling objects is fine", R"({"b": {"k": 1}, "a": {"k": 2}})", R"({"a":{"k":2},"b":{"k":1}})", ""},
      {"escapes: only the seven short ones and \\u00xx below U+0020",
       "[\"\\u0001\\u001f\\b\\f\\t \\u007f<>&/\\u2028\\u00e9\"]",
       "[\"\\u0001\\u001f\\b\\f\\t \x7f<>&/\u2028\u00e9\"]", ""},
      {"empty containers and literals", R"({"z": [], "y": {}, "x": null, "w": false})",
       R"({"w":false,"x":null,"y":{},"z":[]})", ""},
      {"a key escaped and the same key written out are duplicates", "{\"\\u00e9\": 1, \"\xC3\xA9\": 2}", "",
       "duplicate key \"\xC3\xA9\""},
      {"a surrogate pair and the character it encodes are duplicates",
       "{\"\\ud83d\\ude00\": 1, \"\xF0\x9F\x98\x80\": 2}", "", "duplicate key \"\xF0\x9F\x98\x80\""},
      {"raw and escaped keys sort together", "{\"\\ufb33\": 1, \"\xF0\x9F\x98\x80\": 2, \"\\u00e9\": 3, \"z\": 4}",
       "{\"z\":4,\"\xC3\xA9\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}", ""},
      {"members sorted at every level, past nested containers",
       R"({"b": [{"y": 1, "x": [2, {"q": null, "p": []}]}, 3], "a": {"d": {}, "c": [[]]}, "0": "s"})",
       R"({"0":"s","a":{"c":[[]],"d":{}},"b":[{"x":[2,{"p":[],"q":null}],"y":1},3]})", ""},
      {"a float deep in a later member", R"({"a": [1, {"b": 2}], "c": [{"d": [0.5]}]})", "",
       "number 0.5 has a fraction or exponent"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = canonical(tc.in);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    } else {
      // Reading *got in the message is fine: gtest evaluates it only when the assertion fails,
      // which is when a value is present.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

// The deepest document the reader takes has a canonical form.
TEST(Canonical, DeepestNesting) {
  // The 510 arrays, the object and the empty array inside it make 512 levels. The unsorted keys
  // and the spaces are there so that the output must differ from the input at the deepest point.
  const std::string doc = std::string(510, '[') + "{\"b\": 1, \"a\": [ ]}" + std::string(510, ']');
  auto got = canonical(doc);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The outer brackets come back unchanged. Inside them "a" has moved before "b" and the spaces
  // are gone, which shows that the innermost object was rewritten and not merely copied.
  EXPECT_EQ(*got, std::string(510, '[') + R"({"a":[],"b":1})" + std::string(510, ']'));
}

}  // namespace
}  // namespace tavrel::json
