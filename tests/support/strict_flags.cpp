// Linked into every test binary: a handler that reads a flag its command does not declare fails
// the running test instead of logging an error line.
#include <gtest/gtest.h>

#include "dispatch/context.hpp"

namespace {

const bool installed = [] {
  zarn::dispatch::SetUndeclaredFlagHook([](const std::string& key, const std::string& flag) {
    ADD_FAILURE() << "the handler of \"" << key << "\" reads the undeclared flag \"" << flag << "\"";
  });
  return true;
}();

}  // namespace
