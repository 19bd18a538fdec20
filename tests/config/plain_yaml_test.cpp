/*
 * Holds the small YAML reader to one promise: it either builds the same tree as yaml-cpp or
 * declines the text by returning no value. A recursive comparison finds the first difference
 * between the two trees, and a helper runs both parsers on a text and reports whether the small
 * one took it. Fixed cases also pin down which texts are taken, and random documents look for
 * disagreements nobody listed. The remaining tests go on to DecodeConfig, with a very deep
 * document and with configurations that are encoded and read back.
 */
#include "config/plain_yaml.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>

#include "config/config_manager.hpp"

namespace zarn::config {
namespace {

using Kind = PlainYamlNode::Kind;

// Where the two trees differ, or "" when they agree.
std::string difference(const PlainYamlNode& plain, const YAML::Node& full, const std::string& at = "/") {
  switch (plain.kind) {
    case Kind::Null:
      return full.IsNull() ? "" : at + ": null against a non-null";
    case Kind::Scalar:
      if (!full.IsScalar()) return at + ": scalar against a non-scalar";
      // Scalars are compared as text, so 1.0 must stay "1.0" and no number conversion can hide a
      // difference.
      return full.Scalar() == plain.scalar ? "" : at + ": \"" + plain.scalar + "\" against \"" + full.Scalar() + "\"";
    case Kind::Map: {
      if (!full.IsMap()) return at + ": map against a non-map";
      // Equal sizes are needed before the loop, which indexes entries by a counter that follows
      // the other tree's iterator.
      if (full.size() != plain.entries.size()) return at + ": map sizes differ";
      size_t i = 0;
      for (const auto& kv : full) {
        // Entries are paired by position, so the same keys in another order count as a difference.
        const auto& [key, value] = plain.entries[i++];
        std::string d = difference(key, kv.first, at + "key");
        // The value is looked at once the keys agree; before that the key's text would be a
        // misleading path.
        if (d.empty()) d = difference(value, kv.second, at + key.scalar + "/");
        if (!d.empty()) return d;
      }
      return "";
    }
  }
  // Reached by a kind that has no case above, so a newly added kind fails the comparison instead
  // of passing unnoticed.
  return "unknown kind";
}

// Accepted text must be valid YAML that the full parser reads into the same tree.
void expectAgreement(const std::string& text, bool& accepted) {
  auto plain = ParsePlainYaml(text);
  // Set before the early returns, so the caller can rely on it even when the comparison is not
  // reached.
  accepted = plain.has_value();
  if (!plain) return;
  YAML::Node full;
  // YAML::Load throws on malformed text. Catching it turns the exception into a test failure that
  // shows the document.
  try {
    full = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << "accepted, but the full parser refuses it: " << e.what() << "\n" << text;
    return;
  }
  EXPECT_EQ(difference(*plain, full), "") << text;
}

TEST(PlainYaml, AgreesWithTheFullParserOrDeclines) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The declined texts are not all bad YAML: "a: -1" and "a: [x, y]" are valid and simply left to
  // the full parser. A hash starts a comment only after a blank, so "a: x#y" holds the text x#y,
  // while "a: \"b\"#c" is declined. Blanks inside a plain text stay and those at its end go, so "a
  // b   " is read as "a  b".
  const std::vector<Case> cases = {
      {"the bench file",
       "global:\n  version: \"1.0\"\n  active: default\n  debug: false\nauthor:\n  name: Jo Doe\n"
       "  link: https://example.com\nprofiles: {default: {host_ip: 127.0.0.1, host_port: 8443, auth_keys: \"\", "
       "auth_token: \"\", local_repo: \"\",\n    api_prefix: /api/v1/hosting/, url_scheme: https, ssh_port: 22}}\n",
       true},
      {"comments and blank lines", "# head\n\nglobal:   # c\n  # inner\n  version: 1.0 # trailing\n\n", true},
      {"null forms", "a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: {x: , y: ~}\ng: 'null'\nh: \"~\"\n", true},
      {"nested blocks", "a:\n    b:\n        c: x\n    d: y\ne: z\n", true},
      {"quoted keys and escapes", "\"a b\": \"q\\\"\\\\\\/\\n\\t\\r\"\n'it''s': 'x''y'\n", true},
      {"plain texts with marks inside", "a: x#y\nb: it's \"q\"\nc: a,b [c] {d}\nd: C:\\dir\ne: a  b   \n", true},
      {"colons inside a plain text", "link: https://example.com:8443/x\nip: fe80::1\n", true},
      {"empty flow maps", "a: {}\nb: {c: {}}\n", true},
      {"flow map without its last line end", "p: {a: {b: c}}", true},
      {"empty document", "", true},
      {"comments only", "# nothing\n\n", true},
      {"a sequence", "a:\n- x\n", false},
      {"a flow sequence", "a: [x, y]\n", false},
      {"an anchor and an alias", "a: &x v\nb: *x\n", false},
      {"a tag", "a: !!str 1\n", false},
      {"a block scalar", "a: |\n  text\n", false},
      {"a multi-line plain text", "a: one\n  two\n", false},
      {"a multi-line flow text", "a: {b: one\n  two}\n", false},
      {"a multi-line quoted text", "a: \"one\n  two\"\n", false},
      {"a duplicate key", "a: 1\na: 2\n", false},
      {"a duplicate flow key", "a: {b: 1, 'b': 2}\n", false},
      {"a tab", "a:\tb\n", false},
      {"a carriage return", "a: b\r\n", false},
      {"non-ASCII text", "name: Zo\xc3\xab\n", false},
      {"a rare escape", "a: \"\\x41\"\n", false},
      {"a document marker", "---\na: b\n", false},
      {"a directive", "%YAML 1.2\n---\na: b\n", false},
      {"a complex key", "? a\n: b\n", false},
      {"a flow key without a value", "a: {b, c}\n", false},
      {"a trailing flow comma", "a: {b: c,}\n", false},
      {"a question mark inside a flow text", "p: {a: /api?v=1}\n", false},
      {"a flow line left of its key", "a:\n  b: {c: d,\n  e: f}\n", false},
      {"a bad indent", "a:\n    b: c\n  d: e\n", false},
      {"an indented root", "  a: b\n", false},
      {"a root text", "hello\n", false},
      {"a value then text", "a: \"b\" c\n", false},
      {"a comment without a blank", "a: \"b\"#c\n", false},
      {"colon blank in a value", "a: b: c\n", false},
      {"an unclosed flow map", "a: {b: c\n", false},
      {"a leading dash", "a: -1\n", false},
      {"a null key", "~: x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool accepted = false;
    expectAgreement(c.text, accepted);
    // Checked apart from the agreement, since a reader that declined everything would agree with
    // the full parser without reading a thing.
    EXPECT_EQ(accepted, c.accepted) << c.text;
  }
}

// Documents pieced together from awkward fragments: whatever the reader accepts, the full
// parser must read the same way.
TEST(PlainYaml, RandomDocumentsAgreeWhenAccepted) {
  const std::vector<std::string> keys = {"a", "b c", "\"q\"", "'s'", "k-1", "x.y", "it's", "a#b", "u:v", "@x", "-k"};
  const std::vector<std::string> values = {"",
                                           "v",
                                           "~",
                                           "null",
                                           "\"\"",
                                           "''",
                                           "\"a\\\"b\"",
                                           "'a''b'",
                                           "x y",
                                           "x#y",
                                           "x #c",
                                           "a,b",
                                           "{}",
                                           "{a: b}",
                                           "1.0",
                                           "C:/",
                                           "a  ",
                                           "{a: ~}",
                                           "{'k': 'v'}",
                                           "{a: {b: c}, d: e}",
                                           "{a: }",
                                           "{ a: b }",
                                           "[a]",
                                           "{a: b,",
                                           "{a:b}",
                                           "a: b",
                                           "&a x",
                                           "*a",
                                           "-x",
                                           "x:",
                                           ": x",
                                           "'a",
                                           "\"a",
                                           "%x",
                                           "{a: b\n   , c: d}",
                                           "{a: b\n c: d}",
                                           "|",
                                           "!x",
                                           "x]",
                                           "{a, b}",
                                           "\"a\\x\"",
                                           "@x",
                                           "`x"};
  // The fixed seed repeats the same documents on later runs of the same build, so a failure can be
  // reproduced.
  std::mt19937 rng(1234);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    // Mostly well-formed nesting: a key without a value opens a level, and later lines may
    // close levels again; now and then an odd indent.
    std::string text;
    // The indents of the open levels, outermost first. The root's 0 is never removed, so back() is
    // valid for the whole document.
    std::vector<size_t> levels = {0};
    const int lines = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < lines; ++i) {
      size_t indent = levels.back();
      // About one line in twelve is pushed a column to the right. The stack keeps the proper
      // indent, so the following lines are not shifted with it.
      if (rng() % 12 == 0) indent += 1;
      // The first keys and values of the lists are the ones the reader takes, so most
      // documents are read by both.
      text += std::string(indent, ' ') + keys[rng() % (rng() % 4 ? 7 : keys.size())] + ":";
      // Three draws in four come from the first 22 values, which end with "{ a: b }", and the rest
      // from the full list. The count is tied to the order of the list, as is the 7 for the keys,
      // so an entry added near the front needs the bound moved too.
      const std::string& v = values[rng() % (rng() % 4 ? 22 : values.size())];
      if (!v.empty()) text += (rng() % 8 == 0 ? "   " : " ") + v;
      if (rng() % 10 == 0) text += " # note";
      text += "\n";
      if (v.empty() && rng() % 3 != 0) {
        // A key without a value may open a level two or four columns deeper: after "a:" at indent
        // 0, the next line starts at 2 or 4. One time in three no level is opened here, which
        // leaves the key with a null value or closes a level below.
        levels.push_back(levels.back() + 2 + 2 * (rng() % 2));
      } else if (levels.size() > 1 && rng() % 3 == 0) {
        levels.pop_back();
      }
    }
    bool ok = false;
    expectAgreement(text, ok);
    accepted += ok;
    // One failing document is enough; going on could bury it under thousands of similar reports.
    if (::testing::Test::HasFailure()) break;
  }
  // Without this the test would pass even if every document were declined and nothing had been
  // compared.
  EXPECT_GT(accepted, 0);
}

