/*
 * Turns an argument vector into an action, a help text, a list of names or an error, and an exit
 * status. Runner::top parses the application's flags and Runner::group those of one level further
 * down; both go on to afterHook, which looks up the next word and passes through enter to group or
 * command. Each level hands down only the arguments its own parse left over and links the new
 * Context to its parent's. Before a group's hook runs, a second, dry Runner walks the rest of the
 * line, and the outcome it records tells the hook where the line leads.
 */
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/framework/command.hpp"
#include "cli/framework/flags.hpp"
#include "cli/framework/help.hpp"

namespace zarn::cli {
namespace {

constexpr int EXIT_OK = 0;
// Also the status for an unknown command or help topic, see noTopic.
constexpr int EXIT_USAGE = 2;

constexpr const char* COMPLETION = "generate-bash-completion";

const Flag& helpFlag() {
  static const Flag f{"help, h", FlagType::Bool, "show help", "false"};
  return f;
}
const Flag& versionFlag() {
  static const Flag f{"version, v", FlagType::Bool, "print the version", "false"};
  return f;
}
const Flag& completionFlag() {
  static const Flag f{COMPLETION, FlagType::Bool, "", "false"};
  return f;
}
// One shared object, because command() recognises the built-in help by its address. An
// application's own command called "help" is another object and runs like any other command.
const Command& helpCommand() {
  static const Command c = [] {
    Command h;
    h.name = "help";
    h.alias = "h";
    h.usage = "Shows a list of commands or help for one command";
    h.argsUsage = "[command]";
    return h;
  }();
  return c;
}

// Without the check for an empty alias, an empty argument would match the first command that has
// no alias.
bool hasName(const Command& c, const std::string& name) {
  return c.name == name || (!c.alias.empty() && c.alias == name);
}
// A command with a hook takes the group path even without subcommands, since only group() runs
// hooks.
bool isGroup(const Command& c) { return c.IsGroupOfRows() || static_cast<bool>(c.before); }

// Help means that help was asked for; Listing is the same kind of text shown because no command
// was named. Only the former sets lookahead.help.
enum class Outcome { None, Action, Help, Listing, Completion, Version, UsageError, NotFound };

struct Level {
  HelpLevel help;
  const Command* group = nullptr;  // null at the application level
  bool helpFlag = false;
};

// The first match in list order wins, by name or alias. The built-in help is appended last, so a
// declared command with the alias "h" takes "h" from it.
const Command* findCommand(const Level& level, const std::string& name) {
  for (const Command* c : level.help.commands) {
    if (hasName(*c, name)) return c;
  }
  return nullptr;
}

// Leaves ctx.args to the caller: command() has to put the positionals found before the first flag
// in front of p.rest.
void fill(Context& ctx, const FlagParse& p) {
  ctx.values = p.values;
  ctx.declared = p.declared;
  ctx.set = p.set;
}

// Walks the tree for one command line. A dry runner prints nothing and runs no hook and no
// action; it only finds out where the command line leads, for the hooks' lookahead.
class Runner {
 public:
  Runner(const App& app, std::ostream& out, bool dry) : app_(app), out_(out), dry_(dry) {}

  Outcome outcome() const { return outcome_; }
  const Command* actionCommand() const { return actionCommand_; }

