// Linked into every test binary: libcurl is loaded before the tests run, as when the binaries
// linked it, so that what a test measures of its first request (peak memory) leaves out the
// loading of the library. Where it cannot be loaded the first request reports why.
#include "net/curl_loader.hpp"

namespace {

const bool loaded = [] { return !zarn::net::LoadCurl(); }();

}  // namespace
