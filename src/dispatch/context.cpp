#include "dispatch/context.hpp"

#include <mutex>

#include "logging/logger.hpp"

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
  std::swap(hookSlot().hook, hook);
  return hook;
}

void ReportUndeclaredFlag(const std::string& key, const std::string& flag) {
  UndeclaredFlagHook hook;
  {
    std::lock_guard<std::mutex> lock(hookSlot().mu);
    hook = hookSlot().hook;
  }
  if (hook) {
    hook(key, flag);
    return;
  }
  logging::Log().Errorln("Internal error: the command", key, "reads the undeclared flag", flag);
}

}  // namespace zarn::dispatch
