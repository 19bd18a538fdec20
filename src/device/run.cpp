#include "device/run.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "device/console.hpp"
#include "dispatch/device_session.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device {

namespace {

const char* const NOTFOUND = "NOTFOUND";

std::string groupPrefix(const std::string& command) {
  return command.find("application-") != std::string::npos ? "application-" : "service-";
}

// The state the device reports for the application id.
util::Result<std::string> probeState(config::ConfigManager& cfg, const std::string& prefix, const std::string& id) {
  auto& log = logging::Log();
  log.Debugln("Checking to see if an App with given appid already exists on the device");
  auto resp = GetAppOrServiceInfoResp(cfg, prefix + "info", id);
  if (!resp) {
    log.Errorln("Unable to check if an app with appid " + id + " already exists on the device");
    return std::string(NOTFOUND);
  }
  switch (resp->status) {
    case 200: {
      auto value = util::DecodeFirstJsonValue(resp->body);
      if (!value) {
        log.Debugln("Unable to unmarshal response from the server");
      } else if (value->is_object()) {
        auto state = value->find("state");
        if (state == value->end() || !state->is_string()) {
          return util::Error::New("The device's record of " + id + " holds no state: run cannot choose a step");
        }
        log.Debugln("Found the App in ", state->get<std::string>(), " state");
        return state->get<std::string>();
      } else {
        // Answered as a state unknown: the run starts from the install, which decides.
        log.Warnln("Error while deserializing JSON response from server");
      }
      break;
    }
    case 401:
      return dispatch::NewAuthenticationError();
    case 404:
      log.Debugln("No App with given appid exists on the device");
      break;
    default:
      log.Debugln("Received an error response from the server");
      break;
  }
  return std::string(NOTFOUND);
}

struct Step {
  util::Error err;
  bool refused = false;  // the step printed a refusal
  bool done() const { return !err && !refused; }
};

// Runs one step with the failure mark cleared, so that its own refusal can be told; the
// command's mark is kept and joined by the step's.
Step runStep(const std::function<util::Error()>& step) {
  const bool before = logging::CommandFailed();
  logging::RestoreCommandFailed(false);
  Step s;
  s.err = step();
  s.refused = logging::CommandFailed();
  logging::RestoreCommandFailed(before || s.refused);
  return s;
}

}  // namespace

util::Error RunAppOrServiceHandler(config::ConfigManager& cfg, const std::string& command,
                                   const std::vector<std::string>& args, const RunOptions& options) {
  const std::string prefix = groupPrefix(command);
  const std::string id = args.empty() ? std::string() : args[0];
  // A service is installed before its id goes into a path: refused later, it would stay behind.
  dispatch::CheckSegment(id);
  std::string state = NOTFOUND;
  if (prefix == "application-") {
    auto probed = probeState(cfg, prefix, id);
    if (!probed) return probed.error();
    state = *probed;
  }
  const std::vector<std::string> rows = {NOTFOUND, "DEPLOYED", "ACTIVATED", "RUNNING"};
  size_t row = 0;
  while (row < rows.size() && rows[row] != state) ++row;
  if (row == rows.size()) return {};

  auto uninstall = [&] { logging::check(UninstallAppOrService(cfg, prefix + "uninstall", id)); };
  bool installed = false;
  bool activated = false;
  if (row <= 0) {
    Step s = runStep([&] { return InstallAppOrService(cfg, prefix + "install", args, options.install); });
    if (s.err) return s.err;
    installed = s.done();
  }
  if (row <= 1) {
    Step s = runStep([&] { return AppOrServiceStatusHandler(cfg, prefix + "activate", id, options.activate); });
    if (s.err) {
      if (installed) uninstall();
      return s.err;
    }
    activated = s.done();
  }
  if (row <= 2) {
    Step s = runStep([&] { return AppOrServiceStatusHandler(cfg, prefix + "start", id, ActivateOptions{}); });
    if (s.err) {
      if (activated) logging::check(AppOrServiceStatusHandler(cfg, prefix + "deactivate", id, ActivateOptions{}));
      if (installed) uninstall();
      return s.err;
    }
  }
  if (options.console) {
    util::Printf("Application %s is Running. Getting console access...\n", id);
    logging::check(GetAppOrServiceConsole(cfg, prefix + "console", id));
  }
  return {};
}

util::Error ReinstallAppOrService(config::ConfigManager& cfg, const std::string& command,
                                  const std::vector<std::string>& args, const InstallOptions& options) {
  const std::string prefix = groupPrefix(command);
  const std::string id = args.empty() ? std::string() : args[0];
  if (util::Error err = AppOrServiceStatusHandler(cfg, prefix + "stop", id, ActivateOptions{})) return err;
  if (util::Error err = UninstallAppOrService(cfg, prefix + "uninstall", id)) return err;
  return InstallAppOrService(cfg, prefix + "install", args, options);
}

}  // namespace zarn::device
