/*
 * Turns argument lists into flag values and checks argument specifications. ParseFlags registers
 * the declared names with normalised defaults, consumes flags from the front, then copies a typed
 * value to the flag's other names. Values stay text, but booleans and integers are rewritten to
 * one plain form that the context lookups can read back. parseSigned handles sign and range around
 * parseUnsigned, which finds the base and the digits.
 */
#include "cli/framework/flags.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace zarn::cli {
namespace {

// Setting bit 0x20 folds ASCII capitals to small letters; no other character becomes a letter by
// it, so the range checks on the result hold.
char lower(char c) { return static_cast<char>(c | 0x20); }

std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Underscores are digit separators only between digits or behind a base prefix.
bool underscoreOK(std::string s) {
  // The kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an underscore,
  // '!' anything else. "0x_1f" passes; "_1", "1__2" and "1_" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<uint64_t> parseUnsigned(std::string s, int base, bool allowUnderscores) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s = s.substr(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s = s.substr(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s = s.substr(2);
      } else {
        base = 8;
        // A lone "0" leaves no digits here and gives 0, while "08" fails because 8 is no octal
        // digit.
        s = s.substr(1);
      }
    }
  }
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && allowUnderscores) continue;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    const uint64_t b = static_cast<uint64_t>(base);
    // Tested before multiplying, as unsigned overflow would wrap silently. In base 10 with n at
    // 1844674407370955161, a next digit of 5 still fits and 6 is refused.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / b) return std::nullopt;
    n = n * b + static_cast<uint64_t>(d);
  }
  return n;
}

std::optional<int64_t> parseSigned(const std::string& s0, int base) {
  if (s0.empty()) return std::nullopt;
  std::string s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  const bool base0 = base == 0;
  auto un = parseUnsigned(s, base, base0);
  if (!un) return std::nullopt;
  // parseUnsigned skips underscores wherever they stand, so their placement is checked here on the
  // full text. In base 10 it has already refused them.
  if (base0 && s0.find('_') != std::string::npos && !underscoreOK(s0)) return std::nullopt;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return std::nullopt;
  if (neg && *un > cutoff) return std::nullopt;
  // The magnitude 2^63 is valid only with a minus sign and has no positive int64_t to negate, so
  // INT64_MIN is returned directly.
  if (neg) return *un == cutoff ? INT64_MIN : -static_cast<int64_t>(*un);
  return static_cast<int64_t>(*un);
}

// Brings a default into the form ParseFlags gives typed values: an integer "0x10" becomes "16",
// and an empty or malformed one "0".
std::string normalizedDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::Bool:
      return ParseBool(f.defaultValue).value_or(false) ? "true" : "false";
    case FlagType::Int:
      return std::to_string(ParseIntAnyBase(f.defaultValue).value_or(0));
    case FlagType::String:
      break;
  }
  return f.defaultValue;
}

}  // namespace

