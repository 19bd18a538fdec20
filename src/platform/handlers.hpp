#pragma once
// The handler table of the platform subsystem: the platform commands on the device and the
// north-bound gateway commands (log services, object-store policies, provisioning records,
// gateway metrics).
#include "dispatch/command_map.hpp"

namespace zarn::platform {

const dispatch::HandlerTable& Handlers();
// Makes the dispatcher run the gateway set-up before the gateway commands (a start-up step).
void InstallGatewaySetUp();

}  // namespace zarn::platform