  int top(const std::vector<std::string>& args) {
    Level lv;
    lv.help.name = app_.name;
    lv.help.usage = app_.usage;
    lv.help.version = app_.version.empty() ? "0.0.0" : app_.version;
    lv.help.author = app_.author;
    lv.help.email = app_.email;
    lv.help.flags = app_.flags;
    // Only addresses are kept, so the application's command list must not change while the runner
    // works.
    for (const auto& c : app_.commands) lv.help.commands.push_back(&c);
    // Help command and help flag come as a pair: an application that declares its own "help"
    // command gets neither from here, and lv.helpFlag stays false.
    if (!app_.hideHelp && findCommand(lv, helpCommand().name) == nullptr) {
      lv.help.commands.push_back(&helpCommand());
      lv.help.flags.push_back(helpFlag());
      lv.helpFlag = true;
    }
    if (app_.enableBashCompletion) lv.help.flags.push_back(completionFlag());
    if (!app_.hideVersion) lv.help.flags.push_back(versionFlag());

    const FlagParse p = ParseFlags(lv.help.flags, args);
    Context ctx;
    fill(ctx, p);
    ctx.args = p.rest;
    // Parse errors come before every request. After them completion wins over help, and help over
    // version, so a line with both of the last two prints help.
    if (!p.ok) return usageError("Incorrect Usage.\n\n" + AppHelpText(lv.help) + "\n");
    if (!p.twoForms.empty()) return usageError(p.twoForms + "\n\n" + AppHelpText(lv.help) + "\n");
    if (app_.enableBashCompletion && ctx.Bool(COMPLETION)) return completions(lv);
    if (lv.helpFlag && ctx.Bool("help")) return help(AppHelpText(lv.help));
    if (!app_.hideVersion && ctx.Bool("version")) {
      print(lv.help.name + " version " + lv.help.version + "\n");
      return finish(Outcome::Version, EXIT_OK);
    }
    return afterHook(lv, ctx);
  }

  // What a level does once its flags are parsed and its hook has run.
  int afterHook(const Level& level, Context& ctx) {
    const auto& rest = ctx.args;
    // A help flag on a group asks for help on what follows it; it never runs the command.
    if (level.group != nullptr && level.helpFlag && ctx.Bool("help")) {
      if (rest.empty()) return help(GroupHelpText(level.help));
      return commandHelp(level, rest[0]);
    }
    if (rest.empty()) {
      if (level.group == nullptr) {
        print(AppHelpText(level.help));
        return finish(Outcome::Listing, EXIT_OK);
      }
      if (level.group->action) return runAction(*level.group, ctx);
      print(GroupHelpText(level.help));
      return finish(Outcome::Listing, EXIT_OK);
    }
    const Command* c = findCommand(level, rest[0]);
    if (c == nullptr) {
      // A group with its own action takes an unknown word as an argument: the word is still in
      // ctx.args when the action runs.
      if (level.group != nullptr && level.group->action) return runAction(*level.group, ctx);
      return noTopic(rest[0]);
    }
    return enter(level, ctx, *c, rest);
  }

 private:
  // The first argument check counts the command's own name and every argument behind it.
  int enter(const Level& level, Context& ctx, const Command& c, const std::vector<std::string>& rest) {
    const ArgSpec spec = ParseArgSpec(c.argsUsage);
    if (!spec.error.empty()) {
      return usageError("Illegal Args. " + spec.error + " (Args: " + c.argsUsage + ")\n");
    }
    // As rest includes the command's name, this stops only lines that are short by more than one.
    // With two required, "cmd" alone (1 < 2) ends here, while "cmd a" (2) passes and is caught by
    // the second check in command(). A completion request is let through, since its line is
    // naturally unfinished.
    if (rest.size() < spec.required && !flagAhead(rest, COMPLETION)) {
      const std::string text = "Insufficient Args.\n\n" + CommandHelpText(c) + "\n";
      // Asked for help, the user gets it, even in this form.
      return !c.hideHelp && (flagAhead(rest, "help") || flagAhead(rest, "h")) ? help(text) : usageError(text);
    }
    const std::vector<std::string> args(rest.begin() + 1, rest.end());
    return isGroup(c) ? group(level, ctx, c, args) : command(level, ctx, c, args);
  }

