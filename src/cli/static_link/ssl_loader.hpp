#pragma once
// The static executable's own libssl: opened at the first WebSocket connection, not mapped at start.
#include "util/error.hpp"

namespace zarn::cli {

// Opens libssl and resolves every function the WebSocket client's TLS calls; the error names the
// library and the package that provides it. Loads once: later calls give the first outcome.
util::Error SslLibraryCheck();

}  // namespace zarn::cli
