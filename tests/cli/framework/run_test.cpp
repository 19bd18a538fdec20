/*
 * Drives the command framework with whole command lines and checks the status, the output, and
 * which hooks and actions ran. MakeTestApp builds the program "tool", whose hooks and actions
 * record themselves in a Seen that the test then reads. A large table covers parsing, help, groups
 * and completion. Further tests cover when work is announced, how a hook can end a command, when
 * lazy rows are built, and how values are looked up.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cli/framework/command.hpp"
#include "test_tree.hpp"

namespace zarn::cli {
namespace {

using testing::MakeTestApp;
using testing::Seen;

// Openings of help texts, enough to tell which help was printed. The two messages further down end
// with a blank line, so that message + help also checks that the help follows the message
// directly.
const std::string APP_HELP = "NAME:\n   tool - A test tool\n";
const std::string RUN_HELP = "NAME:\n   run - Run a thing\n";
const std::string RESET_HELP = "NAME:\n   reset - Reset all\n";
// A group has two layouts. Called alone or with -h it prints its own listing, with "[command
// options]"; "grp help" prints the application layout, with "[global options]".
const std::string GRP_LIST = "USAGE:\n   tool grp command [command options] [arguments...]";
const std::string GRP_APP_HELP = "USAGE:\n   tool grp [global options] command";
const std::string INCORRECT = "Incorrect Usage.\n\n";
const std::string INSUFFICIENT = "Insufficient Args.\n\n";

// The cases name only the fields they check; the rest keep these defaults.
struct Case {
  std::vector<std::string> argv{};  // without the program name
  int status = 0;
  // Compared in every case, so the default also asserts that no action ran.
  std::string action{};                        // the action that must run, "" for none
  std::vector<std::string> args{};             // its positional arguments
  std::map<std::string, std::string> flags{};  // some of its flag values
  std::vector<std::string> out{};              // texts the output holds, in this order
  std::vector<std::string> notOut{};           // texts it must not hold
  // Unset means that the whole output is not compared. An empty text is a real expectation: the
  // completion of "run" must print nothing.
  std::optional<std::string> exact{};          // the whole output
  // An entry is the group's name and what the hook was told lies ahead: "grp action list", "grp
  // help" or "grp completion". A bare "grp" means none of these, as for an unknown command or one
  // that lacks its arguments.
  std::vector<std::string> hooks{};            // the Before hooks that ran, with their lookahead
};

// The brackets keep empty arguments and arguments with blanks apart in the trace: {"a b", ""}
// gives "[a b][]".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

TEST(FrameworkRun, CommandLines) {
  // Some rows look alike but end differently. "run -n -5 a b" takes -5 as the value of -n, while
  // "run -5 a" reads it as an unknown flag. "run a -h" prints the insufficiency message and the
  // help yet ends with 0; "run a b -h" prints no such message. "--" ends the flags, so "run a
  // --force -- -b" has the arguments a and -b. "grp --bogus" fails in parsing, before the hook of
  // grp can run.
  const std::vector<Case> cases = {
      // Top level.
      {.argv = {}, .out = {APP_HELP, "VERSION:\n   1.2.3", "AUTHOR:\n  Ann - <ann@example.org>"}},
      {.argv = {"-v"}, .exact = "tool version 1.2.3\n"},
      {.argv = {"--version", "run", "a", "b"}, .exact = "tool version 1.2.3\n"},
      {.argv = {"-h", "run", "a", "b"}, .out = {APP_HELP, "GLOBAL OPTIONS:"}},
      {.argv = {"nosuch"}, .status = 2, .exact = "No help topic for 'nosuch'\n"},
      {.argv = {"--bogus"}, .status = 2, .out = {INCORRECT + APP_HELP}},
      {.argv = {"--quiet", "-q", "run", "a", "b"},
       .status = 2,
       .out = {"Cannot use two forms of the same flag: q quiet\n\n" + APP_HELP}},
      {.argv = {"--profile", "p1", "-q", "run", "a", "b"}, .action = "run", .args = {"a", "b"}},
      // A global flag behind the command name belongs to the command, which lacks it.
      {.argv = {"run", "--profile", "p1", "a", "b"}, .status = 2, .out = {INCORRECT + RUN_HELP}},
      // The help command.
      {.argv = {"help"}, .out = {APP_HELP}},
      {.argv = {"h", "run"}, .out = {RUN_HELP, "DESCRIPTION:\n   Runs it."}, .notOut = {"Insufficient"}},
      {.argv = {"help", "nosuch"}, .status = 2, .exact = "No help topic for 'nosuch'\n"},
      // Both argument checks: "run" needs two, "show" one, "three" three.
      {.argv = {"run"}, .status = 2, .out = {INSUFFICIENT + RUN_HELP}},
      {.argv = {"run", "a"}, .status = 2, .out = {INSUFFICIENT + RUN_HELP}},
      {.argv = {"r", "a", "b"}, .action = "run", .args = {"a", "b"}},
      {.argv = {"show"}, .status = 2, .out = {"NAME:\n   show - Show one\n"}, .notOut = {"Insufficient"}},
      {.argv = {"show", "x"}, .status = 3, .action = "show", .args = {"x"}},
      {.argv = {"s", "x", "y"}, .status = 3, .action = "show", .args = {"x", "y"}},
      // The first check counts the name and the flags; the second only positional arguments.
      {.argv = {"run", "--force", "a"}, .status = 2, .out = {INSUFFICIENT + RUN_HELP}},
      {.argv = {"three", "a"}, .status = 2, .out = {INSUFFICIENT + "NAME:\n   three"}},
      {.argv = {"three", "a", "b"}, .status = 2, .out = {INSUFFICIENT + "NAME:\n   three"}},
      {.argv = {"three", "a", "b", "c"}, .action = "three", .args = {"a", "b", "c"}},
      {.argv = {"bad", "x"},
       .status = 2,
       .exact = "Illegal Args. required argument <b> follows an optional argument (Args: [a] <b>)\n"},
      // Flags: names, values, "=false", "--", negative numbers, integers.
      {.argv = {"run", "-k", "key", "a", "b"},
       .action = "run",
       .args = {"a", "b"},
       .flags = {{"rsa-key", "key"}, {"k", "key"}, {"name", "pkg"}, {"force", "false"}}},
      {.argv = {"run", "a", "--rsa-key=key2", "b"},
       .action = "run",
       .args = {"a", "b"},
       .flags = {{"rsa-key", "key2"}, {"k", "key2"}}},
      {.argv = {"run", "a", "-k", "key", "b", "c"}, .action = "run", .args = {"a", "b", "c"}},
      {.argv = {"run", "--rsa-key", "x", "-k", "y", "a", "b"},
       .status = 2,
       .out = {"Cannot use two forms of the same flag: k rsa-key\n\n" + RUN_HELP}},
      {.argv = {"run", "-k", "y", "--rsa-key", "x", "a", "b"},
       .status = 2,
       .out = {"Cannot use two forms of the same flag: k rsa-key\n\n" + RUN_HELP}},
      {.argv = {"run", "--force", "a", "b"}, .action = "run", .flags = {{"force", "true"}}},
      {.argv = {"run", "--force=false", "a", "b"}, .action = "run", .args = {"a", "b"}, .flags = {{"force", "false"}}},
      {.argv = {"run", "-force=T", "a", "b"}, .action = "run", .flags = {{"force", "true"}}},
      {.argv = {"run", "--force=maybe", "a", "b"}, .status = 2, .out = {INCORRECT + RUN_HELP}},
      {.argv = {"run", "--", "-a", "b"}, .action = "run", .args = {"-a", "b"}},
      {.argv = {"run", "a", "--force", "--", "-b"}, .action = "run", .args = {"a", "-b"}, .flags = {{"force", "true"}}},
      {.argv = {"run", "-n", "-5", "a", "b"},
       .action = "run",
       .args = {"a", "b"},
       .flags = {{"count", "-5"}, {"n", "-5"}}},
      {.argv = {"run", "a", "b", "--count=-3"}, .action = "run", .args = {"a", "b"}, .flags = {{"count", "-3"}}},
      {.argv = {"run", "--count", "0x10", "a", "b"}, .action = "run", .flags = {{"count", "16"}}},
      {.argv = {"run", "-n", "10.5", "a", "b"}, .status = 2, .out = {INCORRECT + RUN_HELP}},
      {.argv = {"run", "a", "-n"}, .status = 2, .out = {INCORRECT + RUN_HELP}},
      {.argv = {"run", "--bogus", "a", "b"}, .status = 2, .out = {INCORRECT + RUN_HELP}},
      {.argv = {"run", "-5", "a"}, .status = 2, .out = {INCORRECT + RUN_HELP}},
      {.argv = {"run", "a", "b", "-h"}, .out = {RUN_HELP}, .notOut = {"Insufficient"}},
      {.argv = {"run", "a", "-h"}, .out = {INSUFFICIENT + RUN_HELP}},
      // Groups.
      {.argv = {"grp"},
       .out = {"NAME:\n   tool grp - Group things\n", GRP_LIST, "secret, sec", "OPTIONS:"},
       .notOut = {"VERSION"},
       .hooks = {"grp"}},
      {.argv = {"g", "help"},
       .out = {GRP_APP_HELP, "VERSION:\n   0.0.0"},
       .notOut = {"secret", "AUTHOR"},
       .hooks = {"grp help"}},
      {.argv = {"grp", "list"}, .status = 5, .action = "list", .hooks = {"grp action list"}},
      {.argv = {"grp", "secret"}, .action = "secret", .hooks = {"grp action secret"}},
      {.argv = {"grp", "nosuch"}, .status = 2, .exact = "No help topic for 'nosuch'\n", .hooks = {"grp"}},
      {.argv = {"grp", "--bogus"}, .status = 2, .out = {INCORRECT + "NAME:\n   tool grp", GRP_LIST}},
      {.argv = {"grp", "-h"}, .out = {GRP_LIST}, .hooks = {"grp help"}},
      {.argv = {"grp", "--help", "nosuch"}, .status = 2, .exact = "No help topic for 'nosuch'\n", .hooks = {"grp"}},
      {.argv = {"grp", "reset", "-h"}, .out = {RESET_HELP}, .notOut = {"Insufficient"}, .hooks = {"grp help"}},
      {.argv = {"grp", "reset", "x"}, .action = "reset", .args = {"x"}, .hooks = {"grp action reset"}},
      {.argv = {"grp", "help", "reset"}, .out = {RESET_HELP}, .hooks = {"grp help"}},
      {.argv = {"grp", "reset"}, .status = 2, .out = {RESET_HELP}, .notOut = {"Insufficient"}, .hooks = {"grp"}},
      {.argv = {"grp", "deep"}, .out = {"NAME:\n   tool grp deep - Deeper\n", "leaf, lf"}, .hooks = {"grp"}},
      {.argv = {"grp", "d", "lf"}, .action = "leaf", .hooks = {"grp action leaf"}},
      // A group that hides help has neither the help command nor the help flag.
      {.argv = {"locked-group"},
       .out = {"COMMANDS:\n   get, gt\tGet it\n   \nOPTIONS:\n   --generate-bash-completion\t\n"},
       .notOut = {"help, h", "--help"}},
      {.argv = {"lk", "help"}, .status = 2, .exact = "No help topic for 'help'\n"},
      {.argv = {"lk", "-h"}, .status = 2, .out = {INCORRECT + "NAME:\n   tool locked-group"}},
      {.argv = {"lk", "get", "-h"}, .out = {"NAME:\n   get - Get it\n"}},
      // Hidden commands: left out of the application help only, and still run.
      {.argv = {}, .notOut = {"ghost"}},
      {.argv = {"ghost"}, .action = "ghost"},
      // Completion.
      {.argv = {"--generate-bash-completion"},
       .exact = "run\nr\nshow\ns\ngrp\ng\nlocked-group\nlk\nbad\nb\nghost\ngh\nthree\nhelp\nh\n"},
      {.argv = {"grp", "--generate-bash-completion"}, .exact = "list\nls\nsecret\nsec\ndeep\nd\nreset\nrs\nhelp\nh\n"},
      {.argv = {"run", "--generate-bash-completion"}, .exact = ""},
      {.argv = {"three", "--generate-bash-completion"}, .exact = ""},
      {.argv = {"grp", "reset", "--generate-bash-completion"}, .exact = "", .hooks = {"grp completion"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argv: " + joined(c.argv));
    // A new record and stream for each case, so nothing carries over. Both are declared before app
    // and so outlive it.
    Seen seen;
    std::ostringstream out;
    const App app = MakeTestApp(seen, out);
    std::vector<std::string> argv = {"tool"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());

    EXPECT_EQ(app.Run(argv), c.status);
    const std::string text = out.str();
    EXPECT_EQ(seen.action, c.action) << text;
    // A case that lists flags but no arguments leaves the arguments unchecked: "run --force a b"
    // names only force. A case that lists neither, such as "ghost", requires that the action got
    // no arguments.
    if (!c.action.empty() && (!c.args.empty() || c.flags.empty())) {
      EXPECT_EQ(seen.args, c.args);
    }
    for (const auto& [name, value] : c.flags) EXPECT_EQ(seen.flags[name], value) << name;
    // The search goes on behind the last match, so the texts must appear in the listed order
    // without overlapping. A missing text leaves pos where it was, and the ones after it are still
    // looked for.
    size_t pos = 0;
    for (const auto& want : c.out) {
      size_t at = text.find(want, pos);
      EXPECT_NE(at, std::string::npos) << "missing: " << want << "\nin:\n" << text;
      if (at != std::string::npos) pos = at + want.size();
    }
    for (const auto& unwanted : c.notOut) EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted;
    if (c.exact) {
      EXPECT_EQ(text, *c.exact);
    }
    // Compared in every case too: a row without hooks asserts that none ran.
    EXPECT_EQ(seen.hooks, c.hooks);
  }
}

// Work is announced before a hook (it may ask something) and before an action; printing the
// version, help, listings and completions is no work.
TEST(FrameworkRun, WorkIsAnnouncedBeforeHooksAndActionsOnly) {
  struct WorkCase {
    std::vector<std::string> argv;
    bool work;
  };
  // "help" at the top passes no hook and is no work, but "grp help" runs the hook of grp first and
  // so is announced. Completion inside grp reaches that hook as well, yet must stay unannounced.
  const std::vector<WorkCase> cases = {
      {{"-v"}, false},
      {{"help"}, false},
      {{"run", "--help"}, false},
      {{"--generate-bash-completion"}, false},
      {{"grp", "reset", "--generate-bash-completion"}, false},
      {{"run", "a", "b"}, true},
      {{"grp", "reset", "x"}, true},
      {{"grp", "help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argv: " + joined(c.argv));
    Seen seen;
    std::ostringstream out;
    App app = MakeTestApp(seen, out);
    int announced = 0;
    // The comma expression counts the call and returns 0, which lets the command go on. The check
    // below asks for more than zero calls, not exactly one, because a hook and an action may both
    // be announced.
    app.beforeWork = [&] { return ++announced, 0; };
    std::vector<std::string> argv = {"tool"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    app.Run(argv);
    EXPECT_EQ(announced > 0, c.work) << out.str();
  }
}

// A hook or the work announcement that returns a status ends the command there with it: nothing
// below runs and nothing is printed for it.
TEST(FrameworkRun, AFailingHookOrWorkAnnouncementEndsTheCommand) {
  struct EndCase {
    std::vector<std::string> argv;
    int hookStatus;
    int workStatus;
    int status;
    std::vector<std::string> hooks;
  };
  // "grp list" with work status 1 expects no hooks, which shows that the announcement comes before
  // the hook. The last row is the control: both statuses are 0, so the action runs and its own
  // status 5 comes back.
  const std::vector<EndCase> cases = {
      {{"grp", "list"}, 1, 0, 1, {"grp action list"}},
      {{"grp", "reset", "x"}, 255, 0, 255, {"grp action reset"}},
      {{"grp"}, 1, 0, 1, {"grp"}},
      {{"grp", "list"}, 0, 1, 1, {}},
      {{"run", "a", "b"}, 0, 1, 1, {}},
      {{"grp", "list"}, 0, 0, 5, {"grp action list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argv: " + joined(c.argv) + " hook " + std::to_string(c.hookStatus) + " work " +
                 std::to_string(c.workStatus));
    Seen seen;
    // The status the hook of grp will return. The hook records itself even when it fails, so the
    // rows it ends still name it in hooks.
    seen.hookStatus = c.hookStatus;
    std::ostringstream out;
    App app = MakeTestApp(seen, out);
    app.beforeWork = [&] { return c.workStatus; };
    std::vector<std::string> argv = {"tool"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(app.Run(argv), c.status);
    EXPECT_EQ(seen.hooks, c.hooks);
    // 5 is the status of "list" itself and marks the one row where nothing stops the command. In
    // the others no action may run and nothing may be printed.
    if (c.status != 5) {
      EXPECT_EQ(seen.action, "");
      EXPECT_EQ(out.str(), "");
    }
  }
}

// Rows given as a builder behave as the same rows given outright, and are built only once a
// command line walks into their group.
TEST(FrameworkRun, LazyRowsAreBuiltOnlyWhenWalkedInto) {
  // The actions keep a reference to ran, so that string must outlive the app. "y" needs an
  // argument and returns 3, so the comparison covers a refused line and a status other than 0.
  auto rows = [](std::string& ran) {
    return std::vector<Command>{
        {.name = "x", .alias = "ex", .usage = "Do x", .action = [&ran](Context&) { return ran = "x", 0; }},
        {.name = "y", .usage = "Do y", .argsUsage = "<id>", .action = [&ran](Context&) { return ran = "y", 3; }},
    };
  };
  auto makeApp = [&](std::ostream& out, std::string& ran, int* builds) {
    App app;
    app.name = "tool";
    app.version = "1.0";
    app.writer = &out;
    Command lz{.name = "lz", .alias = "l", .usage = "Lazy rows"};
    // A null builds gives the rows outright; otherwise they come from a builder that counts its
    // calls. Everything else about the two apps is the same.
    if (builds == nullptr) {
      lz.subcommands = rows(ran);
    } else {
      // The builder runs after makeApp has returned, so the pointer parameter is copied. rows and
      // ran belong to the test body and are still alive then.
      lz.lazySubcommands = [&, builds] { return ++*builds, rows(ran); };
    }
    app.commands = {Command{.name = "plain", .usage = "Plain", .action = [](Context&) { return 0; }}, lz};
    return app;
  };
  struct BuildCase {
    std::vector<std::string> argv;
    int builds;
  };
  // Listing, completing or running inside "lz" needs its rows, and so does finding out that "nope"
  // is not among them. "help lz" stays at 0, because the help command does not walk into the
  // group. No line may build the rows twice.
  const std::vector<BuildCase> cases = {
      {{"-v"}, 0},
      {{"help"}, 0},
      {{"plain"}, 0},
      {{"--generate-bash-completion"}, 0},
      {{"lz"}, 1},
      {{"l", "ex"}, 1},
      {{"lz", "y"}, 1},
      {{"lz", "y", "7"}, 1},
      {{"lz", "--generate-bash-completion"}, 1},
      {{"help", "lz"}, 0},
      {{"lz", "nope"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argv: " + joined(c.argv));
    std::vector<std::string> argv = {"tool"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::ostringstream eagerOut, lazyOut;
    std::string eagerRan, lazyRan;
    int builds = 0;
    const App eager = makeApp(eagerOut, eagerRan, nullptr);
    const App lazy = makeApp(lazyOut, lazyRan, &builds);
    // No expected texts are written down: the eager app is the reference for status, output and
    // action. Each app has its own stream and string, so the order of the two runs does not
    // matter.
    EXPECT_EQ(lazy.Run(argv), eager.Run(argv));
    EXPECT_EQ(lazyOut.str(), eagerOut.str());
    EXPECT_EQ(lazyRan, eagerRan);
    EXPECT_EQ(builds, c.builds);
  }
}

TEST(FrameworkRun, HelpFlagOnGroupShowsTheCommandInsteadOfRunningIt) {
  Seen seen;
  std::ostringstream out;
  const App app = MakeTestApp(seen, out);
  EXPECT_EQ(app.Run({"tool", "grp", "-h", "reset", "x"}), 0);
  EXPECT_EQ(seen.action, "");
  std::ostringstream want;
  // The reference is the output of "grp help reset". It goes to a stream of its own, and seen can
  // be shared because its action was checked before this run.
  const App ref = MakeTestApp(seen, want);
  ref.Run({"tool", "grp", "help", "reset"});
  EXPECT_EQ(out.str(), want.str());
}

TEST(FrameworkRun, GlobalFlagsAreSeenFromTheCommand) {
  Seen seen;
  std::ostringstream out;
  const App app = MakeTestApp(seen, out);
  // A long name is accepted with one dash, and its value may follow "=". The action sits two
  // groups down, so the global value has to be found from a nested command.
  EXPECT_EQ(app.Run({"tool", "-profile=p2", "grp", "d", "leaf"}), 0);
  EXPECT_EQ(seen.profile, "p2");
}

TEST(FrameworkRun, ContextLookups) {
  const std::vector<Flag> flags = {testing::Text("level", "l"), testing::Bool("on, o", "b"),
                                   testing::Int("count", "c")};
  App app;
  std::ostringstream out;
  app.writer = &out;
  Context seen;
  // The lookups happen after Run has returned, so the action copies out the values, the declared
  // names and the set names that they rely on.
  app.commands = {Command{.name = "c", .flags = flags, .action = [&seen](Context& ctx) {
                            seen.values = ctx.values;
                            seen.declared = ctx.declared;
                            seen.set = ctx.set;
                            return 0;
                          }}};
  struct Lookup {
    std::vector<std::string> argv;
    std::string name;
    std::string text;
    bool boolean;
    int64_t integer;
    double real;
    bool isSet;
  };
  // A text flag keeps its text and is converted on reading: "True" is true but "on" is not, and
  // "2.5" and "0x10" give 0 as integers. An integer flag is converted while parsing, so "010" is
  // stored as "8" (octal) and "1_000" as "1000". A flag that was not given has its default but is
  // not set, and an unknown name gives empty values.
  const std::vector<Lookup> lookups = {
      {{"--level", "True"}, "level", "True", true, 0, 0, true},
      {{"--level", "on"}, "level", "on", false, 0, 0, true},
      {{"--level", "-12"}, "level", "-12", false, -12, -12, true},
      {{"--level", "2.5"}, "level", "2.5", false, 0, 2.5, true},
      {{"--level", "0x10"}, "level", "0x10", false, 0, 0, true},
      {{"-o"}, "on", "true", true, 0, 0, true},
      {{"-o"}, "o", "true", true, 0, 0, true},
      {{}, "on", "false", false, 0, 0, false},
      {{"--count", "010"}, "count", "8", false, 8, 8, true},
      {{"--count", "1_000"}, "count", "1000", false, 1000, 1000, true},
      {{}, "count", "0", false, 0, 0, false},
      {{"--count", "3"}, "undeclared", "", false, 0, 0, false},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(joined(l.argv) + " " + l.name);
    std::vector<std::string> argv = {"tool", "c"};
    argv.insert(argv.end(), l.argv.begin(), l.argv.end());
    // One app and one seen serve all rows. After a failed run seen could still hold the values of
    // the row before, so the test stops here.
    ASSERT_EQ(app.Run(argv), 0) << out.str();
    EXPECT_EQ(seen.String(l.name), l.text);
    EXPECT_EQ(seen.Bool(l.name), l.boolean);
    EXPECT_EQ(seen.Int(l.name), l.integer);
    EXPECT_DOUBLE_EQ(seen.Float(l.name), l.real);
    EXPECT_EQ(seen.IsSet(l.name), l.isSet);
  }
}

}  // namespace
}  // namespace zarn::cli
