/*
 * Gives the dispatcher its view of a parsed command line. A typed flag read first passes through
 * requireDeclared, which reports an undeclared name, and then reads the text stored in the wrapped
 * context. DispatchCommand puts the adapter around the context for the length of one dispatcher
 * call and turns the returned error into an exit status.
 */
#include "cli/context_adapter.hpp"

#include "cli/framework/help.hpp"
#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "logging/outcome.hpp"

namespace zarn::cli {

void ContextAdapter::requireDeclared(const std::string& name) const {
  if (!ctx_.declared.count(name)) reportUndeclared(name);
}

std::string ContextAdapter::String(const std::string& name) const {
  requireDeclared(name);
  return ctx_.String(name);
}

int64_t ContextAdapter::Int(const std::string& name) const {
  requireDeclared(name);
  return ctx_.Int(name);
}

double ContextAdapter::Float(const std::string& name) const {
  requireDeclared(name);
  return ctx_.Float(name);
}

bool ContextAdapter::IsSet(const std::string& name) const {
  requireDeclared(name);
  return ctx_.IsSet(name);
}

std::string ContextAdapter::CommandHelp() const {
  return ctx_.command == nullptr ? std::string() : CommandHelpText(*ctx_.command);
}

bool ContextAdapter::Bool(const std::string& name) const {
  requireDeclared(name);
  auto it = ctx_.declared.find(name);
  // ParseBool knows neither "on" nor "off", so without this branch a text flag set to "on" would
  // read as false through ctx_.Bool.
  if (it != ctx_.declared.end() && it->second != nullptr && it->second->type == FlagType::String) {
    const std::string value = ctx_.String(name);
    if (value == "on") return true;
    if (value == "off") return false;
    return dispatch::IsTrueText(value);
  }
  return ctx_.Bool(name);
}

int DispatchCommand(Context& ctx, config::ConfigManager& cfg) {
  ContextAdapter adapter(ctx);
  return logging::ExitStatusOf(dispatch::Dispatcher(adapter, cfg));
}

}  // namespace zarn::cli
