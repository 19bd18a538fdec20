/*
 * Checks how schemas compile and what validation reports, using small schemas written inline. Two
 * kinds of failure are kept apart throughout: a document that breaks the schema gives an ok result
 * holding a list of errors, while a run that has to be given up gives a result that is not ok.
 * Schemas that cannot be used are refused at compile time, before a document is seen. The last
 * tests feed self-references, fan-out and extreme nesting, where the run must end with an error
 * instead of exhausting time or stack.
 */
#include "packaging/jsonschema/validator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using zarn::packaging::jsonschema::Schema;

// Uses EXPECT because ASSERT needs a void function. A schema that does not compile therefore
// records a failure and comes back as null, which the caller has to check before using the
// pointer.
std::shared_ptr<const Schema> compile(const std::string& text) {
  auto s = Schema::CompileText(text);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

// What a user sees of each error: where, which member, what, and the value.
TEST(Validator, ErrorsCarryPathMemberDescriptionAndValue) {
  auto schema = compile(R"({
    "type": "object", "additionalProperties": false, "required": ["info"],
    "properties": {
      "info": {"type": "object", "required": ["name", "version"]},
      "app": {"type": "object", "properties": {"net": {"type": "array", "items": {
        "type": "object", "properties": {"name": {"type": "string", "maxLength": 3}}}}}}
    }})");
  ASSERT_NE(schema, nullptr);
  struct Case {
    std::string name;
    json doc;
    std::string context, field, keyword, text;
    json value;
  };
  // Context names the place of the value and starts at (root); Field drops that prefix unless the
  // root itself is wrong. For a missing or surplus member, Context stays at the holding object and
  // Field is the member's name: "(root).info" with "version". The value is then the holder for a
  // missing member, but the surplus member's own value for an extra one. List positions appear as
  // plain path segments, as in net.0.name.
  std::vector<Case> cases = {
      {"missing member", json::parse(R"({"info": {"name": "n"}})"), "(root).info", "version", "required",
       "version: member \"version\" is required", json::parse(R"({"name": "n"})")},
      {"surplus member", json::parse(R"({"info": {"name": "n", "version": "1"}, "extra": [1]})"), "(root)", "extra",
       "additionalProperties", "extra: member \"extra\" is not allowed", json::parse("[1]")},
      {"wrong kind in a list", json::parse(R"({"info": {"name": "n", "version": "1"}, "app": {"net": [{"name": 5}]}})"),
       "(root).app.net.0.name", "app.net.0.name", "type", "app.net.0.name: expected string, found integer", json(5)},
      {"too long in code points",
       json::parse(R"({"info": {"name": "n", "version": "1"}, "app": {"net": [{}, {"name": "ab\u00e9\u00e9"}]}})"),
       "(root).app.net.1.name", "app.net.1.name", "maxLength", "app.net.1.name: must be at most 3 characters long",
       json("ab\u00e9\u00e9")},
      {"root of another kind", json(3), "(root)", "(root)", "type", "(root): expected object, found integer", json(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto errors = schema->Validate(c.doc);
    ASSERT_TRUE(errors.ok());
    // Every document breaks one rule only, so a second error would be a false report. The check
    // must also come before front(), which is undefined on an empty list.
    ASSERT_EQ(errors->size(), 1u);
    const auto& e = errors->front();
    EXPECT_EQ(e.Context(), c.context);
    EXPECT_EQ(e.Field(), c.field);
    EXPECT_EQ(e.keyword, c.keyword);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.value, c.value);
  }
  // Three code points within a limit of three: valid though it is five bytes.
  auto ok = schema->Validate(
      json::parse(R"({"info": {"name": "n", "version": "1"}, "app": {"net": [{"name": "a\u00e9\u00e9"}]}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
}

TEST(Validator, FailedOneOfReportsTheClosestForm) {
  auto schema = compile(R"({"oneOf": [
      {"type": "object", "required": ["kind", "a"], "properties": {"kind": {"enum": ["one"]}}},
      {"type": "object", "required": ["kind", "b", "c"], "properties": {"kind": {"enum": ["two"]}}}]})");
  ASSERT_NE(schema, nullptr);
  // This value misses the first form twice, since kind is not "one" and a is absent, but the
  // second only once, since c is absent. The list holds the oneOf error first and then the single
  // error of the second form.
  auto errors = schema->Validate(json::parse(R"({"kind": "two", "b": 1})"));
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ(errors->size(), 2u);
  EXPECT_EQ((*errors)[0].keyword, "oneOf");
  EXPECT_EQ((*errors)[1].Text(), "c: member \"c\" is required");

  auto both = compile(R"({"oneOf": [{"type": "integer"}, {"minimum": 2}]})");
  // 3 is an integer and is also at least 2, so both forms match. No form has errors to pass on,
  // which leaves the oneOf error alone.
  auto many = both->Validate(json(3));
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->front().description, "must match exactly one of the allowed forms, but matches 2");
}