  int group(const Level& parent, Context& parentCtx, const Command& g, const std::vector<std::string>& args) {
    Level lv;
    lv.group = &g;
    lv.help.name = parent.help.name + " " + g.name;
    lv.help.usage = g.description.empty() ? g.usage : g.description;
    // Needed although GroupHelpText prints no version: `help` without a topic uses AppHelpText
    // inside a group too, and that layout has a VERSION section.
    lv.help.version = "0.0.0";
    lv.help.flags = g.flags;
    for (const auto& c : g.Subcommands()) lv.help.commands.push_back(&c);
    // A command that is a group only because of its hook has no subcommands and gets no built-in
    // help, so afterHook skips its help branch.
    if (!g.Subcommands().empty() && !g.hideHelp && findCommand(lv, helpCommand().name) == nullptr) {
      lv.help.commands.push_back(&helpCommand());
      lv.help.flags.push_back(helpFlag());
      lv.helpFlag = true;
    }
    if (app_.enableBashCompletion) lv.help.flags.push_back(completionFlag());

    const FlagParse p = ParseFlags(lv.help.flags, args);
    Context ctx;
    ctx.command = &g;
    ctx.parent = &parentCtx;
    fill(ctx, p);
    ctx.args = p.rest;
    if (!p.ok) return usageError("Incorrect Usage.\n\n" + GroupHelpText(lv.help));
    if (!p.twoForms.empty()) return usageError(p.twoForms + "\n\n" + GroupHelpText(lv.help));
    if (app_.enableBashCompletion && ctx.Bool(COMPLETION)) return completions(lv);
    // The hook runs only after the flags were accepted and completion was answered. A status other
    // than EXIT_OK ends the run with that status, and nothing below the group is started.
    if (g.before) {
      if (int status = runHook(g.before, lv, ctx); status != EXIT_OK) return finish(Outcome::Action, status);
    }
    return afterHook(lv, ctx);
  }

  int command(const Level& level, Context& parentCtx, const Command& c, const std::vector<std::string>& args) {
    std::vector<Flag> flags = c.flags;
    if (!c.hideHelp) flags.push_back(helpFlag());
    if (app_.enableBashCompletion) flags.push_back(completionFlag());

    // Arguments before the first flag are positional and stay in front; the flags are
    // parsed from the first one on. A "--" ends the search for that first flag.
    size_t firstFlag = args.size();
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") break;
      if (!args[i].empty() && args[i][0] == '-') {
        firstFlag = i;
        break;
      }
    }
    std::vector<std::string> positional;
    FlagParse p;
    // For "a --x b" firstFlag is 1: "a" is set aside and "--x b" is parsed. If the parse leaves
    // "b", the arguments become "a b". Without a flag before "--", the parser gets the whole list
    // and nothing is set aside.
    if (firstFlag < args.size()) {
      positional.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(firstFlag));
      p = ParseFlags(flags,
                     std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(firstFlag), args.end()));
    } else {
      p = ParseFlags(flags, args);
    }
    positional.insert(positional.end(), p.rest.begin(), p.rest.end());

