#pragma once
// A command context made of plain maps, for tests that run a handler row or its flag reading.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/context.hpp"

namespace zarn::dispatch {

// A context made of plain maps, for the tests of handler rows.
class FakeContext : public CommandContext {
 public:
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;  // value texts by every name
  std::map<std::string, std::string> globals;
  std::string help;  // what CommandHelp gives
  // The command's flags by every name, as the tree declares them. When set, reading any other
  // name is reported like an undeclared flag of a real command.
  std::optional<std::set<std::string>> declared;

  std::string Name() const override { return name; }
  const std::vector<std::string>& Args() const override { return args; }
  std::string String(const std::string& n) const override { return get(flags, n); }
  bool Bool(const std::string& n) const override { return IsTrueText(get(flags, n)); }
  int64_t Int(const std::string& n) const override;
  double Float(const std::string& n) const override;
  bool IsSet(const std::string& n) const override {
    (void)get(flags, n);
    return flags.count(n) != 0;
  }
  std::string CommandHelp() const override { return help; }
  std::string GlobalString(const std::string& n) const override { return get(globals, n); }
  bool GlobalBool(const std::string& n) const override { return IsTrueText(get(globals, n)); }

 private:
  std::string get(const std::map<std::string, std::string>& m, const std::string& n) const {
    if (&m == &flags && declared && !declared->count(n)) reportUndeclared(n);
    auto it = m.find(n);
    return it == m.end() ? std::string() : it->second;
  }
};

inline int64_t FakeContext::Int(const std::string& n) const {
  try {
    size_t pos = 0;
    auto s = get(flags, n);
    int64_t v = std::stoll(s, &pos, 10);
    return pos == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}
inline double FakeContext::Float(const std::string& n) const {
  try {
    size_t pos = 0;
    auto s = get(flags, n);
    double v = std::stod(s, &pos);
    return pos == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace zarn::dispatch
