#include "platform/handlers.hpp"

#include "platform/cmd/tables.hpp"

namespace zarn::platform {

namespace cmd {

std::string Arg(const dispatch::CommandContext& ctx, size_t i) {
  const auto& args = ctx.Args();
  return i < args.size() ? args[i] : std::string();
}

}  // namespace cmd

const dispatch::HandlerTable& Handlers() {
  static const dispatch::HandlerTable table = [] {
    dispatch::HandlerTable all;
    for (auto rows : {cmd::GatewayRows(), cmd::ProvisioningRows(), cmd::TopicRows()})
      all.insert(all.end(), rows.begin(), rows.end());
    return all;
  }();
  return table;
}

}  // namespace zarn::platform
