#pragma once
// The command map (dispatch key -> handler) and the Dispatcher that every dispatching command
// goes through: global flags, API-prefix probe, token refresh with one retry, error logging,
// report.
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "dispatch/context.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::dispatch {

// A handler: the context (dispatch key, positional arguments, flags) and the configuration.
// Returns an AuthenticationError on a device 401 (the dispatcher refreshes the token and runs it
// once more), a Server500Error on a 500, a logging::Refused or logging::Unexpected error where
// the command is over (logging/outcome.hpp), any other error for other failures. It may run
// twice.
using Handler = std::function<util::Error(CommandContext&, config::ConfigManager&)>;

// What a handler needs before it runs.
enum class Needs {
  NoDevice,   // works offline: no API-prefix probe
  ApiPrefix,  // a device command: the API-prefix probe runs first when the profile has none
  Gateway,    // a north-bound gateway command: the gateway set-up (SetGatewaySetUp) runs first, on
              // the profile of the command, then the probe as for ApiPrefix
};

// One row of a subsystem's handler table.
struct HandlerRow {
  std::string key;
  Handler handler;
  Needs needs = Needs::ApiPrefix;
};
using HandlerTable = std::vector<HandlerRow>;

// A handler with one more parameter bound in its row (for example the kind, application or
// service), so that the handler need not parse it back from the key.
template <class P>
using BoundHandlerFn = util::Error (*)(CommandContext&, config::ConfigManager&, const P&);
template <class P>
struct BoundHandler {
  BoundHandlerFn<P> fn;
  P param;
  util::Error operator()(CommandContext& ctx, config::ConfigManager& cfg) const { return fn(ctx, cfg, param); }
};
template <class P>
Handler Bind(BoundHandlerFn<P> fn, std::type_identity_t<P> param) {
  return BoundHandler<P>{fn, std::move(param)};
}
// The parameter that Bind gave the handler, or null when it holds no parameter of type P: so
// that a table's rows can be checked against their keys.
template <class P>
const P* BoundParam(const Handler& handler) {
  const auto* bound = handler.target<BoundHandler<P>>();
  return bound ? &bound->param : nullptr;
}

// The command map: dispatch key -> row. Filled from the subsystems' tables at its first use
// (the first dispatch), so that a run that dispatches nothing builds none of them.
std::map<std::string, HandlerRow>& CommandMap();
// The tables, in the order their keys go into the map, added at the map's first use after this
// call; a later call replaces a source that has not been used yet.
using HandlerTableList = const std::vector<const HandlerTable*>& (*)();
void FillCommandMapOnFirstUse(HandlerTableList tables);
// Adds every row of the table; a key that the map already holds keeps its first row.
void RegisterTable(const HandlerTable& table);
// One row; it replaces an earlier row of its key (tests).
void RegisterHandler(const std::string& key, Handler handler, Needs needs = Needs::ApiPrefix);

// What a command needs of the device, which dispatch reaches only through this hook (the session
// library below the subsystems provides it; a start-up step sets it): the API-prefix probe before
// a device row whose profile has none, and the token refresh after a rejected token, before the
// one rerun. A null routine skips its step. An error of the probe or of the refresh ends the
// command there: the handler does not run (again). The refresh's errors that were not printed
// when made are logged after "Unable to get access token".
struct DeviceAccess {
  util::Error (*probeApiPrefix)(config::ConfigManager& cfg) = nullptr;
  util::Error (*refreshToken)(config::ConfigManager& cfg) = nullptr;
};
void SetDeviceAccess(DeviceAccess access);

// The gateway set-up on the profile that the command will use (the global flag "profile" as given).
// Returns none, or the error that ends the command (a logging::Refused or logging::Unexpected,
// printed when made): the handler does not run. Dispatch knows no gateway: the platform's
// start-up step sets it.
using GatewaySetUp = util::Error (*)(config::ConfigManager& cfg, const std::string& profile);
// The set-up that the dispatcher runs once before a Gateway row; null runs none.
void SetGatewaySetUp(GatewaySetUp setUp);

// Runs the handler of ctx.Name() on the profile of the global flag "profile" (ProfileOverride).
// Returns the handler's error, or the "Cannot process command : " error for a key that the map
// lacks. After a rejected token and a new one obtained, the handler runs once more and the result
// is that second run's error (none when it succeeded); a failed refresh is the result itself. A
// Refused or Unexpected result is not printed again. The report's "success" and the exit status
// both come from the returned error alone: the report says it once (logging::NameFailureInReport),
// just before it is printed, after every other line of the command.
util::Error Dispatcher(CommandContext& ctx, config::ConfigManager& cfg);

// What a command that ran through still fails with; none: it succeeded. A flag read that its
// command lacks (ctx; null for a command that the dispatcher does not run), then the data of an
// invalid configuration file that could not be backed up, which the command ran on. The
// dispatcher asks it for its commands, the entry point for the others.
util::Error LateFailure(const config::ConfigManager& cfg, const CommandContext* ctx);

}  // namespace zarn::dispatch
