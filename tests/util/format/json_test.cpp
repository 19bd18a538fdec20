/*
 * Checks the writing, reindenting and decoding of JSON against exact output and error texts. The
 * writer tests start from values, in sorted or insertion order. The reindent tests work on source
 * text and keep its key order and number spelling, which a trip through a json value would lose.
 * The decode tests hold the readers to a depth bound, and the last test measures nesting directly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::util {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWriter, Encodings) {
  struct Case {
    const char* name;
    json value;
    std::string compact;
    std::string indented;  // prefix "", indent one blank
  };
  const std::vector<Case> cases = {
      {"sorted keys", json::parse(R"({"b":1,"a":[2]})"), R"({"a":[2],"b":1})", "{\n \"a\": [\n  2\n ],\n \"b\": 1\n}"},
      {"empty containers", json::parse(R"({"l":[],"o":{}})"), R"({"l":[],"o":{}})", "{\n \"l\": [],\n \"o\": {}\n}"},
      {"html escapes", json("<a&b>"), R"("\u003ca\u0026b\u003e")", R"("\u003ca\u0026b\u003e")"},
      {"control characters", json("a\nb\x01\"\\"), R"("a\nb\u0001\"\\")", R"("a\nb\u0001\"\\")"},
      {"separators", json("\xe2\x80\xa8"), R"("\u2028")", R"("\u2028")"},
      {"invalid utf-8", json(std::string("x\xff") + "y"), R"("x\ufffdy")", R"("x\ufffdy")"},
      {"valid utf-8 kept", json("caf\xc3\xa9"), "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"big integer", json::parse("9007199254740993"), "9007199254740993", "9007199254740993"},
      {"max unsigned", json::parse("18446744073709551615"), "18446744073709551615", "18446744073709551615"},
      {"min signed", json::parse("-9223372036854775808"), "-9223372036854775808", "-9223372036854775808"},
      {"whole float", json(2097152.0), "2097152", "2097152"},
      {"large float", json(1e20), "100000000000000000000", "100000000000000000000"},
      {"exponent from 1e21", json(1e21), "1e+21", "1e+21"},
      {"small float", json(0.000001), "0.000001", "0.000001"},
      {"below 1e-6", json(1.5e-7), "1.5e-7", "1.5e-7"},
      {"shortest", json(0.1), "0.1", "0.1"},
      {"null and bools", json::parse("[null,true,false]"), "[null,true,false]", "[\n null,\n true,\n false\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compact = MarshalJson(c.value);
    ASSERT_TRUE(compact.ok()) << compact.error().Text();
    EXPECT_EQ(*compact, c.compact);
    auto indented = MarshalJsonIndent(c.value, "", " ");
    ASSERT_TRUE(indented.ok());
    EXPECT_EQ(*indented, c.indented);
  }
}

TEST(JsonWriter, OrderedKeepsInsertionOrderAndPrefix) {
  ordered_json doc = ordered_json::object();
  doc["success"] = true;
  doc["errors"] = ordered_json::array();
  // nlohmann::json turns a list of pairs that each start with a string into an object, here with z
  // before y.
  doc["a"] = {{"z", 1}, {"y", 2}};
  auto out = MarshalJsonIndent(doc, ">", "\t");
  ASSERT_TRUE(out.ok());
  // The prefix starts each line but the first, and the indent follows it once per level, so "z"
  // sits after ">" and two tabs.
  EXPECT_EQ(*out, "{\n>\t\"success\": true,\n>\t\"errors\": [],\n>\t\"a\": {\n>\t\t\"z\": 1,\n>\t\t\"y\": 2\n>\t}\n>}");
  // The parsed json already holds its keys sorted, so the ordered copy shows a before b and c
  // before d, not the order of the source.
  EXPECT_EQ(*MarshalJson(ToOrderedJson(json::parse(R"({"b":1,"a":{"d":1,"c":2}})"))), R"({"a":{"c":2,"d":1},"b":1})");
}

TEST(JsonWriter, UnsupportedValuesFail) {
  // JSON has no spelling for NaN or infinity, so one such number inside a container fails the
  // whole document.
  auto nan = MarshalJson(json::array({1, std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
  auto inf = MarshalJsonIndent(json{{"x", -std::numeric_limits<double>::infinity()}}, "", " ");
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().Text(), "json: unsupported value: -Inf");
}

TEST(JsonReindent, KeepsOrderAndLiterals) {
  struct Case {
    const char* src;
    std::string out;
  };
  // Literals are copied as spelled: 1.50 keeps its zero, and a 23-digit integer that fits no
  // 64-bit type survives. Unlike the writer, this leaves <, & and > alone. Leading blanks go, but
  // the newline after the last bracket stays.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[2]})", "{\n \"b\": 1,\n \"a\": [\n  2\n ]\n}"},
      {R"(  {"n": 12345678901234567890123, "f": 1.50, "e": 1E+2})",
       "{\n \"n\": 12345678901234567890123,\n \"f\": 1.50,\n \"e\": 1E+2\n}"},
      {R"({"s":"a , b : [c]\u003c\"", "x" : { } , "y":[ ]})",
       "{\n \"s\": \"a , b : [c]\\u003c\\\"\",\n \"x\": {},\n \"y\": []\n}"},
      {"[1,\n\t2]\n", "[\n 1,\n 2\n]\n"},
      {"\"<&>\"", "\"<&>\""},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto out = IndentJson(c.src, "", " ");
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
  EXPECT_EQ(*IndentJson(R"({"a":[1]})", "# ", "\t"), "{\n# \t\"a\": [\n# \t\t1\n# \t]\n# }");
  // Compacting drops the blanks after the value too, but not the one inside the string.
  EXPECT_EQ(*CompactJson(" { \"a\" : [ 1 , \"x y\" ] } \n"), R"({"a":[1,"x y"]})");
}

TEST(JsonReindent, Errors) {
  struct Case {
    const char* src;
    std::string error;
  };
  // The message names the first character that cannot continue the text and what was being read
  // there. In "01" the 0 is already a whole number, so the 1 comes after the top-level value.
  // Input that stops too early has one message wherever it stops.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"tru3", "invalid character '3' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto out = IndentJson(c.src, "", " ");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(JsonReindent, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(20000, '[');
  auto out = IndentJson(deep + std::string(20000, ']'), "", " ");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "exceeded max depth");
  // Depth 100 must pass, so the limit lies somewhere from 100 to below 20000.
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(IndentJson(ok, "", "").ok());
}

// Every decoder of a value from outside refuses one nested deeper than the bound whole, however
// deep, and takes one at the bound.
TEST(JsonDecode, ValuesNestedBeyondTheBoundAreRefusedWhole) {
  // Objects and lists alternate, brackets deep around a number: brackets + 1 levels.
  auto nested = [](size_t brackets) {
    // For three brackets this builds {"a":[{"a":1}]}, which is four levels with the number.
    std::string s;
    for (size_t i = 0; i < brackets; ++i) s += i % 2 ? "[" : "{\"a\":";
    s += "1";
    // Closes from the innermost bracket outwards. The condition tests i before lowering it, so the
    // body sees brackets - 1 down to 0 and the unsigned index does no harm.
    for (size_t i = brackets; i-- > 0;) s += i % 2 ? "]" : "}";
    return s;
  };
  struct Case {
    size_t brackets;
    bool refused;
  };
  // The number adds a level, so MAX_JSON_DEPTH - 1 brackets land exactly on the bound and one more
  // passes it. The message expected below spells the bound out as 256, so a change of the constant
  // must be matched there.
  const std::vector<Case> cases = {{MAX_JSON_DEPTH - 1, false}, {MAX_JSON_DEPTH, true}, {100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brackets);
    const std::string text = nested(c.brackets);
    // These two readers report failure by a discarded value, where ParseJson returns an error with
    // text.
    EXPECT_EQ(ReadJson(text).is_discarded(), c.refused);
    EXPECT_EQ(ReadOrderedJson(text).is_discarded(), c.refused);
    auto parsed = ParseJson(text);
    EXPECT_EQ(!parsed.ok(), c.refused);
    if (c.refused) {
      EXPECT_EQ(parsed.error().Text(), "the JSON value nests deeper than 256 levels");
    }
    // This decoder stops after the first value, so the extra word must not cause an error of its
    // own.
    auto decoded = DecodeFirstJsonValue(text + " trailing");
    EXPECT_EQ(!decoded.ok(), c.refused);
    if (c.refused) {
      EXPECT_EQ(decoded.error().Text(), "exceeded max depth");
    }
  }
  // Text that is no JSON keeps the decoder's own error.
  EXPECT_TRUE(ReadJson("{").is_discarded());
  auto bad = ParseJson("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("parse_error"), std::string::npos) << bad.error().Text();
}

TEST(JsonDecode, FirstValueOfStream) {
  struct Case {
    const char* src;
    std::string compact;  // empty when an error is expected
    std::string error;
  };
  // Blank input gives "EOF", while input that ends inside a value gives "unexpected EOF". A number
  // ends at the first character that cannot belong to it, so 123abc yields 123. The bad byte comes
  // out as the UTF-8 bytes of U+FFFD, not as the writer's escape, because the decoder has replaced
  // it before the writer runs.
  const std::vector<Case> cases = {
      {"", "", "EOF"},
      {"  \n", "", "EOF"},
      {"{\"a\":[1,", "", "unexpected EOF"},
      {"<html>", "", "invalid character '<' looking for beginning of value"},
      {"{\"a\":1} trailing", R"({"a":1})", ""},
      {"123abc", "123", ""},
      {"[9223372036854775807, 18446744073709551615, -3]", "[9223372036854775807,18446744073709551615,-3]", ""},
      {"\"x\xffy\"", "\"x\xef\xbf\xbdy\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto v = DecodeFirstJsonValue(c.src);
    if (c.compact.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), c.error);
    } else {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ(*MarshalJson(*v), c.compact);
    }
  }
}

TEST(JsonNestsDeeperThan, CountsEveryLevelWithoutRecursion) {
  // A million lists, the innermost empty, make exactly a million levels.
  std::string deep(1000000, '[');
  deep += std::string(1000000, ']');
  struct Case {
    std::string doc;
    size_t limit;
    bool deeper;
  };
  // A scalar or an empty container is one level, so [1] has two. In [[1],[[2]],3] the deepest
  // value is the 2, at level four, inside the middle child: looking at the first or last child
  // alone would miss it.
  const std::vector<Case> cases = {
      {"1", 1, false},
      {"1", 0, true},
      {"[]", 1, false},
      {"[1]", 1, true},
      {"[1]", 2, false},
      {R"({"a":{"b":[true]}})", 3, true},
      {R"({"a":{"b":[true]}})", 4, false},
      {R"([[1],[[2]],3])", 3, true},
      {deep, 999999, true},
      {deep, 1000000, false},
  };
  for (const auto& c : cases) {
    // The name is cut to 40 characters because the deep document is two million long.
    SCOPED_TRACE(c.doc.substr(0, 40) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(JsonNestsDeeperThan(nlohmann::json::parse(c.doc), c.limit), c.deeper);
  }
}

}  // namespace
}  // namespace zarn::util
