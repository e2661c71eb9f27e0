// The JSON reading rules (key matching, duplicates, strict integers) and the writer's escaping.
#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace tavrel::json {
namespace {

TEST(JsonParse, RejectsMalformedInput) {
  const char* bad[] = {"", "   ", "{", "{} {}", "{}x", "[1,]", "{\"a\":1,}", "\"\xff\"", "nul", "01"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text).has_value());
  }
  EXPECT_TRUE(Parse(" \n{}\t ").has_value());
  EXPECT_FALSE(Parse(std::string(600, '[') + std::string(600, ']')).has_value());
}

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
    int64_t got = 7;
    Error e = Fields(*v, {"n"}).readInt("n", got);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (c.ok) {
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
  w.key("c").stringList(std::nullopt).key("d").stringList(std::vector<std::string>{}).endObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":["x",null,true],"c":null,"d":[]})");
}

}  // namespace
}  // namespace tavrel::json
