#pragma once
// The handler table of the application, service, cartridge and layer commands.
#include "dispatch/command_map.hpp"

namespace zarn::device {

// Every row needs the device: the API-prefix probe runs first when the profile has none.
const dispatch::HandlerTable& Handlers();

}  // namespace zarn::device
