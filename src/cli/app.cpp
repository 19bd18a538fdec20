#include "cli/app.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/context_adapter.hpp"
#include "cli/handlers.hpp"
#include "cli/startup.hpp"
#include "cli/tree/tree.hpp"
#include "config/config_manager.hpp"
#include "dispatch/command_map.hpp"
#include "device/handlers.hpp"
#include "docker/handlers.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "logging/signals.hpp"
#include "net/http_client.hpp"
#include "packaging/handlers.hpp"
#include "platform/handlers.hpp"
#include "session/token_service.hpp"

namespace zarn::cli {

namespace {

util::Error (*g_workLibraryCheck)() = nullptr;

// Work that may take long or ask something gets the clean-ups on an ending signal, and the
// libraries it needs first: without them the command ends there, its reason on standard error.
int beforeWork() {
  logging::StartSignalWatcher();
  if (g_workLibraryCheck == nullptr) return 0;
  util::Error err = g_workLibraryCheck();
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::fflush(stderr);
  return 1;
}

void registerStartupSteps() {
  RegisterFoundationSteps();
  // The long help texts are constant-initialised, so their step needs no routine.
  // The tables are built at the first dispatch: help, the version and completion need none.
  RegisterStartupStep(StartupStep::CommandMapFill, [] { dispatch::FillCommandMapOnFirstUse(HandlerTables); });
  RegisterStartupStep(StartupStep::DeviceAccess, session::InstallDeviceAccess);
  RegisterStartupStep(StartupStep::GatewaySetUp, platform::InstallGatewaySetUp);
}

int run(int argc, char** argv) {
  registerStartupSteps();
  RunStartup();
  // One manager for the whole process; it is read before the command line is looked at.
  config::ConfigManager cfg;
  // An invalid file that could not be backed up lets the command run on its data, failed.
  const util::Error initFailure = cfg.Init();
  if (!initFailure.Is<logging::StepRefused>()) logging::check(initFailure);
  // Requests made before the dispatcher runs (Before hooks) are dumped too.
  net::SetDebugDump(cfg.GetDebug());
  App app = MakeCliApp(cfg);
  int status = app.Run(std::vector<std::string>(argv, argv + argc));
  // A command that the dispatcher ran has asked already.
  if (status == 0 && dispatch::LateFailure(cfg, nullptr)) status = 1;
  return status;
}

}  // namespace

void SetWorkLibraryCheck(util::Error (*check)()) { g_workLibraryCheck = check; }

// Listed by hand: a static-library link drops self-registration.
const std::vector<const dispatch::HandlerTable*>& HandlerTables() {
  static const std::vector<const dispatch::HandlerTable*> tables = {
      &FrontEndHandlers(), &packaging::Handlers(), &docker::Handlers(), &device::Handlers(), &platform::Handlers(),
  };
  return tables;
}

App MakeCliApp(config::ConfigManager& cfg) {
  tree::Bindings bindings;
  bindings.cfg = &cfg;
  bindings.dispatch = [&cfg](Context& ctx) { return DispatchCommand(ctx, cfg); };
  App app = tree::MakeApp(bindings);
  app.beforeWork = beforeWork;
  return app;
}

int Main(int argc, char** argv) {
  // A write past the file-size limit then fails with EFBIG and its temporary file is removed.
  std::signal(SIGXFSZ, SIG_IGN);
  // First, before any thread starts: the ending signals go to the clean-up watcher.
  logging::InstallSignalHandling();
  int status = logging::RunToExit([&] { return run(argc, argv); });
  // What the command printed is its result (in non-interactive mode, its report): a write to
  // standard output that failed leaves the caller without it, so the command did not succeed.
  if (status == 0 && std::ferror(stdout)) {
    std::fprintf(stderr, "Error: Unable to write to standard output\n");
    std::fflush(stderr);
    status = 1;
  }
  return status;
}

}  // namespace zarn::cli
