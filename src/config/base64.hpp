#pragma once
// Standard base64 (with padding) for the stored credentials.
#include <string>

#include "util/error.hpp"

namespace zarn::config {

std::string Base64Encode(const std::string& data);
// Strict decoding; line ends are skipped. Fails with the offset of the first bad byte.
util::Result<std::string> Base64Decode(const std::string& text);

}  // namespace zarn::config
