/*
 * Builds an in-memory command-line app whose actions and Before hook write what they were given
 * into a caller-owned Seen, which a test can compare after a run. MakeTestApp puts the tree
 * together from the flag makers, Record and Hook. The closures share one Seen by reference and the
 * app keeps a pointer to the output stream, so both must outlive the App. Nothing here clears
 * Seen: hooks grow from run to run and old flag entries stay, while action, args and profile are
 * overwritten.
 */
#pragma once
// A small command tree that exercises every framework rule, with actions and hooks that
// record what they saw.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/framework/command.hpp"

namespace zarn::cli::testing {

struct Seen {
  std::string action;  // name of the command whose action ran
  std::vector<std::string> args;
  // An entry exists only for a name that Record probes and finds declared, so a missing key means
  // "not declared", not "left unset".
  std::map<std::string, std::string> flags;  // lookups of the command's flags by name
  std::string profile;                       // the global "profile"
  std::vector<std::string> hooks;            // "grp" plus what the lookahead said
  // An input, unlike the fields above: the hook reads it when it is called, so a test may still
  // set it after MakeTestApp.
  int hookStatus = 0;                        // what the Before hook returns
};

// Flag is filled by position, so name, type, usage and default must stay in the member order of
// Flag.
inline Flag Text(std::string name, std::string usage, std::string def = "") {
  return Flag{std::move(name), FlagType::String, std::move(usage), std::move(def)};
}
inline Flag Bool(std::string name, std::string usage) {
  return Flag{std::move(name), FlagType::Bool, std::move(usage), "false"};
}
inline Flag Int(std::string name, std::string usage) {
  return Flag{std::move(name), FlagType::Int, std::move(usage), "0"};
}

// The status becomes the action's return value; distinct ones, such as 3 for "show" and 5 for
// "list", let a test tell whose status came back.
inline Action Record(Seen& seen, std::string name, int status = 0) {
  return [&seen, name, status](Context& ctx) {
    seen.action = name;
    seen.args = ctx.args;
    // The declared check skips names the running command lacks. Values are read as text even for
    // Int and Bool flags.
    for (const char* n : {"rsa-key", "k", "count", "n", "force", "name"}) {
      if (ctx.declared.count(n)) seen.flags[n] = ctx.String(n);
    }
    seen.profile = ctx.GlobalString("profile");
    return status;
  };
}

inline BeforeHook Hook(Seen& seen, std::string name) {
  return [&seen, name](Context& ctx) {
    std::string h = name;
    if (ctx.HelpRequested()) h += " help";
    if (ctx.CompletionRequested()) h += " completion";
    // With "list" pending and neither help nor completion requested, "grp" becomes "grp action
    // list"; "?" stands in when PendingAction gives null.
    if (ctx.ActionPending()) h += " action " + (ctx.PendingAction() ? ctx.PendingAction()->name : "?");
    seen.hooks.push_back(h);
    return seen.hookStatus;
  };
}

inline App MakeTestApp(Seen& seen, std::ostream& out) {
  App app;
  app.name = "tool";
  app.usage = "A test tool";
  app.version = "1.2.3";
  app.author = "Ann";
  app.email = "ann@example.org";
  app.writer = &out;
  app.flags = {Text("profile", "Profile to use"), Bool("quiet, q", "Say less")};
  // Designated initializers must follow the member order of Command, and members left out keep
  // their defaults, as the alias of "three" does.
  app.commands = {
      Command{.name = "run",
              .alias = "r",
              .usage = "Run a thing",
              .description = "Runs it.",
              .argsUsage = "<id> <file>",
              .flags = {Text("rsa-key, k", "Key file"), Int("count, n", "How many"), Bool("force", "Do it anyway"),
                        Text("name", "Package name", "pkg")},
              .action = Record(seen, "run")},
      Command{.name = "show",
              .alias = "s",
              .usage = "Show one",
              .argsUsage = "<id> [part]",
              .action = Record(seen, "show", 3)},
      Command{.name = "grp",
              .alias = "g",
              .usage = "A group",
              .description = "Group things",
              .before = Hook(seen, "grp"),
              .subcommands =
                  {
                      Command{.name = "list", .alias = "ls", .usage = "List them", .action = Record(seen, "list", 5)},
                      Command{.name = "secret",
                              .alias = "sec",
                              .usage = "Hidden one",
                              .hidden = true,
                              .action = Record(seen, "secret")},
                      Command{.name = "deep",
                              .alias = "d",
                              .usage = "Deeper",
                              .subcommands = {Command{
                                  .name = "leaf", .alias = "lf", .usage = "A leaf", .action = Record(seen, "leaf")}}},
                      Command{.name = "reset",
                              .alias = "rs",
                              .usage = "Reset all",
                              .argsUsage = "<target>",
                              .action = Record(seen, "reset")},
                  }},
      Command{.name = "locked-group",
              .alias = "lk",
              .usage = "No help here",
              .hideHelp = true,
              .subcommands = {Command{.name = "get", .alias = "gt", .usage = "Get it", .action = Record(seen, "get")}}},
      Command{.name = "bad", .alias = "b", .usage = "Bad spec", .argsUsage = "[a] <b>", .action = Record(seen, "bad")},
      Command{.name = "ghost", .alias = "gh", .usage = "Hidden top", .hidden = true, .action = Record(seen, "ghost")},
      Command{.name = "three", .usage = "Needs three", .argsUsage = "<a><b><c>", .action = Record(seen, "three")},
  };
  return app;
}

}  // namespace zarn::cli::testing
