#include "packaging/handlers.hpp"

#include "packaging/package_command.hpp"
#include "packaging/vm_package.hpp"

namespace zarn::packaging {

const dispatch::HandlerTable& Handlers() {
  using dispatch::Needs;
  static const dispatch::HandlerTable table = {
      {"package", Package, Needs::NoDevice},
      {"vm-package", VmPackage, Needs::NoDevice},
      {"vm-parse", VmParse, Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::packaging
