#include "cli/startup.hpp"

#include <map>

#include "logging/logger.hpp"

namespace zarn::cli {

namespace {

struct Registry {
  std::map<StartupStep, std::function<void()>> steps;  // ordered by the enum
  bool done = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterStartupStep(StartupStep step, std::function<void()> fn) { registry().steps[step] = std::move(fn); }

void RunStartup() {
  auto& r = registry();
  if (r.done) return;
  r.done = true;
  for (auto& [step, fn] : r.steps)
    if (fn) fn();
}

void RegisterFoundationSteps() {
  // The embedded-file table, the error-code tables and the type sets are built on first use:
  // most runs read none of them.
  RegisterStartupStep(StartupStep::GlobalLogger, [] { logging::ResetLog(); });
}

void ResetStartupForTest() { registry() = Registry(); }

}  // namespace zarn::cli
