#pragma once
// The handler table of the packaging commands.
#include "dispatch/command_map.hpp"

namespace zarn::packaging {

// "package", "vm-package" and "vm-parse": none of them talks to a device.
const dispatch::HandlerTable& Handlers();

}  // namespace zarn::packaging
