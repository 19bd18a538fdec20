#pragma once
// A small, generic command-line framework: nested commands with aliases, flags, argument
// specifications, help layouts, Before hooks and shell completion. It knows nothing of the
// tool that uses it; the command tree is data given to App.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zarn::cli {

enum class FlagType { Bool, String, Int };

// Rows name only the fields they set (designated initialisers); the rest keep these defaults.
struct Flag {
  std::string name{};  // "rsa-key, k": every comma-separated, trimmed name is registered
  FlagType type = FlagType::Bool;
  std::string usage{};
  std::string defaultValue{};  // text form; empty for a text flag, "false" / "0" otherwise
};

class Context;
// An action returns the exit status of the command (0 on success, 1 for a failed command).
using Action = std::function<int(Context&)>;
// A Before hook returns 0 to go on down the tree, or the status the command ends with there.
using BeforeHook = std::function<int(Context&)>;

struct Command {
  std::string name{};
  std::string alias{};
  std::string usage{};
  std::string description{};
  std::string argsUsage{};  // only bracketed tokens count
  std::vector<Flag> flags{};
  bool hidden = false;
  bool hideHelp = false;
  BeforeHook before{};  // groups only
  Action action{};      // commands only
  // A group when either is given. A large tree gives the rows as a builder, so that a run
  // builds only the groups it walks into; Subcommands() builds them on first use.
  mutable std::vector<Command> subcommands{};
  std::function<std::vector<Command>()> lazySubcommands{};

  bool IsGroupOfRows() const { return !subcommands.empty() || static_cast<bool>(lazySubcommands); }
  const std::vector<Command>& Subcommands() const {
    if (subcommands.empty() && lazySubcommands) subcommands = lazySubcommands();
    return subcommands;
  }
};

// What an action and a Before hook see.
class Context {
 public:
  const Command* command = nullptr;
  Context* parent = nullptr;  // the enclosing level; the application's context at the top
  // A command's positional arguments, in the order typed; at a group or the application, the
  // arguments behind its flags (the next command name first).
  std::vector<std::string> args;
  std::string commandName;  // set by a dispatching action to its dispatch key

  // Lookups by any name of a declared flag of this level. Undeclared names give the zero value.
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  double Float(const std::string& name) const;
  bool IsSet(const std::string& name) const;

  // Lookups of the application-level (global) flags.
  std::string GlobalString(const std::string& name) const;
  bool GlobalBool(const std::string& name) const;

  // Framework internals: value texts by every name, and the declared names (the flags they
  // point to live while the action or hook runs).
  std::map<std::string, std::string> values;
  std::map<std::string, const Flag*> declared;
  std::map<std::string, bool> set;

  // What the rest of the command line asks for, worked out before a Before hook runs, so that
  // a hook can skip work for a help or completion request.
  bool HelpRequested() const { return lookahead.help; }               // help flag or `help` below
  bool CompletionRequested() const { return lookahead.completion; }   // shell completion below
  bool ActionPending() const { return lookahead.action; }             // an action will run
  const Command* PendingAction() const { return lookahead.command; }  // the command it belongs to
  struct Lookahead {
    bool help = false;
    bool completion = false;
    bool action = false;
    const Command* command = nullptr;
  } lookahead;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::string author;
  std::string email;
  std::vector<Flag> flags;        // global flags
  std::vector<Command> commands;  // the framework appends "help, h"

  // Help, listings and usage errors (none: standard output); flushed after each print.
  std::ostream* writer = nullptr;
  bool enableBashCompletion = true;  // accept "generate-bash-completion" at every level
  bool hideHelp = false;             // no `help` command and no "help, h" flag
  bool hideVersion = false;          // no "version, v" flag
  // Called before a Before hook runs (but not for completion) and before the action: not for
  // help, listings, completion or the version of a level without hooks. A status other than 0
  // ends the command there with it.
  std::function<int()> beforeWork;

  // Parses argv (program name first), walks the tree and runs at most one action.
  // Returns the exit status: the action's, 0 for help and listings, 2 for usage errors and
  // unknown commands.
  int Run(const std::vector<std::string>& argv) const;
};

}  // namespace zarn::cli
