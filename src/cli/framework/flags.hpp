#pragma once
// Flag sets and argument specifications: the parsing rules behind App::Run, kept apart so
// they can be tested without a command tree.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/framework/command.hpp"

namespace zarn::cli {

// The names of a flag: "rsa-key, k" gives {"rsa-key", "k"}, split at commas and trimmed.
std::vector<std::string> FlagNames(const std::string& name);

// One line of a help listing: "--rsa-key, -k \tusage", "--count, -n '0'\tusage".
std::string FlagLine(const Flag& flag);

// Text conversions with the rules of the flag parser and of the context lookups.
std::optional<bool> ParseBool(const std::string& s);           // 1 t T TRUE true True / 0 f F ...
std::optional<int64_t> ParseIntAnyBase(const std::string& s);  // 0x, 0o, 0b, leading 0: octal
std::optional<int64_t> ParseDecimal(const std::string& s);
std::optional<double> ParseReal(const std::string& s);

struct FlagParse {
  bool ok = true;
  std::string error;                          // why parsing failed (not shown to the user)
  std::string twoForms;                       // "Cannot use two forms of the same flag: k rsa-key", when given
  std::map<std::string, std::string> values;  // every name of every flag, defaults included
  std::map<std::string, const Flag*> declared;
  std::map<std::string, bool> set;  // names given, under any name of their flag
  std::vector<std::string> rest;    // from the first argument that is no flag
};

// Parses flags from the front of args: "-x" or "--x", "name=value", a text or integer flag
// takes the next argument otherwise, a boolean takes none. Stops at the first argument that
// is no flag ("-" counts as none) and consumes a "--" standing in a flag's place. A value
// given under one name of a flag is copied to its other names.
FlagParse ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args);

struct ArgSpec {
  std::string error;  // empty when the argument list is valid
  size_t required = 0;
  size_t optional = 0;
};

// Counts "<name>" (required) and "[name]" (optional) tokens of letters, digits, "-" and "_";
// anything else is free text. A required token behind an optional one, a repeated name, or
// a specification with text but no token is invalid.
ArgSpec ParseArgSpec(const std::string& spec);

}  // namespace zarn::cli
