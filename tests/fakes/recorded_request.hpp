#pragma once
// The method, target, query, parameters and headers of a request as a fake server received it
// (the body is left to the caller, which may stream it).
#include <httplib.h>

#include "fakes/fake_server.hpp"

namespace zarn::fakes {

RecordedRequest RecordRequestHead(const httplib::Request& req);

}  // namespace zarn::fakes
