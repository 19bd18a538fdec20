/*
 * Routes a handler's read of an undeclared flag to the installed hook or, without one, to an error
 * that the context keeps.
 */
#include "dispatch/context.hpp"

#include <mutex>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"

namespace zarn::dispatch {
namespace {

struct HookSlot {
  std::mutex mu;
  UndeclaredFlagHook hook;
};

HookSlot& hookSlot() {
  static HookSlot slot;
  return slot;
}

}  // namespace

UndeclaredFlagHook SetUndeclaredFlagHook(UndeclaredFlagHook hook) {
  std::lock_guard<std::mutex> lock(hookSlot().mu);
  // After the swap the parameter holds the previous hook, which is what goes back.
  std::swap(hookSlot().hook, hook);
  return hook;
}

util::Error ReportUndeclaredFlag(const std::string& key, const std::string& flag) {
  UndeclaredFlagHook hook;
  {
    std::lock_guard<std::mutex> lock(hookSlot().mu);
    hook = hookSlot().hook;
  }
  // The copy runs after the lock is released, so that a hook may itself call
  // SetUndeclaredFlagHook, which takes the same mutex.
  if (hook) {
    hook(key, flag);
    return {};
  }
  const util::Values line = {util::Value("Internal error: the command"), util::Value(key),
                             util::Value("reads the undeclared flag"), util::Value(flag)};
  return logging::Refuse<logging::StepRefused>(line);
}

void CommandContext::reportUndeclared(const std::string& flag) const {
  util::Error err = ReportUndeclaredFlag(Name(), flag);
  if (err && !undeclaredRead_) undeclaredRead_ = std::move(err);
}

}  // namespace zarn::dispatch