    Context ctx;
    ctx.command = &c;
    ctx.parent = &parentCtx;
    fill(ctx, p);
    ctx.args = std::move(positional);
    if (!p.ok) return usageError("Incorrect Usage.\n\n" + CommandHelpText(c) + "\n");
    if (!p.twoForms.empty()) return usageError(p.twoForms + "\n\n" + CommandHelpText(c) + "\n");
    if (app_.enableBashCompletion && ctx.Bool(COMPLETION)) return finish(Outcome::Completion, EXIT_OK);
    const bool helpFlagGiven = !c.hideHelp && ctx.Bool("help");
    // The second check counts positionals only, so flags cannot stand in for missing arguments.
    // With none given, the help appears without the "Insufficient Args." heading, but the status
    // is still EXIT_USAGE unless help was asked for.
    if (ctx.args.size() < ParseArgSpec(c.argsUsage).required) {
      const std::string text =
          std::string(ctx.args.empty() ? "" : "Insufficient Args.\n\n") + CommandHelpText(c) + "\n";
      return helpFlagGiven ? help(text) : usageError(text);
    }
    if (helpFlagGiven) return help(CommandHelpText(c));
    if (&c == &helpCommand()) {
      if (ctx.args.empty()) return help(AppHelpText(level.help));
      return commandHelp(level, ctx.args[0]);
    }
    return runAction(c, ctx);
  }

  // Whether a framework flag stands among the arguments, before any "--".
  bool flagAhead(const std::vector<std::string>& rest, const std::string& name) const {
    // Compares raw words before any parsing, so only the exact forms "-name" and "--name" count,
    // not one with "=value".
    if (name == COMPLETION && !app_.enableBashCompletion) return false;
    for (const auto& a : rest) {
      if (a == "--") return false;
      if (a == "--" + name || a == "-" + name) return true;
    }
    return false;
  }

  int runHook(const BeforeHook& hook, const Level& level, Context& ctx) {
    // Lets a probe pass nested hooks without running them or starting probes of its own.
    if (dry_) return EXIT_OK;
    std::ostream sink(nullptr);
    Runner probe(app_, sink, true);
    // The probe starts behind the flag parsing, which is already done for this level, and works on
    // the same ctx. It has to finish before the hook is called, as the hook reads ctx.lookahead.
    probe.afterHook(level, ctx);
    ctx.lookahead.help = probe.outcome() == Outcome::Help;
    ctx.lookahead.completion = probe.outcome() == Outcome::Completion;
    ctx.lookahead.action = probe.outcome() == Outcome::Action;
    ctx.lookahead.command = ctx.lookahead.action ? probe.actionCommand() : nullptr;
    // A hook may ask something even for help; completion must stay quick and quiet.
    if (!ctx.lookahead.completion && app_.beforeWork) {
      // runAction calls beforeWork as well, so it can run more than once for one command line and
      // must tolerate that.
      if (int status = app_.beforeWork(); status != EXIT_OK) return status;
    }
    return hook(ctx);
  }

  int runAction(const Command& c, Context& ctx) {
    // Recorded before the dry check, because this is how a probe reports which command would run.
    // A command without an action still counts as Action and succeeds.
    outcome_ = Outcome::Action;
    actionCommand_ = &c;
    if (dry_ || !c.action) return EXIT_OK;
    if (app_.beforeWork) {
      if (int status = app_.beforeWork(); status != EXIT_OK) return status;
    }
    return c.action(ctx);
  }

  int commandHelp(const Level& level, const std::string& name) {
    const Command* c = findCommand(level, name);
    if (c == nullptr) return noTopic(name);
    return help(CommandHelpText(*c));
  }

  int noTopic(const std::string& name) {
    print("No help topic for '" + name + "'\n");
    return finish(Outcome::NotFound, EXIT_USAGE);
  }

  // Writes names and aliases one per line. Hidden commands are included, unlike in the
  // application's help.
  int completions(const Level& level) {
    std::string s;
    for (const Command* c : level.help.commands) {
      s += c->name + "\n";
      if (!c->alias.empty()) s += c->alias + "\n";
    }
    print(s);
    return finish(Outcome::Completion, EXIT_OK);
  }

  int help(const std::string& text) {
    print(text);
    return finish(Outcome::Help, EXIT_OK);
  }

  int usageError(const std::string& text) {
    print(text);
    return finish(Outcome::UsageError, EXIT_USAGE);
  }

  int finish(Outcome o, int status) {
    outcome_ = o;
    return status;
  }

  // The only place that writes to out_, so this one check keeps a dry runner silent.
  void print(const std::string& s) {
    if (dry_) return;
    out_ << s;
    out_.flush();
  }

  const App& app_;
  std::ostream& out_;
  bool dry_;
  Outcome outcome_ = Outcome::None;
  const Command* actionCommand_ = nullptr;
};

}  // namespace

int App::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> args;
  // Drops the program name. An empty argv is treated like a call without arguments; begin() + 1
  // would be invalid for it.
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  Runner runner(*this, writer != nullptr ? *writer : std::cout, false);
  return runner.top(args);
}

}  // namespace zarn::cli
