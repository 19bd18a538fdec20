#pragma once
// What a handler sees of the command line: the dispatch key, the positional arguments and the
// flag values. The command-line layer adapts its own context to this; the tests have a fake of
// plain maps. Only the handler rows read it: they read each command's flags into its options.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarn::dispatch {

class CommandContext {
 public:
  virtual ~CommandContext() = default;
  virtual std::string Name() const = 0;  // the dispatch key
  virtual const std::vector<std::string>& Args() const = 0;
  // The i-th positional argument; empty when the command line has fewer.
  std::string Arg(size_t i) const {
    const auto& args = Args();
    return i < args.size() ? args[i] : std::string();
  }
  // The command's own flags by any of their names. An undeclared name gives the zero value and
  // is reported through ReportUndeclaredFlag: the handler reads a flag its command lacks.
  virtual std::string String(const std::string& name) const = 0;
  virtual bool Bool(const std::string& name) const = 0;
  virtual int64_t Int(const std::string& name) const = 0;
  virtual double Float(const std::string& name) const = 0;
  // Whether the flag was given on the command line under any of its names (an empty value
  // included); reported like the readers for an undeclared name.
  virtual bool IsSet(const std::string& name) const = 0;
  // The command's help as its "-h" prints it, for a handler that refuses its flags.
  virtual std::string CommandHelp() const = 0;
  // The global flags "profile" and "non-interactive-mode".
  virtual std::string GlobalString(const std::string& name) const = 0;
  virtual bool GlobalBool(const std::string& name) const = 0;

  // What a run of this command finished, for the dispatcher's rerun after a refreshed token
  // (which sees the same context): a handler that goes on after a refusal names the steps it
  // completed, and its rerun does not send them again; where the device reports a state, that
  // state decides and this memory never overrides it. Empty at the command's first run.
  std::set<std::string>& Completed() { return completed_; }

  // The first read of a flag that the command does not declare, logged without a test hook, as
  // the error that the command ends with: a logging::StepRefused, since the handler went on with the
  // zero value. None otherwise.
  const util::Error& UndeclaredRead() const { return undeclaredRead_; }

 protected:
  // For the readers: reports the read of an undeclared flag (ReportUndeclaredFlag) and keeps it.
  void reportUndeclared(const std::string& flag) const;

 private:
  std::set<std::string> completed_;
  mutable util::Error undeclaredRead_;
};

// A handler that reads a flag its command does not declare is at fault. The hook decides what
// happens: by default an error line, and the command ends with 1 (ReportUndeclaredFlag returns
// the error for it); the test binaries make it fail the running test (none returned). Returns
// the previous hook.
using UndeclaredFlagHook = std::function<void(const std::string& key, const std::string& flag)>;
UndeclaredFlagHook SetUndeclaredFlagHook(UndeclaredFlagHook hook);
[[nodiscard]] util::Error ReportUndeclaredFlag(const std::string& key, const std::string& flag);

// The boolean flag texts the command line accepts as true: 1, t, T, TRUE, true, True.
inline bool IsTrueText(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

}  // namespace zarn::dispatch
