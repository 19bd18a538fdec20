// The entry point as a whole: how a command ends, the handler tables, undeclared flags.
#include "cli/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "logging/cleanup.hpp"
#include "support/fake_context.hpp"
#include "cli/context_adapter.hpp"
#include "cli/tree/tree.hpp"
#include "cli/tree/tree_fixture.hpp"
#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "dispatch/keys.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/handlers.hpp"
#include "packaging/package_command.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What one run leaves behind: the value Main returned and the text it wrote to standard output. A
// fresh Outcome starts with -1, a status that no test here expects.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the whole program as the executable does, with the test's own row for `key` in the map.
Outcome runMain(const std::string& key, dispatch::Handler handler, std::vector<std::string> args) {
  // The row goes in before Main starts, because Main finds the handler through the map. The
  // parameter is taken by value, so moving it leaves the caller's copy usable.
  dispatch::RegisterHandler(key, std::move(handler));
  args.insert(args.begin(), "zarnctl");
  // argv points into the strings of args, so the program name is inserted first: a later insert
  // could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The log and the mode outlive a run. They are reset before the run and again after it, so that
  // a run with --non-interactive-mode does not colour the next one.
  logging::ResetLog();
  logging::SetNonInteractiveMode(false);
  Outcome r;
  ::testing::internal::CaptureStdout();
  // The status is what Main returns. A command that called exit() instead would take the whole
  // test binary down with it.
  r.status = Main(static_cast<int>(argv.size()), argv.data());
  r.out = ::testing::internal::GetCapturedStdout();
  // The real rows come back for the next test.
  dispatch::CommandMap().erase(key);
  // Registering whole tables saves a search for the one that owns key. The erase before it makes
  // sure that the test's handler, which may refer to locals of the test, is gone even if no table
  // has that key.
  for (const dispatch::HandlerTable* table : HandlerTables()) dispatch::RegisterTable(*table);
  logging::ResetLog();
  logging::SetNonInteractiveMode(false);
  return r;
}

