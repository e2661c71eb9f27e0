// The JSON reading rules (key matching, duplicates, strict integers) and the writer's escaping.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/json/json.h"

namespace tavrel::json {
namespace {

using namespace std::string_literals;

// The value at a dotted path of member names and array positions (the later of duplicate
// members), shown as kind and content; "<missing>" when the path leads nowhere.
std::string at(const Value& root, const std::string& path) {
  std::optional<Value> cur = root;
  // An empty path skips the loop and yields the root itself. The test start <= path.size() lets a
  // trailing dot produce one last empty step: for "2." the first step is "2", start becomes 2, the
  // size of the path, and the step "" then finds the member whose name is empty.
  for (size_t start = 0; cur && !path.empty() && start <= path.size();) {
    const size_t dot = path.find('.', start);
    const std::string step = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::optional<Value> next;
    if (cur->kind() == Value::Kind::Array) {
      size_t i = 0;
      // Positions are compared as text, so a step must be spelled as std::to_string spells it. A
      // position past the end matches nothing and leaves next empty: step "5" on a five-item array
      // gives "<missing>".
      for (const Value item : cur->items())
        if (std::to_string(i++) == step) next = item;
    } else {
      // There is no break, which is what makes the last of several equal names win. Names are
      // compared exactly here, without the case folding that Fields applies.
      for (const auto& [key, value] : cur->members())
        if (key == step) next = value;
    }
    // An empty next ends the walk through the loop condition, so later steps are never looked up
    // on a missing value.
    cur = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!cur) return "<missing>";
  switch (cur->kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return cur->boolean() ? "true" : "false";
    // The suffix appears only when the number reads as a 64-bit integer: 3 shows as "3 =3", while
    // 1.50 and 18446744073709551615 show their text alone. A case thus checks the text and the
    // integer reading together.
    case Value::Kind::Number: return cur->number() + (cur->is_integer() ? " =" + std::to_string(cur->integer()) : "");
    case Value::Kind::String: return "s:" + cur->string();
    case Value::Kind::Array: return fmt::format("[{}]", cur->items().size());
    // Doubled braces are literal in a fmt string, so three members print as {3}. Duplicates are
    // counted separately, which is how a case can tell that both were kept.
    case Value::Kind::Object: return fmt::format("{{{}}}", cur->members().size());
  }
  return "?";
}

// Every value is reached past the containers before it, whatever their depth and emptiness, and
// strings and numbers read back as written.
TEST(JsonParse, ValuesReadBack) {
  struct Case {
    std::string doc, path, want;
  } cases[] = {
      {R"({"a":[[1,[2]],{"b":[]}],"c":{"d":{"e":3}},"f":"x"})", "f", "s:x"},
      {R"({"a":[[1,[2]],{"b":[]}],"c":{"d":{"e":3}},"f":"x"})", "c.d.e", "3 =3"},
      {R"({"a":[[1,[2]],{"b":[]}],"c":{"d":{"e":3}},"f":"x"})", "a.0.1.0", "2 =2"},
      {R"({"a":[[1,[2]],{"b":[]}],"c":{"d":{"e":3}},"f":"x"})", "a.1.b", "[0]"},
      {R"({"a":[[1,[2]],{"b":[]}],"c":{"d":{"e":3}},"f":"x"})", "", "{3}"},
      {R"([{},[],{"":null},[[]],true])", "4", "true"},
      {R"([{},[],{"":null},[[]],true])", "2.", "null"},
      {R"([{},[],{"":null},[[]],true])", "3", "[1]"},
      {R"([{},[],{"":null},[[]],true])", "5", "<missing>"},
      {" {\n \"a\" : [ 1 , false ] ,\t\"b\" : { } }\r\n", "a.1", "false"},
      {" {\n \"a\" : [ 1 , false ] ,\t\"b\" : { } }\r\n", "b", "{0}"},
      {R"({"s":"\u00e9\ud83d\ude00\n\/\"\\\u0000x\u001F"})", "s", "s:\xC3\xA9\xF0\x9F\x98\x80\n/\"\\\0x\x1F"s},
      {"{\"s\":\"caf\xC3\xA9 \xE2\x80\xA8\"}", "s", "s:caf\xC3\xA9 \xE2\x80\xA8"},
      {R"({"\u0061b":1,"ab":2})", "ab", "2 =2"},
      {R"({"ab":1,"\u0061b":2})", "", "{2}"},
      {R"([-0, 1.50, -1e-2, 0E0])", "0", "0 =0"},
      {R"([-0, 1.50, -1e-2, 0E0])", "1", "1.50"},
      {R"([-0, 1.50, -1e-2, 0E0])", "2", "-1e-2"},
      {R"([-0, 1.50, -1e-2, 0E0])", "3", "0E0"},
      {"[18446744073709551615,-9223372036854775809,9223372036854775807,-9223372036854775808]", "0",
       "18446744073709551615"},
      {"[18446744073709551615,-9223372036854775809,9223372036854775807,-9223372036854775808]", "1",
       "-9223372036854775809"},
      {"[18446744073709551615,-9223372036854775809,9223372036854775807,-9223372036854775808]", "3",
       "-9223372036854775808 =-9223372036854775808"},
      {"\"top\"", "", "s:top"},
      {"-12", "", "-12 =-12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc + " at " + c.path);
    auto v = Parse(c.doc);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(at(*v, c.path), c.want);
  }
}

// 512 levels are the most a document may nest; the innermost value is still reached.
TEST(JsonParse, NestingLimit) {
  // Builds balanced brackets around a 7, so nested(3) is [[[7]]]. levels must be at least 1, since
  // levels - 1 is used as a string length.
  auto nested = [](int levels) { return std::string(levels - 1, '[') + "[7]" + std::string(levels - 1, ']'); };
  auto v = Parse(nested(512));
  ASSERT_TRUE(v) << v.error().message();
  std::optional<Value> cur = *v;
  // Each array holds exactly one item, so begin() can be dereferenced, and each pass strips one
  // level. After 512 passes cur is the number; the kind check stops the loop before items() is
  // asked of it.
  for (int i = 0; i < 512 && cur && cur->kind() == Value::Kind::Array; ++i) cur = *cur->items().begin();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->number(), "7");
  auto deeper = Parse(nested(513));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "nesting too deep");
}

