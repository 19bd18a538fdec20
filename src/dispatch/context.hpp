#pragma once
// What a handler sees of the command line: the dispatch key, the positional arguments and the
// flag values. The command-line layer adapts its own context to this; tests use FakeContext.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zarn::dispatch {

class CommandContext {
 public:
  virtual ~CommandContext() = default;
  virtual std::string Name() const = 0;  // the dispatch key
  virtual const std::vector<std::string>& Args() const = 0;
  // The command's own flags by any of their names. An undeclared name gives the zero value and
  // is reported through ReportUndeclaredFlag: the handler reads a flag its command lacks.
  virtual std::string String(const std::string& name) const = 0;
  virtual bool Bool(const std::string& name) const = 0;
  virtual int64_t Int(const std::string& name) const = 0;
  virtual double Float(const std::string& name) const = 0;
  // The global flags "profile" and "non-interactive-mode".
  virtual std::string GlobalString(const std::string& name) const = 0;
  virtual bool GlobalBool(const std::string& name) const = 0;
};

// A handler that reads a flag its command does not declare is at fault. The hook decides what
// happens: by default an error line (the report is marked failed); the test binaries make it
// fail the running test. Returns the previous hook.
using UndeclaredFlagHook = std::function<void(const std::string& key, const std::string& flag)>;
UndeclaredFlagHook SetUndeclaredFlagHook(UndeclaredFlagHook hook);
void ReportUndeclaredFlag(const std::string& key, const std::string& flag);

// A context made of plain maps, for tests and for handlers that call other handlers.
class FakeContext : public CommandContext {
 public:
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> flags;  // value texts by every name
  std::map<std::string, std::string> globals;
  // The command's flags by every name, as the tree declares them. When set, reading any other
  // name is reported like an undeclared flag of a real command.
  std::optional<std::set<std::string>> declared;

  std::string Name() const override { return name; }
  const std::vector<std::string>& Args() const override { return args; }
  std::string String(const std::string& n) const override { return get(flags, n); }
  bool Bool(const std::string& n) const override { return isTrue(get(flags, n)); }
  int64_t Int(const std::string& n) const override;
  double Float(const std::string& n) const override;
  std::string GlobalString(const std::string& n) const override { return get(globals, n); }
  bool GlobalBool(const std::string& n) const override { return isTrue(get(globals, n)); }

  static bool isTrue(const std::string& v) {
    return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
  }

 private:
  std::string get(const std::map<std::string, std::string>& m, const std::string& n) const {
    if (&m == &flags && declared && !declared->count(n)) ReportUndeclaredFlag(name, n);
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
