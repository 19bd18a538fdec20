/*
 * Pins down the exact text of the print and format helpers. Tables pass Values to the line and
 * plain forms, to ToText and to SprintfValues, and a last test covers Quote. Arguments that do not
 * fit their format leave a mark in the text instead of stopping the call.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarn::util {
namespace {

TEST(PrintForms, LineAndPlain) {
  struct Case {
    const char* name;
    Values values;
    std::string line;
    std::string plain;
  };
  // The line form puts a blank between all operands, even after text that ends in one, hence the
  // two blanks after "Profile". The plain form adds one only where neither neighbour is a string:
  // {1, 2} gives "1 2", but {3, "x"} gives "3x". An error does not count as a string here.
  const std::vector<Case> cases = {
      {"text ending in blank",
       {"Activating Profile ", "default"},
       "Activating Profile  default\n",
       "Activating Profile default"},
      {"text then error",
       {"Error occurred : ", Error::New("boom")},
       "Error occurred :  boom\n",
       "Error occurred : boom"},
      {"two numbers", {1, 2}, "1 2\n", "1 2"},
      {"number then text", {3, "x"}, "3 x\n", "3x"},
      {"bool and error", {true, Error::New("e")}, "true e\n", "true e"},
      {"nil and empty error", {nullptr, Error()}, "<nil> <nil>\n", "<nil> <nil>"},
      {"list", {Value::List{"a", "b"}}, "[a b]\n", "[a b]"},
      {"nothing", {}, "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SprintlnValues(c.values), c.line);
    EXPECT_EQ(SprintValues(c.values), c.plain);
  }
  EXPECT_EQ(Sprintln("Activating Profile ", "default"), "Activating Profile  default\n");
}

TEST(DefaultText, Numbers) {
  struct Case {
    Value value;
    std::string text;
  };
  // Doubles switch to an exponent from 1e6 up and below 0.0001, while the integer 2097152 stays
  // plain. The digits are the fewest that read back as the same double, which for 0.1 + 0.2 takes
  // seventeen.
  const std::vector<Case> cases = {
      {2097152, "2097152"},
      {2097152.0, "2.097152e+06"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5e300, "-1.5e+300"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {int64_t(-9223372036854775807LL - 1), "-9223372036854775808"},
      {uint64_t(18446744073709551615ULL), "18446744073709551615"},
      {false, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToText(c.value), c.text);
  }
}

TEST(Sprintf, Verbs) {
  struct Case {
    const char* format;
    Values values;
    std::string out;
  };
  // The sign counts towards a zero-padded width, so -42 in %05d is "-0042". Width counts
  // characters, not bytes: the two-byte letter gets three blanks in %-4s. On a list the verb and
  // width apply to each element, and %*d takes its width from the argument before the number.
  const std::vector<Case> cases = {
      {"Overriding profile to %s for this command\n", {"dev"}, "Overriding profile to dev for this command\n"},
      {"%-15s|", {"name"}, "name           |"},
      {"%15s|", {"name"}, "           name|"},
      {"%2d:%02d", {5, 7}, " 5:07"},
      {"%d", {-42}, "-42"},
      {"%05d", {-42}, "-0042"},
      {"%v %v", {2097152.0, 2097152}, "2.097152e+06 2097152"},
      {"%q", {"say \"hi\"\n"}, "\"say \\\"hi\\\"\\n\""},
      {"Read %q: %v", {"a/b", Error::New("unexpected EOF")}, "Read \"a/b\": unexpected EOF"},
      {"%t", {true}, "true"},
      {"%x %X", {255, 255}, "ff FF"},
      {"%x", {"hi"}, "6869"},
      {"100%%", {}, "100%"},
      {"%.2f", {3.14159}, "3.14"},
      {"%s", {Error::New("bad")}, "bad"},
      {"%v", {Value::List{"a", "b"}}, "[a b]"},
      {"%-2v|%q", {Value::List{"a", "b"}, Value::List{"x"}}, "[a  b ]|[\"x\"]"},
      {"%-4s|%4s", {"\xc3\xa9", "\xc3\xa9"}, "\xc3\xa9   |   \xc3\xa9"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s %s", {"only"}, "only %!s(MISSING)"},
      {"%s", {"a", 1}, "a%!(EXTRA int=1)"},
      {"%*d", {4, 7}, "   7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(SprintfValues(c.format, c.values), c.out);
  }
}

// Valid UTF-8 passes through unchanged; a byte that is not part of any becomes a \x escape.
TEST(Quote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
}

}  // namespace
}  // namespace zarn::util
