#pragma once
// The handler table of the front end's own dispatching commands.
#include "dispatch/command_map.hpp"

namespace zarn::cli {

// "showguide", which serves the reference guide and needs no device.
const dispatch::HandlerTable& FrontEndHandlers();

}  // namespace zarn::cli
