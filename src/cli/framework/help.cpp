/*
 * Builds the help screens for the application, a group and a single command. Each builder joins
 * headed sections into one string, marks columns with tabs and sends the whole text through
 * AlignTabs last, so columns line up only once all lines are known.
 */
#include "cli/framework/help.hpp"

#include "cli/framework/flags.hpp"
#include "cli/framework/tabwriter.hpp"

namespace zarn::cli {
namespace {

// The tab ends the name cell, so usage texts start in one column: "help, h", tab, usage.
std::string commandLine(const Command& c) {
  std::string line = c.name;
  if (!c.alias.empty()) line += ", " + c.alias;
  return line + "\t" + c.usage;
}

// Every listed item is followed by a line end and the next item's indent, so a listing
// ends with a line of three blanks.
std::string listing(const std::vector<std::string>& items) {
  std::string s = "   ";
  for (const auto& item : items) s += item + "\n   ";
  return s;
}

std::vector<std::string> flagLines(const std::vector<Flag>& flags) {
  std::vector<std::string> lines;
  for (const auto& f : flags) lines.push_back(FlagLine(f));
  return lines;
}

}  // namespace

std::string AppHelpText(const HelpLevel& level) {
  const bool hasFlags = !level.flags.empty();
  std::string s = "NAME:\n   " + level.name + " - " + level.usage + "\n\n";
  // With flags this reads "NAME [global options] command [command options] [arguments...]";
  // without them both option parts go.
  s += "USAGE:\n   " + level.name + " " + (hasFlags ? "[global options] " : "") + "command" +
       (hasFlags ? " [command options]" : "") + " [arguments...]\n\n";
  s += "VERSION:\n   " + level.version;
  if (!level.author.empty() || !level.email.empty()) {
    // The indent here is two blanks, against three in the other sections. An e-mail gets its dash
    // and angle brackets only behind an author's name; alone it is printed bare.
    s += "\n\nAUTHOR:\n  ";
    if (!level.author.empty()) {
      s += level.author;
      if (!level.email.empty()) s += " - <" + level.email + ">";
    } else {
      s += level.email;
    }
  }
  std::vector<std::string> commands;
  for (const Command* c : level.commands) {
    if (!c->hidden) commands.push_back(commandLine(*c));
  }
  s += "\n\nCOMMANDS:\n" + listing(commands);
  if (hasFlags) s += "\nGLOBAL OPTIONS:\n" + listing(flagLines(level.flags));
  return AlignTabs(s + "\n");
}

std::string GroupHelpText(const HelpLevel& level) {
  const bool hasFlags = !level.flags.empty();
  std::string s = "NAME:\n   " + level.name + " - " + level.usage + "\n\n";
  s += "USAGE:\n   " + level.name + " command" + (hasFlags ? " [command options]" : "") + " [arguments...]\n\n";
  std::vector<std::string> commands;
  for (const Command* c : level.commands) commands.push_back(commandLine(*c));
  s += "COMMANDS:\n" + listing(commands);
  if (hasFlags) s += "\nOPTIONS:\n" + listing(flagLines(level.flags));
  return AlignTabs(s + "\n");
}

std::string CommandHelpText(const Command& c) {
  // Only flags the command declares count: the help flag that Runner::command adds goes into a
  // copy and is not shown here.
  const bool hasFlags = !c.flags.empty();
  std::string s = "NAME:\n   " + c.name + " - " + c.usage + "\n\n";
  s += "USAGE:\n   command " + c.name + (hasFlags ? " [command options]" : "") + " " + c.argsUsage;
  if (!c.description.empty()) s += "\n\nDESCRIPTION:\n   " + c.description;
  if (hasFlags) s += "\n\nOPTIONS:\n" + listing(flagLines(c.flags));
  return AlignTabs(s + "\n");
}

}  // namespace zarn::cli
