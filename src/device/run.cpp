#include "device/run.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "device/console.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device {

namespace {

const char* const NOTFOUND = "NOTFOUND";
// Kept in the rerun memory once a run is about to send a step of its own (the upload included),
// so that its rerun reads the state the device reports, a service's too. A 401 that came before
// (a capability read, the dependency walk) leaves the id as the first run found it: that rerun
// goes on as a first run.
const char* const SENT = "sent";

// The state the device reports for the id. In a first run, a state not read is answered as no
// state, so that the run starts from the install, which decides; a failed request is kept in
// `unanswered` (a logging::StepRefused), so that a run that went on to its end still fails. A
// rerun after a sent step ends instead: the device may have taken any step sent, and only the
// device tells which.
util::Result<std::string> probeState(config::ConfigManager& cfg, Kind kind, const std::string& id, bool rerun,
                                     util::Error& unanswered) {
  auto& log = logging::Log();
  const bool app = kind == Kind::Application;
  const std::string noun = app ? "App" : "Service";
  const std::string unchecked = std::string("Unable to check if ") +
                                (app ? "an app with appid " : "a service with id ") + id +
                                " already exists on the device\n";
  auto unread = [&]() -> util::Result<std::string> {
    if (rerun) return logging::Refuse(unchecked);
    return std::string(NOTFOUND);
  };
  log.Debugln(std::string("Checking to see if ") + (app ? "an App with given appid" : "a Service with given id") +
              " already exists on the device");
  auto resp = GetAppOrServiceInfoResp(cfg, kind, id);
  if (!resp) {
    if (!rerun) unanswered = logging::Refuse<logging::StepRefused>(unchecked);
    return unread();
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
        log.Debugln("Found the " + noun + " in ", state->get<std::string>(), " state");
        return state->get<std::string>();
      } else {
        log.Warnln("Error while deserializing JSON response from server");
      }
      break;
    }
    case 401:
      return dispatch::NewAuthenticationError();
    case 404:
      log.Debugln(std::string(app ? "No App with given appid" : "No Service with given id") + " exists on the device");
      return std::string(NOTFOUND);
    default:
      log.Debugln("Received an error response from the server");
      break;
  }
  return unread();
}

// Runs one step: whether it was done, false when the device refused it. A refusal is kept for
// the command's end and the run goes on; any other error comes back.
util::Result<bool> runStep(session::KeptRefusal& kept, const std::function<util::Error()>& step) {
  util::Error err = step();
  const bool refused = err.Is<session::RequestRefused>();
  if (util::Error other = kept.Keep(std::move(err))) return other;
  return !refused;
}

}  // namespace

util::Error RunAppOrServiceHandler(config::ConfigManager& cfg, Kind kind, const RunOptions& options) {
  const std::string& id = options.install.id;
  // A service is installed before its id goes into a path: refused later, it would stay behind.
  if (util::Error refused = session::CheckSegment(id)) return refused;
  std::string state = NOTFOUND;
  util::Error unanswered;
  // A rerun after a step was sent goes on from the state the device reports, for a service
  // too: the device may have taken a step whose reply was a 401, or a take-back may have undone
  // one.
  const bool rerun = options.completed != nullptr && options.completed->count(SENT) > 0;
  auto sending = [&options] {
    if (options.completed != nullptr) options.completed->insert(SENT);
  };
  if (kind == Kind::Application || rerun) {
    auto probed = probeState(cfg, kind, id, rerun, unanswered);
    if (!probed) return probed.error();
    state = *probed;
  }
  const std::vector<std::string> rows = {NOTFOUND, "DEPLOYED", "ACTIVATED", "RUNNING"};
  size_t row = 0;
  while (row < rows.size() && rows[row] != state) ++row;
  if (row == rows.size()) return {};

  // A clean-up step's own failure ends the command as unexpected; one that ends it as it came.
  auto handedUp = [](const util::Error& err) { return logging::FailUnexpected(err); };
  session::KeptRefusal kept;
  // A run that went on to its end: the device's first refusal, or the probe that failed.
  auto ranThrough = [&](util::Error err) {
    err = kept.Or(std::move(err));
    return err ? err : unanswered;
  };
  // What a first run of this command installed or activated is its own to take back too; the
  // state the device reports alone chooses the steps.
  auto tookBefore = [&](const char* step) { return options.completed != nullptr && options.completed->count(step); };
  auto took = [&](const char* step, const util::Result<bool>& s) {
    const bool done = s.ok() && *s;
    if (done && options.completed != nullptr) options.completed->insert(step);
    return done;
  };
  // An undo step that succeeded takes its step out of the memory: a rerun after a 401 later in
  // the take-back owns only what is still done.
  auto undo = [&](const char* step, util::Error err) {
    if (!err && options.completed != nullptr) options.completed->erase(step);
    return handedUp(kept.Keep(std::move(err)));
  };
  auto uninstall = [&] { return undo("install", UninstallAppOrService(cfg, kind, id)); };
  bool installed = tookBefore("install");
  bool activated = tookBefore("activate");
  if (row <= 0) {
    auto s = runStep(kept, [&] { return InstallAppOrService(cfg, kind, options.install, sending); });
    if (!s) return s.error();
    installed = took("install", s);
  }
  if (row <= 1) {
    sending();
    auto s = runStep(kept, [&] { return AppOrServiceStatusHandler(cfg, {kind, "activate"}, id, options.activate); });
    if (!s) {
      if (logging::EndsCommand(s.error())) return s.error();
      if (installed) {
        if (util::Error failed = uninstall()) return failed;
      }
      return s.error();
    }
    activated = took("activate", s);
  }
  if (row <= 2) {
    sending();
    auto s = runStep(kept, [&] { return AppOrServiceStatusHandler(cfg, {kind, "start"}, id, ActivateOptions{}); });
    if (!s) {
      if (logging::EndsCommand(s.error())) return s.error();
      if (activated) {
        if (util::Error failed =
                undo("activate", AppOrServiceStatusHandler(cfg, {kind, "deactivate"}, id, ActivateOptions{}))) {
          return failed;
        }
      }
      if (installed) {
        if (util::Error failed = uninstall()) return failed;
      }
      return s.error();
    }
  }
  if (options.console) {
    util::Printf("Application %s is Running. Getting console access...\n", id);
    return ranThrough(handedUp(GetAppOrServiceConsole(cfg, {kind, "console"}, id)));
  }
  return ranThrough({});
}

util::Error ReinstallAppOrService(config::ConfigManager& cfg, Kind kind, const InstallOptions& options,
                                  std::set<std::string>& completed) {
  const std::string& id = options.id;
  // Each step goes on after the device refused the one before; the first refusal is the result.
  session::KeptRefusal kept;
  // A rerun after a 401 does not send again what the first run took.
  auto step = [&](const char* name, const std::function<util::Error()>& send) {
    if (completed.count(name)) return util::Error{};
    util::Error err = send();
    if (!err) completed.insert(name);
    return kept.Keep(std::move(err));
  };
  if (util::Error err = step("stop", [&] { return AppOrServiceStatusHandler(cfg, {kind, "stop"}, id, {}); })) {
    return err;
  }
  if (util::Error err = step("uninstall", [&] { return UninstallAppOrService(cfg, kind, id); })) return err;
  return kept.Or(InstallAppOrService(cfg, kind, options));
}

}  // namespace zarn::device