// Every mapping level is a call of the reader: a deep document, small enough for a configuration
// file, is declined to the full parser, which refuses it, instead of exhausting the stack.
TEST(PlainYaml, DeclinesDeepNesting) {
  // Each level adds five bytes, four to open and one to close, so the text comes to 1,000,005
  // bytes.
  const size_t depth = 200000;
  std::string deep = "a: ";
  for (size_t i = 0; i < depth; ++i) deep += "{a: ";
  deep += "b" + std::string(depth, '}') + "\n";
  // Makes sure that the refusal below comes from the depth and not from the size limit. The braces
  // are balanced, so the text is not broken in that way either.
  ASSERT_LE(deep.size(), CONFIG_MAX_BYTES);
  EXPECT_FALSE(ParsePlainYaml(deep).has_value());
  EXPECT_FALSE(DecodeConfig(deep).ok());
}

// The files the tool writes itself always take the plain road, whatever their texts hold.
TEST(PlainYaml, ReadsEveryFileTheToolWrites) {
  // Mixes ordinary characters with those that mean something in YAML, together with both quotes,
  // the backslash, tab and line feed, so the writer has to quote and escape properly for the text
  // to survive.
  const std::string marks = " abcXYZ019-_./:#,[]{}'\"\\\t\n&*!|>%@`?~";
  std::mt19937 rng(99);
  auto text = [&] {
    std::string s;
    // Zero to nine characters, so empty texts turn up as well, including as profile names.
    const size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) s += marks[rng() % marks.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    ConfigFile c;
    c.global.version = text();
    c.global.active = text();
    c.global.debug = rng() % 2;
    c.global.vundportalprofile = {text(), text(), text(), text(), text(), text()};
    c.global.dockerconfig = {text(), text()};
    c.author = {text(), text()};
    for (int i = 0; i < 2; ++i) {
      // Two equal names, such as two empty ones, lead to the same entry, which the second pass
      // fills again; the file then holds one profile instead of two.
      ProfileData& p = c.profiles[text()];
      p.host_ip = text();
      // Reaches 69999, beyond the highest TCP port 65535, so the round trip must keep a number
      // that is no usable port.
      p.host_port = static_cast<int64_t>(rng() % 70000);
      p.auth_token = text();
      p.local_repo = text();
      p.middleware = {text(), text(), text(), text(), text()};
    }
    auto encoded = EncodeConfig(c);
    // A failed encoding ends the test here, because the lines below read the encoded text.
    ASSERT_TRUE(encoded.ok());
    bool accepted = false;
    expectAgreement(*encoded, accepted);
    // Stricter than for the random documents: falling back to the full parser would still give the
    // right tree, but it counts as a failure for a file the tool wrote.
    EXPECT_TRUE(accepted) << *encoded;
    auto decoded = DecodeConfig(*encoded);
    ASSERT_TRUE(decoded.ok()) << *encoded;
    // Compares the whole configuration, so a text changed on the way out or on the way back in
    // shows up even when both parsers agree on the file.
    EXPECT_TRUE(*decoded == c) << *encoded;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace zarn::config
