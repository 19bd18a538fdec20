#include "packaging/handlers.hpp"

#include "dispatch/keys.hpp"
#include "packaging/package_command.hpp"
#include "packaging/vm_package.hpp"

namespace zarn::packaging {

const dispatch::HandlerTable& Handlers() {
  using dispatch::Needs;
  static const dispatch::HandlerTable table = {
      {dispatch::keys::PACKAGE, Package, Needs::NoDevice},
      {dispatch::keys::VM_PACKAGE, VmPackage, Needs::NoDevice},
      {dispatch::keys::VM_PARSE, VmParse, Needs::NoDevice},
  };
  return table;
}

}  // namespace zarn::packaging