// A temporary folder that only its destructor removes: no clean-up registry involved.
struct OwnedFolder {
  fs::path path;
  // Makes path and a child in one call. The child keeps the folder from being empty, so only a
  // recursive delete can remove it.
  explicit OwnedFolder(fs::path p) : path(std::move(p)) { fs::create_directories(path / "inner"); }
  ~OwnedFolder() {
    // With an error_code, remove_all reports failure without throwing that error. This destructor
    // runs during stack unwinding, where an escaping exception would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A path that exists but cannot be opened for reading: open() on a socket fails.
void makeSocket(const fs::path& path) {
  // bind() is what creates the entry at path, and the entry stays after the descriptor is closed,
  // so nothing has to listen on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed ASSERT_ returns from the function it stands in, which therefore has to return void.
  // The calling test goes on after it.
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero. On Linux sun_path has 108 bytes,
  // so 107 characters is the longest path that passes; a longer one stops here instead of being
  // cut short by snprintf.
  ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// Follows a failure from inside packaging through the handler up to Main: package.yaml exists but
// cannot be opened, and the run must end with 255. The order matters too: the handler's locals go
// first, then the registered clean-ups run.
TEST(EntryPoint, CheckInsideAPackagingRunUnwindsThroughDestructors) {
  testing::TempHome home;
  const fs::path project = home.Dir() / "p";
  fs::create_directory(project);
  makeSocket(project / "package.yaml");
  const fs::path owned = home.Dir() / "owned";
  // Starts as true, so a clean-up that never runs fails the test just like one that runs while the
  // folder is still there.
  bool existedWhenTheRegistryRan = true;
  // The registry runs after the unwinding: by then the destructor has removed the folder.
  logging::AddCleanup([&] { existedWhenTheRegistryRan = fs::exists(owned); });
  const fs::path here = fs::current_path();

  Outcome r = runMain("package",
                      [&](dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
                        // The folder is a local of the handler, above the failing call, so it is
                        // gone before the clean-ups only if the stack is really unwound.
                        OwnedFolder folder(owned);
                        return packaging::Package(packaging::ReadPackageOptions(ctx), cfg);
                      },
                      {"package", "--skip-signing", project.string()});

  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Error processing command :  open package.yaml: "));
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_FALSE(existedWhenTheRegistryRan);
  EXPECT_EQ(fs::current_path(), here) << "the package command's own guard restored the working directory";
}

// What the dispatcher prints before it runs the handler of "application-list".
const std::string DISPATCHED = "Currently active profile :  default\nCommand Name:  application-list\n";

// The one error of a failed report that the command's returned error named, as the report
// writes it.
std::string namedError(const std::string& text) {
  // The text goes in unescaped, so it must hold no quotes, backslashes or control characters. The
  // entry ends without a comma and so fits only as the last or sole one of the list.
  return "\t\t{\n\t\t\t\"error_code\": 0,\n\t\t\t\"context\": {},\n\t\t\t\"error_messages\": [\n"
         "\t\t\t\t{\n\t\t\t\t\t\"details\": \"\",\n\t\t\t\t\t\"error\": \"" +
         text + "\"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n";
}

// Whatever a handler throws ends the command as an unexpected error.
TEST(EntryPoint, UnexpectedExceptionOfAHandlerEndsLikeCheck) {
  testing::TempHome home;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a handler. The expected text is what what() gives for this exception.
  auto thrower = [](dispatch::CommandContext&, config::ConfigManager&) -> util::Error { throw std::bad_alloc(); };
  Outcome shown = runMain("application-list", thrower, {"application", "list"});
  EXPECT_EQ(shown.status, 255);
  EXPECT_EQ(shown.out, DISPATCHED + "Error processing command :  std::bad_alloc\n");

  Outcome report = runMain("application-list", thrower, {"--non-interactive-mode", "application", "list"});
  EXPECT_EQ(report.status, 255);
  // The failure appears twice in the report: bare in "errors", and with its prefix in
  // "debug_messages". The report writes one blank behind the colon where the console writes two.
  EXPECT_EQ(report.out, "{\n\t\"success\": false,\n\t\"errors\": [\n" + namedError("std::bad_alloc") +
                            "\t],\n\t\"debug_messages\": [\n"
                            "\t\t\"Currently active profile : default\",\n\t\t\"Command Name: application-list\",\n"
                            "\t\t\"Error processing command : std::bad_alloc\"\n\t],\n\t\"warnings\": []\n}\n");
}

// Three ways to return a failure end differently. A plain error gives 1 and the prefix "Error
// occurred", a refusal gives 1 and its own line without a prefix, and an unexpected error gives
// 255 and the same text as a thrown exception.
TEST(EntryPoint, ReturnedStatusesReachTheProcess) {
  testing::TempHome home;
  struct Case {
    const char* name;
    dispatch::Handler handler;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"handler error", [](auto&, auto&) { return util::Error::New("refused"); }, 1, "Error occurred :  refused\n"},
      {"returned refusal",
       [](auto&, auto&) {
         // Printed first to show that a refusal keeps what the handler already wrote and adds its
         // line behind it.
         util::Println("before");
         return logging::Refuse(logging::LineOf("stop", 2));
       },
       1, "before\nstop 2\n"},
      {"returned unexpected error", [](auto&, auto&) { return logging::FailUnexpected(util::Error::New("gone")); }, 255,
       "Error processing command :  gone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runMain("application-list", c.handler, {"application", "list"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, DISPATCHED + c.out);
  }
}

// In non-interactive mode the returned kinds end with the failed report, as the exits did.
TEST(EntryPoint, ReturnedKindsEndWithTheFailedReport) {
  testing::TempHome home;
  struct Case {
    const char* name;
    dispatch::Handler handler;
    int status;
    std::string message;  // the last debug message ("": none beyond the dispatcher's)
    std::string error;    // the text of the report's one error
  };
  // LineOf("stop", 2) reads "stop 2" on the console, but the report joins its parts without a
  // blank to "stop2". A refusal adds no debug message, while the unexpected error adds its
  // prefixed line.
  const std::vector<Case> cases = {
      {"refusal", [](auto&, auto&) { return logging::Refuse(logging::LineOf("stop", 2)); }, 1, "", "stop2"},
      {"unexpected error", [](auto&, auto&) { return logging::FailUnexpected(util::Error::New("gone")); }, 255,
       "Error processing command : gone", "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runMain("application-list", c.handler, {"--non-interactive-mode", "application", "list"});
    EXPECT_EQ(r.status, c.status);
    // The entry before this one ends without a comma, so the comma comes with the addition. With
    // no message, nothing at all may be added.
    const std::string more = c.message.empty() ? "" : ",\n\t\t\"" + c.message + "\"";
    EXPECT_EQ(r.out, "{\n\t\"success\": false,\n\t\"errors\": [\n" + namedError(c.error) +
                         "\t],\n\t\"debug_messages\": [\n"
                         "\t\t\"Currently active profile : default\",\n\t\t\"Command Name: application-list\"" +
                         more + "\n\t],\n\t\"warnings\": []\n}\n");
  }
}

// The keys that commands of the tree form, found by running every dispatching action.
std::set<std::string> treeKeys() {
  // Full paths of the commands whose actions do their work themselves instead of dispatching. The
  // walk must not run them, so a new command of that sort has to be listed here as well.
  const std::set<std::string> direct = {"debug on",        "debug off",         "errorcodes",
                                        "profiles create", "profiles activate", "profiles delete",
                                        "profiles reset",  "profiles show",     "profiles list",
                                        "docker init",     "vundportal init",   "service infrastructure nbi init"};
  std::set<std::string> formed;
  tree::Bindings b;
  // By the time dispatch is called, the action has put its key into ctx.commandName. Noting it is
  // enough: no handler runs, and 0 reports success.
  b.dispatch = [&](Context& ctx) {
    formed.insert(ctx.commandName);
    return 0;
  };
  // A std::function, because the lambda calls itself by name. Paths grow on the way down:
  // "profiles" under "" stays "profiles", and "create" below it becomes "profiles create".
  std::function<void(const std::vector<Command>&, const std::string&)> walk = [&](const std::vector<Command>& cmds,
                                                                                  const std::string& parent) {
    for (const auto& c : cmds) {
      std::string path = parent.empty() ? c.name : parent + " " + c.name;
      if (!c.Subcommands().empty()) {
        walk(c.Subcommands(), path);
      } else if (c.action && !direct.count(path)) {
        // Nothing but the command is filled in, so an action has to form its key without flags or
        // arguments.
        Context ctx;
        ctx.command = &c;
        c.action(ctx);
      }
    }
  };
  walk(tree::TopLevelCommands(b), "");
  return formed;
}

// Ties three lists together: the keys the command tree forms, the declared keys and the rows of
// the handler tables. The formed keys must equal TREE exactly, and a row's key must be formed or
// listed in MAP_ONLY. A key added to one list alone fails here.
TEST(HandlerTables, EveryRowHasItsOwnKeyAndTheKeyIsKnown) {
  const std::set<std::string> formed = treeKeys();
  EXPECT_EQ(formed, std::set<std::string>(dispatch::keys::TREE.begin(), dispatch::keys::TREE.end()));
  const std::set<std::string> unformed(dispatch::keys::MAP_ONLY.begin(), dispatch::keys::MAP_ONLY.end());

  // Counted over all tables together, so a key that stands once in each of two tables gives 2 and
  // fails.
  std::map<std::string, int> rows;
  for (const dispatch::HandlerTable* table : HandlerTables()) {
    for (const auto& row : *table) {
      SCOPED_TRACE(row.key);
      ++rows[row.key];
      EXPECT_TRUE(row.handler);
      EXPECT_TRUE(formed.count(row.key) || unformed.count(row.key)) << "no command forms this key";
    }
  }
  for (const auto& [key, n] : rows) EXPECT_EQ(n, 1) << key << " has " << n << " rows";
  // Gathered first, so that one failure names all the keys that lack a row.
  std::vector<std::string> missing;
  for (const auto& k : formed)
    if (!rows.count(k)) missing.push_back(k);
  for (const auto& k : unformed)
    if (!rows.count(k)) missing.push_back(k);
  EXPECT_EQ(missing, std::vector<std::string>{}) << "keys without a row";
}

// A row can bind a parameter of its own, so that one handler serves several keys without
// parsing the key.
enum class Kind { Application, Service };
// The caller of a row passes only the context and the configuration; kind is supplied by Bind. An
// empty Error means success.
util::Error kindHandler(dispatch::CommandContext& ctx, config::ConfigManager&, const Kind& kind) {
  return kind == Kind::Application ? util::Error() : util::Error::New(ctx.Name() + " is a service key");
}

TEST(HandlerTables, RowsBindTheirKind) {
  dispatch::HandlerTable table = {
      {"application-x", dispatch::Bind(kindHandler, Kind::Application)},
      {"service-x", dispatch::Bind(kindHandler, Kind::Service)},
  };
  config::ConfigManager cfg;
  dispatch::FakeContext ctx;
  ctx.name = "service-x";
  // Both rows get the same context, named "service-x". The first still succeeds, so the result
  // follows the bound kind and not the name.
  EXPECT_FALSE(table[0].handler(ctx, cfg));
  EXPECT_EQ(table[1].handler(ctx, cfg).Text(), "service-x is a service key");
}

// The failures the undeclared-flag hook of the test binaries reports while fn runs.
std::vector<std::string> undeclaredReads(const std::function<void()>& fn) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Failures are caught only while the reporter lives, hence the inner braces. An EXPECT_ that
    // fails inside fn lands in the same array: it does not fail the test directly but raises the
    // number of messages the caller checks.
    fn();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < failures.size(); ++i) messages.push_back(failures.GetTestPartResult(i).message());
  return messages;
}

TEST(UndeclaredFlags, AFakeContextThatDeclaresItsFlagsCatchesTheRead) {
  dispatch::FakeContext ctx;
  ctx.name = "application-list";
  ctx.flags = {{"limit", "5"}};
  // "l" is declared but has no value, so reading it gives 0 without a report. "lmit" is not
  // declared: it gives "" and is reported.
  ctx.declared = std::set<std::string>{"limit", "l"};
  auto reads = undeclaredReads([&] {
    EXPECT_EQ(ctx.Int("limit"), 5);
    EXPECT_EQ(ctx.Int("l"), 0);
    EXPECT_EQ(ctx.String("lmit"), "");
  });
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_THAT(reads[0], HasSubstr("\"application-list\" reads the undeclared flag \"lmit\""));
  // Without a declaration the fake accepts every name, as before.
  ctx.declared.reset();
  EXPECT_TRUE(undeclaredReads([&] { (void)ctx.Bool("anything"); }).empty());
}

TEST(UndeclaredFlags, AHandlerOfARealCommandThatReadsAnUndeclaredFlagFails) {
  testing::TempHome home;
  config::ConfigManager cfg;
  ::testing::internal::CaptureStdout();
  util::Error initFailure = cfg.Init();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(initFailure) << initFailure.Text();
  std::string read;
  tree::Bindings b;
  b.cfg = &cfg;
  // The real command parses the line, but this function takes the place of the dispatcher, so
  // nothing is packaged. It reads two declared names and one that "package" lacks.
  b.dispatch = [&](Context& ctx) {
    ContextAdapter a(ctx);
    read = a.String("name") + "|" + a.String("rsa-key") + "|" + a.String("tag");
    return 0;
  };
  App app = tree::MakeApp(b);
  std::ostringstream out;
  app.writer = &out;
  auto reads = undeclaredReads([&] { app.Run({"zarnctl", "package", "-n", "app", "-k", "key.pem", "proj"}); });
  // The values given as -n and -k are found under the long names, and the undeclared "tag" reads
  // as empty.
  EXPECT_EQ(read, "app|key.pem|");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_THAT(reads[0], HasSubstr("\"package\" reads the undeclared flag \"tag\""));
}

// Outside the tests the read is logged at error level and kept, so that the command ends with 1.
TEST(UndeclaredFlags, WithoutTheTestHookTheReadIsAnErrorLine) {
  // Setting a hook returns the one it replaces. It is put back below, because later tests in the
  // same binary need it to turn such reads into failures.
  auto previous = dispatch::SetUndeclaredFlagHook(nullptr);
  logging::ResetLog();
  dispatch::FakeContext ctx;
  ctx.name = "package";
  ctx.declared = std::set<std::string>{"name"};
  ::testing::internal::CaptureStdout();
  (void)ctx.Bool("nmae");
  std::string out = ::testing::internal::GetCapturedStdout();
  dispatch::SetUndeclaredFlagHook(previous);
  EXPECT_EQ(out, "Internal error: the command package reads the undeclared flag nmae\n");
  // The context keeps the error besides printing it, with the same text less the line end.
  EXPECT_TRUE(ctx.UndeclaredRead().Is<logging::StepRefused>());
  EXPECT_EQ(ctx.UndeclaredRead().Text(), "Internal error: the command package reads the undeclared flag nmae");
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::cli
