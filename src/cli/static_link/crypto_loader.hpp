#pragma once
// The static executable's own libcrypto: opened at run time, not mapped at start.
#include "util/error.hpp"

namespace zarn::cli {

// Opens libcrypto and resolves every function the tool calls; the error names the library and
// the package that provides it. Loads once: later calls give the first outcome.
util::Error CryptoLibraryCheck();

}  // namespace zarn::cli