// A long list reads back whole, and the member after it is still found.
TEST(JsonParse, LongArray) {
  std::string doc = R"({"bad_versions":[)";
  std::vector<std::string> want;
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) doc += ',';
    // Multiples of 7 become null, other multiples of 3 an empty string, the rest a name: 0 is
    // null, 1 is "v1", 3 is "", 21 is null. Both spellings of an empty entry are therefore mixed
    // through the list.
    if (i % 7 == 0) {
      doc += "null";  // reads as the empty string
      want.emplace_back();
      continue;
    }
    want.push_back(i % 3 == 0 ? "" : fmt::format("v{}", i));
    doc += "\"" + want.back() + "\"";
  }
  doc += R"(],"staged_version":"z"})";
  auto v = Parse(doc);
  ASSERT_TRUE(v) << v.error().message();
  Fields f(*v, {"bad_versions", "staged_version"});
  std::optional<std::vector<std::string>> got;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the read
  // succeeded.
  ASSERT_FALSE(f.readStringList("bad_versions", got));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == want);
  std::string staged;
  ASSERT_FALSE(f.readString("staged_version", staged));
  EXPECT_EQ(staged, "z");
  // Only the last items kept, when asked.
  for (size_t keep : {size_t{0}, size_t{3}, want.size() - 1, want.size(), want.size() + 5}) {
    SCOPED_TRACE(keep);
    std::optional<std::vector<std::string>> last;
    ASSERT_FALSE(f.readStringList("bad_versions", last, keep));
    ASSERT_TRUE(last);
    // Without the clamp, a keep of want.size() + 5 would put the start iterator below before the
    // beginning of the vector. A keep of 0 expects a list that is present but empty.
    const size_t n = std::min(keep, want.size());
    EXPECT_TRUE(*last == std::vector<std::string>(want.end() - static_cast<std::ptrdiff_t>(n), want.end()));
  }
  // Items that are dropped are still checked.
  auto bad = Parse(R"({"l":[1,"a","b"]})");
  ASSERT_TRUE(bad);
  std::optional<std::vector<std::string>> none;
  // With keep at 1 only "b" would be returned, yet the number two places earlier still fails the
  // read, and the output stays unset.
  EXPECT_EQ(Fields(*bad, {"l"}).readStringList("l", none, 1).message(),
            "field l: want an array of strings, got number");
  EXPECT_FALSE(none);
}

