#include "cli/app.hpp"

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "cli/context_adapter.hpp"
#include "cli/guide/guide_server.hpp"
#include "cli/startup.hpp"
#include "cli/tree/tree.hpp"
#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "packaging/package_command.hpp"
#include "net/http_client.hpp"
#include "packaging/vm_package.hpp"
#include "util/format.hpp"

namespace zarn::cli {

namespace {

// Every subsystem's handlers, listed by hand: a static-library link drops self-registration.
void fillCommandMap() {
  RegisterGuideHandler();
  packaging::RegisterHandlers();
  packaging::RegisterVmHandlers();
}

void registerStartupSteps() {
  RegisterFoundationSteps();
  // The long help texts are constant-initialised, so their step needs no routine.
  RegisterStartupStep(StartupStep::CommandMapFill, fillCommandMap);
}

}  // namespace

App MakeCliApp(config::ConfigManager& cfg) {
  tree::Bindings bindings;
  bindings.cfg = &cfg;
  bindings.dispatch = [&cfg](Context& ctx) { return DispatchCommand(ctx, cfg); };
  return tree::MakeApp(bindings);
}

int Main(int argc, char** argv) {
  // A write past the file-size limit then fails with EFBIG and its temporary file is removed.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    registerStartupSteps();
    RunStartup();
    // One manager for the whole process; it is read before the command line is looked at.
    config::ConfigManager cfg;
    cfg.Init();
    // Requests made before the dispatcher runs (Before hooks) are dumped too.
    net::SetDebugDump(cfg.GetDebug());
    App app = MakeCliApp(cfg);
    int status = app.Run(std::vector<std::string>(argv, argv + argc));
    if (status == 0 && logging::CommandFailed()) status = 1;
    return status;
  } catch (const std::exception& e) {
    util::Println("Error processing command : ", std::string(e.what()));
    return 1;
  }
}

}  // namespace zarn::cli
