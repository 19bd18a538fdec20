/*
 * Compares help texts character by character, tabs and trailing blanks included. Some tests run
 * command lines of a small program built by MakeTestApp and check the whole output. The others
 * call the parts directly: the line for one flag, the alignment of tabs, and the reading of an
 * argument specification.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/framework/flags.hpp"
#include "cli/framework/help.hpp"
#include "cli/framework/tabwriter.hpp"
#include "test_tree.hpp"

namespace zarn::cli {
namespace {

// Returns the text alone and drops the status. seen and out are declared before app, so they
// outlive the app that writes to them.
std::string runOutput(const std::vector<std::string>& argv) {
  testing::Seen seen;
  std::ostringstream out;
  const App app = testing::MakeTestApp(seen, out);
  app.Run(argv);
  return out.str();
}

// Tabs fill a column up to a multiple of 8. "   locked-group, lk" has 19 characters, so the next
// column starts at 24; "   run, r" has 9 and needs two tabs, to 16 and then to 24.
TEST(FrameworkHelp, ApplicationHelp) {
  EXPECT_EQ(runOutput({"tool"}),
            "NAME:\n"
            "   tool - A test tool\n"
            "\n"
            "USAGE:\n"
            "   tool [global options] command [command options] [arguments...]\n"
            "\n"
            "VERSION:\n"
            "   1.2.3\n"
            "\n"
            "AUTHOR:\n"
            "  Ann - <ann@example.org>\n"
            "\n"
            "COMMANDS:\n"
            "   run, r\t\tRun a thing\n"
            "   show, s\t\tShow one\n"
            "   grp, g\t\tA group\n"
            "   locked-group, lk\tNo help here\n"
            "   bad, b\t\tBad spec\n"
            "   three\t\tNeeds three\n"
            "   help, h\t\tShows a list of commands or help for one command\n"
            "   \n"
            "GLOBAL OPTIONS:\n"
            "   --profile \t\t\tProfile to use\n"
            "   --quiet, -q\t\t\tSay less\n"
            "   --help, -h\t\t\tshow help\n"
            "   --generate-bash-completion\t\n"
            "   --version, -v\t\tprint the version\n"
            "   \n");
}

// A group called without a command lists "secret" too. The longest entry, "   secret, sec", has 14
// characters, so the column ends at 16 and one tab is enough in each row.
TEST(FrameworkHelp, GroupCommandList) {
  EXPECT_EQ(runOutput({"tool", "grp"}),
            "NAME:\n"
            "   tool grp - Group things\n"
            "\n"
            "USAGE:\n"
            "   tool grp command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   list, ls\tList them\n"
            "   secret, sec\tHidden one\n"
            "   deep, d\tDeeper\n"
            "   reset, rs\tReset all\n"
            "   help, h\tShows a list of commands or help for one command\n"
            "   \n"
            "OPTIONS:\n"
            "   --help, -h\t\t\tshow help\n"
            "   --generate-bash-completion\t\n"
            "   \n");
}

// A text flag without a default keeps the blank that would precede the quoted value, as in
// "--rsa-key, -k ". That blank counts towards the column width.
TEST(FrameworkHelp, CommandHelp) {
  EXPECT_EQ(runOutput({"tool", "help", "run"}),
            "NAME:\n"
            "   run - Run a thing\n"
            "\n"
            "USAGE:\n"
            "   command run [command options] <id> <file>\n"
            "\n"
            "DESCRIPTION:\n"
            "   Runs it.\n"
            "\n"
            "OPTIONS:\n"
            "   --rsa-key, -k \tKey file\n"
            "   --count, -n '0'\tHow many\n"
            "   --force\t\tDo it anyway\n"
            "   --name 'pkg'\t\tPackage name\n"
            "   \n");
  // Without flags and description the layout stops behind the argument specification.
  EXPECT_EQ(runOutput({"tool", "help", "show"}), "NAME:\n   show - Show one\n\nUSAGE:\n   command show <id> [part]\n");
}

// One letter gets one dash and a longer name two, with or without a blank behind the comma in the
// declaration. An integer without a default shows '0', and a switch shows no value.
TEST(FrameworkHelp, FlagLines) {
  const std::vector<std::pair<Flag, std::string>> cases = {
      {testing::Bool("force", "Do it"), "--force\tDo it"},
      {testing::Bool("verbose, V", "Talk"), "--verbose, -V\tTalk"},
      {testing::Bool("x", "One letter"), "-x\tOne letter"},
      {testing::Text("rsa-key, k", "Key"), "--rsa-key, -k \tKey"},
      {testing::Text("name,n", "Name", "pkg"), "--name, -n 'pkg'\tName"},
      {testing::Int("count", "How many"), "--count '0'\tHow many"},
      {Flag{"depth, d", FlagType::Int, "Depth", "7"}, "--depth, -d '7'\tDepth"},
      {testing::Bool("generate-bash-completion", ""), "--generate-bash-completion\t"},
  };
  for (const auto& [flag, line] : cases) {
    SCOPED_TRACE(flag.name);
    EXPECT_EQ(FlagLine(flag), line);
  }
}

TEST(FrameworkHelp, AlignTabs) {
  struct Case {
    std::string in;
    std::string out;
    TabLayout layout;
  };
  // In the first case the 10 characters of "abcdefghij" make column one 16 wide, so "a" needs two
  // tabs; the 12 of the second column do the same to "b". The accented case has 5 characters in 10
  // bytes: counted as bytes, it would push "abcdefg" to a second tab. In the last case the column
  // is 3 characters plus 2 of padding, so "a" gets 4 blanks.
  const std::vector<Case> cases = {
      // Nested columns; a line without a tab ends the block.
      {"abcdefghij\tb\tc\na\tbbbbbbbbbbbb\tc\nx\np\tq\n", "abcdefghij\tb\t\tc\na\t\tbbbbbbbbbbbb\tc\nx\np\tq\n", {}},
      // A shorter line stays in the first column's block but not in the second's.
      {"aaaaaaaaaa\tb\tc\na\tb\n", "aaaaaaaaaa\tb\tc\na\t\tb\n", {}},
      // Widths count characters, not bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\nabcdefg\ty\n",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\nabcdefg\ty\n",
       {}},
      {"a\tb", "a\tb", {}},
      {"a\tb\nccc\td\n", "a    b\nccc  d\n", TabLayout{0, 8, 2, ' '}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AlignTabs(c.in, c.layout), c.out);
  }
}

TEST(FrameworkHelp, ArgumentSpecifications) {
  struct Case {
    std::string spec;
    size_t required;
    size_t optional;
    std::string error;
  };
  // A name may hold blanks, and text outside the brackets is ignored once a name is found. The
  // counts are filled in even with an error: "[a] <b>" still gives one required and one optional.
  const std::vector<Case> cases = {
      {"", 0, 0, ""},
      {"<id> <file>", 2, 0, ""},
      {"<a><b><c>", 3, 0, ""},
      {"<application_id> <Zarn package or docker image> [project dir]", 1, 0, ""},
      {"[fromseq] [toseq]. If not specified, default value is -1", 0, 2, ""},
      {"<app-id>[file_path][n_lines]", 1, 2, ""},
      {"[a] <b>", 1, 1, "required argument <b> follows an optional argument"},
      {"<a> [a]", 1, 1, "argument name a is used twice"},
      {"just words", 0, 0, "no argument names in <> or []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const ArgSpec s = ParseArgSpec(c.spec);
    EXPECT_EQ(s.required, c.required);
    EXPECT_EQ(s.optional, c.optional);
    EXPECT_EQ(s.error, c.error);
  }
}

}  // namespace
}  // namespace zarn::cli