// Errors quote a bounded part of what they refuse: a megabyte of digits is no megabyte of error.
TEST(JsonParse, ErrorsQuoteLittleOfTheInput) {
  const std::string digits(300, '7');  // a double still holds it, so the document parses
  auto v = Parse("{\"seq\":" + digits + "}");
  ASSERT_TRUE(v) << v.error().message();
  int64_t seq = 0;
  EXPECT_EQ(Fields(*v, {"seq"}).readInt("seq", seq).message(),
            "field seq: " + std::string(200, '7') + "...(100 more bytes) is not a 64-bit integer");
  // The parser's own messages quote the token they stopped at.
  const std::string mib(1 << 20, '7');
  struct Case {
    const char* name;
    // An empty want means that the exact text is not compared, only its bounded length and the
    // clipping mark.
    std::string doc, want;
  } cases[] = {
      {"a megabyte of digits", "{\"seq\":" + mib + "}",
       Clip("number overflow parsing '" + mib + "'", 2 * kQuoteMaxBytes)},
      {"a string up to a bad escape", "[\"" + std::string(1 << 20, 'x') + "\\q\"]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Parse(c.doc);
    ASSERT_FALSE(bad);
    const std::string msg = bad.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(msg, c.want);
    }
    // The extra 30 bytes leave room for the clipping suffix: "...(" and " more bytes)" take 16 and
    // a seven-digit count brings it to 23.
    EXPECT_LE(msg.size(), 2 * kQuoteMaxBytes + 30) << msg.substr(0, 500);
    // A short message would pass the length check by itself, so this one proves that something was
    // cut.
    EXPECT_NE(msg.find(" more bytes)"), std::string::npos) << msg.substr(0, 500);
  }
}

TEST(JsonParse, RejectsMalformedInput) {
  const char* bad[] = {"", "   ", "{", "{} {}", "{}x", "[1,]", "{\"a\":1,}", "\"\xff\"", "nul", "01"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text).has_value());
  }
  EXPECT_TRUE(Parse(" \n{}\t ").has_value());
  // The brackets balance, so depth is the only reason to refuse this text.
  EXPECT_FALSE(Parse(std::string(600, '[') + std::string(600, ']')).has_value());
}

// Members that match exactly or by folding compete on equal terms, and the later one wins in
// either order of spelling. The bytes C5 BF are the long s, U+017F, which folds to a plain s; a
// missing underscore is not forgiven.
TEST(JsonFields, ExactKeyThenFoldedLaterWins) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"active_slot":"x"})", "x"},
      {R"({"Active_Slot":"x"})", "x"},
      {R"({"ACTIVE_SLOT":"x","other":"y"})", "x"},
      {R"({"active_slot":"x","active_slot":"y"})", "y"},
      {R"({"active_slot":"x","Active_Slot":"y"})", "y"},
      {R"({"Active_Slot":"y","active_slot":"x"})", "x"},
      {R"({"active_slot":"x","active_slot":null})", ""},
      {"{\"active_\xC5\xBFlot\":\"long s\"}", "long s"},
      {R"({"activeslot":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = Parse(c.doc);
    ASSERT_TRUE(v);
    Fields f(*v, {"active_slot"});
    std::string got;
    ASSERT_FALSE(f.readString("active_slot", got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonFields, StrictIntegers) {
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"null", true, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = Parse(std::string("{\"n\":") + c.value + "}");
    ASSERT_TRUE(v);
    // Starting from 7 shows that null is accepted and leaves the target untouched; a written 0
    // would fail that case.
    int64_t got = 7;
    Error e = Fields(*v, {"n"}).readInt("n", got);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (c.ok) {
      // Refused values are not compared, so the want of those cases has no effect.
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(JsonWriter, EscapesAsWritten) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain 1.2.3", R"("plain 1.2.3")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, CompactNesting) {
  Writer w;
  w.beginObject().key("a").integer(-1).key("b").beginArray().string("x").null().boolean(true).endArray();
  // The object opened above is still open here, so the writer must carry its comma state across
  // statements. An absent list is written as null and an empty one as [], which keeps the two
  // distinguishable.
  w.key("c").stringList(std::nullopt).key("d").stringList(std::vector<std::string>{}).endObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":["x",null,true],"c":null,"d":[]})");
}

}  // namespace
}  // namespace tavrel::json
