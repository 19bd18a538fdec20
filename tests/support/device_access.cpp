// Linked into every test binary: the dispatcher probes the API prefix and refreshes a rejected
// token as the tool's start-up step makes it do, also where a test dispatches without start-up.
#include "session/token_service.hpp"

namespace {

const bool installed = [] {
  zarn::session::InstallDeviceAccess();
  return true;
}();

}  // namespace
