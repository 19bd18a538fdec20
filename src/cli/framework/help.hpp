#pragma once
// The three help layouts. Each returns finished text, already passed through AlignTabs.
#include <string>
#include <vector>

#include "cli/framework/command.hpp"

namespace zarn::cli {

// One level of the tree as the help layouts describe it: the application, or a group with
// the name "<parent name> <group name>".
struct HelpLevel {
  std::string name;
  std::string usage;
  std::string version;
  std::string author;
  std::string email;
  std::vector<Flag> flags;               // as accepted at the level, framework flags included
  std::vector<const Command*> commands;  // as accepted at the level, `help` included
};

// NAME, USAGE, VERSION, AUTHOR, COMMANDS (hidden ones left out), GLOBAL OPTIONS.
std::string AppHelpText(const HelpLevel& level);
// NAME, USAGE, COMMANDS (hidden ones included), OPTIONS.
std::string GroupHelpText(const HelpLevel& level);
// NAME, USAGE with the argument specification, DESCRIPTION, OPTIONS (declared flags only).
std::string CommandHelpText(const Command& command);

}  // namespace zarn::cli
