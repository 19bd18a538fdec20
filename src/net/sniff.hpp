#pragma once
// Content-type sniffing by the MIME Sniffing algorithm's rules for an unknown type (scriptable
// types not sniffed): "application/x-gzip" for gzip, "application/octet-stream" for tar and
// other binary data, "text/plain; charset=utf-8" for text and for empty data.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarn::net {

// Looks at the first 512 bytes of data at most.
std::string SniffContentType(std::string_view data);

// Sniffs the first 512 bytes of a file (all of it when shorter). Errors: the file's size cannot
// be had, it cannot be opened, or fewer bytes than its size said could be read.
util::Result<std::string> DetectFileContentType(const std::string& path);

}  // namespace zarn::net