// The result has at least one entry: an empty text gives one empty name, and "a,,b" gives an empty
// name in the middle.
std::vector<std::string> FlagNames(const std::string& name) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t comma = name.find(',', start);
    names.push_back(trimBlanks(name.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

std::string FlagLine(const Flag& flag) {
  std::string line;
  const auto names = FlagNames(flag.name);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    line += (names[i].size() == 1 ? "-" : "--") + names[i];
  }
  const std::string def = normalizedDefault(flag);
  switch (flag.type) {
    case FlagType::Bool:
      break;
    case FlagType::String:
      line += def.empty() ? " " : " '" + def + "'";
      break;
    case FlagType::Int:
      line += " '" + def + "'";
      break;
  }
  return line + "\t" + flag.usage;
}

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseIntAnyBase(const std::string& s) { return parseSigned(s, 0); }

std::optional<int64_t> ParseDecimal(const std::string& s) { return parseSigned(s, 10); }

std::optional<double> ParseReal(const std::string& s) {
  // strtod would skip leading white space, so it is refused beforehand.
  if (s.empty() || s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f') {
    return std::nullopt;
  }
  // A hexadecimal mantissa needs its binary exponent.
  const size_t digits = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() > digits + 1 && s[digits] == '0' && lower(s[digits + 1]) == 'x' &&
      s.find_first_of("pP") == std::string::npos) {
    return std::nullopt;
  }
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Overflow to infinity is refused; a result too small to represent is kept as strtod returns it.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// The declared map points into flags, so that vector must outlive the result. When one name is
// given repeatedly, its last value wins.
FlagParse ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  FlagParse r;
  for (const auto& f : flags) {
    const std::string def = normalizedDefault(f);
    for (const auto& n : FlagNames(f.name)) {
      if (r.declared.count(n)) continue;  // the first declaration of a name wins
      r.declared[n] = &f;
      r.values[n] = def;
    }
  }
  // Returns a copy of the result so far: flags parsed before the failure keep their values, and
  // rest is still empty.
  auto fail = [&](std::string why) {
    r.ok = false;
    r.error = std::move(why);
    return r;
  };

  std::map<std::string, bool> given;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An argument such as "-5" counts as a flag and fails as undefined unless a 5 is declared or
    // "--" stands before it.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "--env=A=B" gives the value "A=B". "--env=" gives an empty value
    // and does not take the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = r.declared.find(name);
    if (it == r.declared.end()) return fail("flag provided but not defined: -" + name);
    const Flag& f = *it->second;
    if (f.type == FlagType::Bool) {
      // A boolean does not look at the next argument: in "--debug false", "false" ends the flags
      // and stays in rest.
      auto b = hasValue ? ParseBool(value) : std::optional<bool>(true);
      if (!b) return fail("invalid boolean value \"" + value + "\" for -" + name);
      value = *b ? "true" : "false";
    } else {
      // The next argument is taken even when it starts with a dash, so "--name --debug" sets name
      // to "--debug".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      if (f.type == FlagType::Int) {
        auto n = ParseIntAnyBase(value);
        if (!n) return fail("invalid value \"" + value + "\" for flag -" + name);
        value = std::to_string(*n);
      }
    }
    r.values[name] = value;
    r.set[name] = true;
    given[name] = true;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  for (const auto& f : flags) {
    const auto names = FlagNames(f.name);
    if (names.size() < 2) continue;
    const std::string* first = nullptr;
    for (const auto& n : names) {
      if (!given.count(n)) continue;
      if (first != nullptr) {
        // ok stays true here, so a caller must look at twoForms as well. Flags behind this one
        // have not had their values copied to their other names.
        r.twoForms = "Cannot use two forms of the same flag: " + n + " " + *first;
        return r;
      }
      first = &n;
    }
    if (first == nullptr) continue;
    const std::string value = r.values[*first];
    for (const auto& n : names) {
      // A name that an earlier flag claimed stays with it: with "verbose, v" before "version, v",
      // giving --version leaves v alone.
      if (r.declared[n] != &f) continue;
      r.values[n] = value;
      r.set[n] = true;
    }
  }
  return r;
}

ArgSpec ParseArgSpec(const std::string& spec) {
  ArgSpec out;
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  std::set<std::string> seen;
  size_t tokens = 0;
  for (size_t i = 0; i < spec.size(); ++i) {
    const char open = spec[i];
    if (open != '<' && open != '[') continue;
    const char close = open == '<' ? '>' : ']';
    size_t j = i + 1;
    while (j < spec.size() && isNameChar(spec[j])) ++j;
    // Anything but name characters up to the matching bracket is free text, so "[file...]" is not
    // counted. The scan resumes just behind the opening bracket.
    if (j == i + 1 || j >= spec.size() || spec[j] != close) continue;
    const std::string name = spec.substr(i + 1, j - i - 1);
    ++tokens;
    // The first error is kept, while the counts go on to the end of the text.
    if (out.error.empty()) {
      if (!seen.insert(name).second) {
        out.error = "argument name " + name + " is used twice";
      } else if (open == '<' && out.optional > 0) {
        out.error = "required argument <" + name + "> follows an optional argument";
      }
    }
    if (open == '<') {
      ++out.required;
    } else {
      ++out.optional;
    }
    i = j;
  }
  // A blank specification is valid and means no arguments.
  if (tokens == 0 && spec.find_first_not_of(" \t\n") != std::string::npos) {
    out.error = "no argument names in <> or []";
  }
  return out;
}

}  // namespace zarn::cli
