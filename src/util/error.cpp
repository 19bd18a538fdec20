/*
 * Prints the error a caller left untested to stderr, then aborts without unwinding the stack.
 */
#include "util/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarn::util {

void ResultReadAfterError(const Error& error) {
  std::fprintf(stderr, "internal error: a result was read after its error: %s\n", error.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zarn::util
