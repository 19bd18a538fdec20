#pragma once
// Steps of the handlers that list files on the device and download them, shared by the device
// and platform commands. These print the handlers' own lines.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "session/download.hpp"
#include "util/error.hpp"

namespace zarn::session {

// The elements of a listing that must be a JSON array, null holding none. Any other body is a
// logging::Unexpected error: "<what> of the device is no JSON array".
util::Result<nlohmann::json> JsonArrayOrNull(std::string_view body, const std::string& what);

// A streamed download that did not end with its reply: a file that could not be made prints
// saveLine and the file and returns saveError; a body cut off after its head prints the read
// line and returns "Error reading response body!"; a failure before any reply is a
// logging::Unexpected error.
util::Error StreamFailure(const session::StreamedReply& streamed, const std::string& saveLine, const char* saveError);

}  // namespace zarn::session