TEST(Validator, PatternsSearchUnanchored) {
  auto schema = compile(R"({"pattern": "b+", "patternProperties": {"^x-": {"type": "integer"}},
                            "additionalProperties": false})");
  ASSERT_NE(schema, nullptr);
  struct Case {
    json doc;
    bool valid;
  };
  // The string rule and the object rules share one schema because each applies to its own kind of
  // value. "abbc" passes as b+ may match in the middle. "y-x-a" fails because ^ still ties x- to
  // the start, so the name counts as an additional property.
  std::vector<Case> cases = {
      {json("abbc"), true},
      {json("ac"), false},
      {json::parse(R"({"x-a": 1})"), true},
      {json::parse(R"({"x-a": "1"})"), false},
      {json::parse(R"({"y-x-a": 1})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    auto errors = schema->Validate(c.doc);
    ASSERT_TRUE(errors.ok());
    EXPECT_EQ(errors->empty(), c.valid);
  }
}

TEST(Validator, CompileRejectsBrokenSchemas) {
  struct Case {
    std::string name, text, mention;
  };
  // Each text must be refused by CompileText itself, and the message must contain the third
  // string, so that a reader can find the offending keyword, pattern or reference.
  std::vector<Case> cases = {
      {"unknown reference", R"({"properties": {"a": {"$ref": "#/definitions/none"}}})", "#/definitions/none"},
      {"remote reference", R"({"$ref": "http://example.com/other.json#"})", "example.com"},
      {"bad pattern", R"({"pattern": "(unclosed"})", "(unclosed"},
      {"bad pattern key", R"({"patternProperties": {"[": {}}})", "["},
      {"unknown type", R"({"type": "text"})", "type"},
      {"required of numbers", R"({"required": [1]})", "required"},
      {"empty anyOf", R"({"anyOf": []})", "anyOf"},
      {"negative minLength", R"({"minLength": -1})", "minLength"},
      {"not JSON", R"({"type": )", "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Schema::CompileText(c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Text().find(c.mention), std::string::npos) << s.error().Text();
  }
}

TEST(Validator, ReferencesResolveEscapesAndLoopsFailCleanly) {
  auto schema = compile(R"({"definitions": {"a/b": {"type": "integer"}, "c~d": {"type": "string"},
                              "e%f": {"type": "boolean"}},
                            "properties": {"x": {"$ref": "#/definitions/a~1b"}, "y": {"$ref": "#/definitions/c~0d"},
                                           "z": {"$ref": "#/definitions/e%25f"}}})");
  ASSERT_NE(schema, nullptr);
  // In a reference, ~1 stands for a slash, ~0 for a tilde and %25 for a percent sign, so a~1b
  // finds the key a/b. The three definitions have different types: if a reference led to the wrong
  // one, these values would not all pass, nor would the next line count three errors.
  EXPECT_TRUE(schema->Validate(json::parse(R"({"x": 1, "y": "s", "z": true})"))->empty());
  EXPECT_EQ(schema->Validate(json::parse(R"({"x": "1", "y": 2, "z": 3})"))->size(), 3u);

  // A reference to itself never reaches the value; the run must stop, not overflow the stack.
  auto loop = compile(R"({"definitions": {"a": {"allOf": [{"$ref": "#/definitions/a"}]}},
                          "$ref": "#/definitions/a"})");
  ASSERT_NE(loop, nullptr);
  // The loop compiles without complaint, because its reference does resolve. It shows only when a
  // value is checked, and then as a failed result and not as an entry in the error list.
  auto result = loop->Validate(json(1));
  EXPECT_FALSE(result.ok());
}

// Every level of this schema refers twice to the next, so a check of one value fans out into 2^40
// checks and as many errors: the run must stop at its bound of work.
TEST(Validator, ReferencesThatFanOutStopAtTheWorkBound) {
  json definitions = json::object();
  const int levels = 40;
  for (int i = 0; i < levels; ++i) {
    json next = {{"$ref", "#/definitions/d" + std::to_string(i + 1)}};
    // The inner braces become a JSON array, since next is an object and not a pair led by a
    // string. The outer braces hold such a pair and become an object.
    definitions["d" + std::to_string(i)] = {{"allOf", {next, next}}};
  }
  definitions["d" + std::to_string(levels)] = {{"type", "integer"}};
  auto schema = Schema::Compile({{"definitions", definitions}, {"$ref", "#/definitions/d0"}});
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  auto result = (*schema)->Validate(json("text"));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("steps"), std::string::npos) << result.error().Text();
}

// Copying, comparing or walking a document recurses once per level: one nested far deeper than
// any schema or descriptor must fail, not exhaust the stack.
TEST(Validator, DocumentsNestedTooDeepFailCleanly) {
  const size_t depth = 100000;
  std::string deepSchema;
  // With a depth of 2 the finished text would be {"not": {"not": {}}}: one closing brace for each
  // opening one around the innermost empty schema.
  for (size_t i = 0; i < depth; ++i) deepSchema += R"({"not": )";
  deepSchema += "{}" + std::string(depth, '}');
  auto compiled = Schema::CompileText(deepSchema);
  ASSERT_FALSE(compiled.ok());
  EXPECT_NE(compiled.error().Text().find("deeper"), std::string::npos) << compiled.error().Text();

  // Built in place: a copy of it would recurse as deep.
  json instance = json::object();
  json* at = &instance["name"];
  for (size_t i = 0; i < depth; ++i) {
    *at = json::array({nullptr});
    // Step into the null just stored, which the next round replaces with another one-element
    // array. The pointer stays valid because the containers already built are not changed again.
    at = &(*at)[0];
  }
  auto schema = compile(R"({"properties": {"name": {"type": "string"}}})");
  ASSERT_NE(schema, nullptr);
  auto result = schema->Validate(instance);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("deeper"), std::string::npos) << result.error().Text();
}

}  // namespace
