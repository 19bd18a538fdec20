#pragma once
// The command map (dispatch key -> handler) and the Dispatcher that every dispatching command
// goes through: global flags, API-prefix probe, token refresh with one retry, error logging,
// report.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dispatch/context.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::dispatch {

// A handler: context, configuration, positional arguments, dispatch key. Returns an
// AuthenticationError on a device 401 (the dispatcher refreshes the token and runs it once
// more), a Server500Error on a 500, any other error for other failures. It may run twice.
using Handler = std::function<util::Error(CommandContext&, config::ConfigManager&, const std::vector<std::string>&,
                                          const std::string&)>;

std::map<std::string, Handler>& CommandMap();
void RegisterHandler(const std::string& key, Handler handler);

// Runs the handler of ctx.Name(). Returns the handler's error, or the "Cannot process command : "
// error for a key that the map lacks. After a rejected token the handler runs once more and the
// result is that second run's error (none when it succeeded).
util::Error Dispatcher(CommandContext& ctx, config::ConfigManager& cfg);

}  // namespace zarn::dispatch
