/*
 * Pins down what a user of the logger sees: console lines by level, the JSON report of the
 * non-interactive mode, the exit status of a command and the clean-ups that run before it ends.
 * The logger and the mode flag are process-wide, so the fixture resets both around each of its
 * tests, and table-driven tests that change them reset them again for each case or run the case in
 * a forked child. Console output is checked by capturing standard output around the calls. The
 * report is checked either as the text dump() prints or through the fields of the entry that
 * NewEntry() hands out.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include "logging/cleanup.hpp"
#include "logging/outcome.hpp"

namespace zarn::logging {
namespace {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
};

// Runs fn in a child process with its standard output captured, the way the entry point runs a
// command: the child ends with 0 when fn returns, or with the status of the end fn threw.
ChildResult runChild(const std::function<void()>& fn) {
  int fds[2];
  // Without a pipe no child is started; the default result has status -1, which no case expects,
  // so the comparison fails rather than passing unnoticed.
  if (pipe(fds) != 0) return {};
  // fork copies the stdio buffer, so text still pending here could be written a second time, by
  // the child into the pipe.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    int status = RunToExit([&] {
      fn();
      return 0;
    });
    // _exit skips the atexit handlers and static destructors inherited from the test process, so
    // the child can't run the test program's own shutdown. It doesn't flush stdio either.
    _exit(status);
  }
  // The parent has to drop its copy of the write end: read reports the end of the data only when
  // no writer is left, and the loop below would otherwise wait forever.
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  // Signed, because read returns -1 on an error; that ends the loop just as the 0 at the end of
  // the output does. The pipe is drained before waitpid, since a child with more output than the
  // pipe holds would block in its write while the parent waited for it.
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal has no exit status and keeps the -1, so a crash can't be taken for
  // a normal end.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLog();
    SetNonInteractiveMode(false);
  }
  void TearDown() override {
    ResetLog();
    SetNonInteractiveMode(false);
  }
  // Returns just what dump() prints. GoogleTest allows one capture of standard output at a time,
  // so a test must finish its own capture before calling this.
  static std::string dumped() {
    testing::internal::CaptureStdout();
    Log().dump();
    return testing::internal::GetCapturedStdout();
  }
};

// Empty lists appear as [] and the text ends with one line feed.
TEST_F(LoggerTest, EmptyReport) {
  SetNonInteractiveMode(true);
  EXPECT_EQ(dumped(), "{\n\t\"success\": true,\n\t\"errors\": [],\n\t\"debug_messages\": [],\n\t\"warnings\": []\n}\n");
}

TEST_F(LoggerTest, DebugAndWarningReport) {
  SetNonInteractiveMode(true);
  testing::internal::CaptureStdout();
  Log().Debugln("Command Name: ", "package");
  Log().Warn("Schema version %s is not supported\n", "3.0");
  Log().Debug("Overriding profile to %s for this command\n", "<dev>");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(dumped(),
            "{\n"
            "\t\"success\": true,\n"
            "\t\"errors\": [],\n"
            "\t\"debug_messages\": [\n"
            "\t\t\"Command Name: package\",\n"
            "\t\t\"Schema version 3.0 is not supported\",\n"
            "\t\t\"Overriding profile to \\u003cdev\\u003e for this command\"\n"
            "\t],\n"
            "\t\"warnings\": [\n"
            "\t\t\"Schema version 3.0 is not supported\"\n"
            "\t]\n"
            "}\n");
}

// withFields only makes an element; it joins the report when it is pushed to Details. The list
// shares the element with el, so the code and messages set after the push still show up in the
// dump. Keys come out in byte order, which puts "Docker image" before "project directory", and an
// element alone leaves success at true.
TEST_F(LoggerTest, ElementAttachedThenGivenMessages) {
  SetNonInteractiveMode(true);
  auto el = Log().withFields({{"project directory", "/p"}, {"Docker image", "img"}});
  EXPECT_TRUE(Log().NewEntry()->Details.empty());
  Log().NewEntry()->Details.push_back(el);
  el->Code = 1025;
  el->Messages.push_back({{"error", "missing name"}, {"element", "app"}});
  el->Messages.push_back({{"error", "bad type"}, {"element", "app.type"}});
  EXPECT_EQ(dumped(),
            "{\n"
            "\t\"success\": true,\n"
            "\t\"errors\": [\n"
            "\t\t{\n"
            "\t\t\t\"error_code\": 1025,\n"
            "\t\t\t\"context\": {\n"
            "\t\t\t\t\"Docker image\": \"img\",\n"
            "\t\t\t\t\"project directory\": \"/p\"\n"
            "\t\t\t},\n"
            "\t\t\t\"error_messages\": [\n"
            "\t\t\t\t{\n"
            "\t\t\t\t\t\"element\": \"app\",\n"
            "\t\t\t\t\t\"error\": \"missing name\"\n"
            "\t\t\t\t},\n"
            "\t\t\t\t{\n"
            "\t\t\t\t\t\"element\": \"app.type\",\n"
            "\t\t\t\t\t\"error\": \"bad type\"\n"
            "\t\t\t\t}\n"
            "\t\t\t]\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"debug_messages\": [],\n"
            "\t\"warnings\": []\n"
            "}\n");
}

TEST_F(LoggerTest, ExitPathsByLevelAndMode) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int status;
    std::string out;
  };
  // Each body runs in its own child, so a level or mode it sets is gone with that process and the
  // next case starts from the state SetUp left.
  const std::vector<Case> cases = {
      {"check prints and exits 255", [] { check(util::Error::New("boom")); }, 255,
       "Error processing command :  boom\n"},
      {"check at level 1 is silent",
       [] {
         // The level mutes the line but not the end: the status is still 255.
         Log().SetLevel(1);
         check(util::Error::New("boom"));
       },
       255, ""},
      {"check without error returns",
       [] {
         check(util::Error());
         util::Print("ok\n");
       },
       0, "ok\n"},
      {"check non-interactive prints a failed report",
       [] {
         // The line goes to debug_messages instead of the console, and the error itself becomes an
         // element with code 0 and an empty context.
         SetNonInteractiveMode(true);
         check(util::Error::New("boom"));
       },
       255,
       // The report names the error that ended the command.
       "{\n\t\"success\": false,\n\t\"errors\": [\n\t\t{\n\t\t\t\"error_code\": 0,\n\t\t\t\"context\": {},\n"
       "\t\t\t\"error_messages\": [\n\t\t\t\t{\n\t\t\t\t\t\"details\": \"\",\n\t\t\t\t\t\"error\": \"boom\"\n"
       "\t\t\t\t}\n\t\t\t]\n\t\t}\n\t],\n\t\"debug_messages\": [\n"
       "\t\t\"Error processing command : boom\"\n\t],\n\t\"warnings\": []\n}\n"},
      {"clean-ups run in reverse order before the exit",
       [] {
         // Three are registered and the middle one is taken out by its id, so the reverse order
         // prints "second" and then "first", both after the error line.
         AddCleanup([] { util::Print("first\n"); });
         auto id = AddCleanup([] { util::Print("removed\n"); });
         AddCleanup([] { util::Print("second\n"); });
         RemoveCleanup(id);
         check(util::Error::New("x"));
       },
       255, "Error processing command :  x\nsecond\nfirst\n"},
      {"scoped clean-up runs once at scope end",
       [] {
         {
           // s runs when the inner block closes, d is dismissed and never prints. Exit(3) comes
           // later and must not run s again, hence a single "scoped".
           ScopedCleanup s([] { util::Print("scoped\n"); });
           ScopedCleanup d([] { util::Print("dismissed\n"); });
           d.dismiss();
         }
         Exit(3);
       },
       3, "scoped\n"},
      {"an early end runs pending scoped clean-ups",
       [] {
         ScopedCleanup s([] { util::Print("tmp removed\n"); });
         check(util::Error::New("stop"));
       },
       255, "Error processing command :  stop\ntmp removed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runChild(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(LoggerTest, InteractiveLinesAndLevels) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string out;
  };
  // The print-line form puts a space between its arguments on the console, so "Command Name: " and
  // "package" come out with two spaces; the report joins the same arguments without it.
  const std::vector<Case> cases = {
      {"print-line form", [] { Log().Debugln("Command Name: ", "package"); }, "Command Name:  package\n"},
      {"format keeps its line end", [] { Log().Debug("Overriding profile to %s for this command\n", "dev"); },
       "Overriding profile to dev for this command\n"},
      {"debug needs level above 5",
       [] {
         Log().SetLevel(5);
         Log().Debugln("hidden");
         Log().Warnln("w");
       },
       "w\n"},
      {"warn needs level 4",
       [] {
         Log().SetLevel(3);
         Log().Warnln("hidden");
         Log().Errorln("e");
       },
       "e\n"},
      {"error needs level above 2",
       [] {
         Log().SetLevel(2);
         Log().Errorln("hidden");
         Log().Error("%d", 1);
       },
       ""},
      {"error format", [] { Log().Error("failed %s\n", "x"); }, "failed x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases lower the level. Without the reset, "error format" would still run at level 2,
    // left by the case before it, and print nothing.
    ResetLog();
    testing::internal::CaptureStdout();
    c.body();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    // A line decides nothing: the dispatcher fails the report from the returned error.
    EXPECT_TRUE(Log().NewEntry()->Success);
  }
}

TEST_F(LoggerTest, PrintError) {
  struct Case {
    const char* name;
    Level level;
    std::string codeName, message;
    int64_t code;
    std::string console;
    // How many elements the report holds after the call: 0 only at level 0, though the element
    // itself is filled in there too.
    size_t attached;
  };
  const std::vector<Case> cases = {
      {"known name", 6, "SchemValidationFailure", "Validation failed", 1024, "Validation failed\n", 1},
      {"unknown name gives 0", 6, "NoSuchName", "oops", 0, "oops\n", 1},
      {"empty message prints nothing", 6, "FileReadError", "", 1032, "", 1},
      {"level 2 attaches silently", 2, "FileReadError", "quiet", 1032, "", 1},
      {"level 0 does not attach", 0, "FileReadError", "quiet", 1032, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    Log().SetLevel(c.level);
    auto el = Log().withFields({{"source file", "a.yaml"}});
    testing::internal::CaptureStdout();
    // The details belong to the element alone; the expected console text holds the message and
    // nothing of them.
    printError(el, c.codeName, c.message, "secret details");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(el->Code, c.code);
    ASSERT_EQ(el->Messages.size(), 1u);
    EXPECT_EQ(el->Messages[0], nlohmann::json({{"error", c.message}, {"details", "secret details"}}));
    EXPECT_EQ(Log().NewEntry()->Details.size(), c.attached);
    EXPECT_TRUE(Log().NewEntry()->Success);
  }
}

// The error lines of a step that a fallback answered become warnings of the report, among the
// warnings in the order they came; its elements go; what came before, and what was printed,
// stays. At a level that lets no warning through they are dropped.
TEST_F(LoggerTest, TurnErrorsIntoWarningsAfterAFallback) {
  // Level 6 lets warnings through and level 3 does not, while both let error lines through.
  for (Level level : {6, 3}) {
    SCOPED_TRACE(level);
    ResetLog();
    Log().SetLevel(level);
    SetNonInteractiveMode(true);
    // An empty message adds an element but no line, so this one stands for what was in the report
    // before the step.
    printError(Log().withFields({{"app", "before"}}), "FileReadError", "", "");
    Log().Warnln("warned before");
    // Marks the point in the report from which lines and elements count as the step's; "warned
    // before" and the first element lie ahead of it and have to survive.
    const Logger::Position from = Log().Here();
    Log().Errorln("Unable to generate ", "layers");
    Log().Warnln("a warning of the step");
    Log().Error("code %d\n", 7);
    printError(Log().withFields({{"app", "a"}}), "FileReadError", "Unable to read", "details");
    Log().TurnErrorsIntoWarnings(from);
    auto entry = Log().NewEntry();
    EXPECT_TRUE(entry->Success);
    ASSERT_EQ(entry->Details.size(), 1u);
    EXPECT_EQ(entry->Details[0]->Context, nlohmann::json({{"app", "before"}}));
    if (level >= 4) {
      EXPECT_EQ(entry->Warnings, (std::vector<std::string>{"warned before", "Unable to generate layers",
                                                           "a warning of the step", "code 7", "Unable to read"}));
      // No debug line was written here, and both errors and warnings are recorded among the debug
      // messages, so after the change the two lists match.
      EXPECT_EQ(entry->DebugMessages, entry->Warnings);
    } else {
      // At level 3 Warnln records nothing, so the three error lines are all that is left, and only
      // as debug messages.
      EXPECT_TRUE(entry->Warnings.empty());
      EXPECT_EQ(entry->DebugMessages,
                (std::vector<std::string>{"Unable to generate layers", "code 7", "Unable to read"}));
    }
    // Turned once: a second call changes nothing.
    const auto warnings = entry->Warnings;
    Log().TurnErrorsIntoWarnings(from);
    EXPECT_EQ(entry->Warnings, warnings);
  }
}

// An error line is kept as a debug message but not as a warning, and its details ("EACCES") stay
// out of both lists.
TEST_F(LoggerTest, ReportCollectsInNonInteractiveMode) {
  SetNonInteractiveMode(true);
  testing::internal::CaptureStdout();
  auto el = Log().withFields({{"source file", "a.yaml"}});
  printError(el, "FileReadError", "Cannot read", "EACCES");
  Log().Warnln("Careful ", 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto entry = Log().NewEntry();
  EXPECT_TRUE(entry->Success);
  EXPECT_EQ(entry->DebugMessages, (std::vector<std::string>{"Cannot read", "Careful 2"}));
  EXPECT_EQ(entry->Warnings, (std::vector<std::string>{"Careful 2"}));
}

TEST_F(LoggerTest, DumpFallsBackWhenTheReportCannotBeFormatted) {
  SetNonInteractiveMode(true);
  Log().Debugln("one");
  Log().Debugln("two");
  // JSON has no form for NaN, so one such context value makes the whole report unformattable. The
  // dump then prints the reason and the debug messages as plain text instead of losing them.
  auto el = Log().withFields({{"ratio", std::numeric_limits<double>::quiet_NaN()}});
  Log().NewEntry()->Details.push_back(el);
  EXPECT_EQ(dumped(),
            "Error: Unable to format logs, json: unsupported value: NaN\n"
            "-----------------Standard Logs---------------\n"
            "[one two]\n");
}

TEST_F(LoggerTest, DumpUsesTheLoggersFormatter) {
  struct Summary : Formatter {
    util::Result<std::string> Format(const Entry& e) const override {
      return std::string(e.Success ? "OK " : "FAILED ") + std::to_string(e.DebugMessages.size());
    }
  };
  SetNonInteractiveMode(true);
  Log().formatter = std::make_shared<Summary>();
  // Adds the one debug message that Summary counts. NameFailureInReport then turns Success to
  // false without adding another, which gives "FAILED 1"; the line feed comes from dump().
  Log().Errorln("x");
  NameFailureInReport(util::Error::New("x"));
  EXPECT_EQ(dumped(), "FAILED 1\n");
}

TEST_F(LoggerTest, ResetDropsTheReportAndLevel) {
  SetNonInteractiveMode(true);
  Log().SetLevel(3);
  Log().Errorln("gone");
  // Taken before the reset to show that the logger is reset in place: references held elsewhere
  // stay valid and see level 6 and an empty report.
  Logger& before = Log();
  ResetLog();
  EXPECT_EQ(&before, &Log());
  EXPECT_EQ(Log().GetLevel(), 6);
  EXPECT_TRUE(Log().NewEntry()->DebugMessages.empty());
  EXPECT_TRUE(Log().NewEntry()->Success);
}

TEST(ErrorCodes, Tables) {
  const auto& rows = ErrorCodeToDesc();
  ASSERT_EQ(rows.size(), 23u);
  EXPECT_EQ(rows.front(), (std::pair<int64_t, std::string>{1021, "Package descriptor file read failure"}));
  EXPECT_EQ(rows.back(), (std::pair<int64_t, std::string>{9001, "Squashed Docker rootfs Error"}));
  // Strictly ascending codes also mean that no code occurs twice.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].first, rows[i].first);
  struct Case {
    const char* name;
    int64_t code;
  };
  // Names have to match exactly: "SchemValidationFailure" is the key that gives 1024, while
  // "SchemaValidationFailure" is unknown and gives 0, as the empty name does.
  const std::vector<Case> cases = {
      {"PackageDescriptorReadFailure", 1021},
      {"SchemValidationFailure", 1024},
      {"SchemaValidationFailure", 0},
      {"OSFileSysOperError", 1030},
      {"DockerImageLabelDecodeError", 1042},
      {"SquashedDockerRootfsError", 9001},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorDescToCode(c.name), c.code);
  }
}

// The end of a command unwinds: destructors on the way run before the entry point gets the
// status, and nothing of theirs needs the clean-up registry.
TEST_F(LoggerTest, EarlyEndRunsDestructorsOnTheWayOut) {
  // Refers to the log outside the lambda, so what its destructor writes can still be read after
  // RunToExit returns.
  struct Guard {
    std::string& log;
    ~Guard() { log += "destroyed;"; }
  };
  std::string log;
  testing::internal::CaptureStdout();
  int status = RunToExit([&] {
    Guard g{log};
    // What check throws must not be a std::exception, or a broad handler inside a command would
    // swallow the end and let the command go on. The log holding only "destroyed;" shows that
    // neither happened.
    try {
      check(util::Error::New("boom"));
    } catch (const std::exception&) {
      log += "caught as std::exception;";
    }
    log += "went on;";
    return 0;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error processing command :  boom\n");
  EXPECT_EQ(status, 255);
  EXPECT_EQ(log, "destroyed;");
}

// Anything else that escapes a command ends it as an unexpected error, with 255 and the report.
TEST_F(LoggerTest, UnexpectedExceptionsEndLikeCheck) {
  struct Case {
    const char* name;
    std::function<int()> body;
    std::string out;
  };
  // The text after the prefix is what() for a std::exception; a thrown 42 has none and is reported
  // as "unknown error".
  const std::vector<Case> cases = {
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, "Error processing command :  std::bad_alloc\n"},
      {"runtime_error, report",
       []() -> int {
         SetNonInteractiveMode(true);
         throw std::runtime_error("odd <state>");
       },
       "{\n\t\"success\": false,\n\t\"errors\": [\n\t\t{\n\t\t\t\"error_code\": 0,\n\t\t\t\"context\": {},\n"
       "\t\t\t\"error_messages\": [\n\t\t\t\t{\n\t\t\t\t\t\"details\": \"\",\n\t\t\t\t\t\"error\": \"odd "
       "\\u003cstate\\u003e\"\n"
       "\t\t\t\t}\n\t\t\t]\n\t\t}\n\t],\n\t\"debug_messages\": [\n"
       "\t\t\"Error processing command : odd \\u003cstate\\u003e\"\n\t],\n\t\"warnings\": []\n}\n"},
      {"not a std::exception", []() -> int { throw 42; }, "Error processing command :  unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report case leaves its messages and the non-interactive mode behind; without these two
    // resets the case after it would give a JSON report instead of a console line.
    ResetLog();
    SetNonInteractiveMode(false);
    testing::internal::CaptureStdout();
    int status = RunToExit(c.body);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, 255);
  }
}

}  // namespace
}  // namespace zarn::logging
