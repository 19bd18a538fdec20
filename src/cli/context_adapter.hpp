#pragma once
// The command line's context as the dispatcher and its handlers see it.
#include "cli/framework/command.hpp"
#include "dispatch/context.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli {

// Forwards to a cli::Context, which must outlive it. The dispatch key is ctx.commandName. A read
// of a flag that the command does not declare is reported (dispatch::ReportUndeclaredFlag).
class ContextAdapter : public dispatch::CommandContext {
 public:
  explicit ContextAdapter(const Context& ctx) : ctx_(ctx) {}

  std::string Name() const override { return ctx_.commandName; }
  const std::vector<std::string>& Args() const override { return ctx_.args; }
  std::string String(const std::string& name) const override;
  // A text flag read as a switch also takes "on" and "off", the values its usage offers.
  bool Bool(const std::string& name) const override;
  int64_t Int(const std::string& name) const override;
  double Float(const std::string& name) const override;
  bool IsSet(const std::string& name) const override;
  std::string CommandHelp() const override;
  std::string GlobalString(const std::string& name) const override { return ctx_.GlobalString(name); }
  bool GlobalBool(const std::string& name) const override { return ctx_.GlobalBool(name); }

 private:
  void requireDeclared(const std::string& name) const;

  const Context& ctx_;
};

// Runs the dispatcher for a command whose ctx.commandName holds its key. The exit status of the
// error it returned: 255 for an Unexpected error, 1 for any other error, else 0.
int DispatchCommand(Context& ctx, config::ConfigManager& cfg);

}  // namespace zarn::cli
