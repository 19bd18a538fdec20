#pragma once
// File names that a device reply chooses for a file written in the current folder: the name of
// an attachment's "Content-Disposition", and the checks of a plain name beside it. The platform
// downloads use the same routine.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarn::session {

// Whether a "Content-Disposition" value marks an attachment: "attachment" anywhere in it, in
// small letters as written.
bool IsAttachment(std::string_view disposition);

// The text after the last "/" once trailing "/" are removed ("a/b/" gives "b", "/" gives "").
std::string FinalComponent(std::string_view path);

// The name that an attachment's disposition gives, before the checks of AttachmentFileName (what
// a refusal can show): the "filename=" value as below, reduced to its final component; "" without
// "filename=".
std::string AttachmentName(std::string_view disposition);

// The local name of an attachment: the value after the first "filename=" up to the next ";",
// one pair of surrounding double quotes removed, reduced to its final component. A value
// without "filename=", and a name that is empty, ".", ".." or begins with "." (a device could
// replace ".bashrc"), are an error naming what was refused.
util::Result<std::string> AttachmentFileName(std::string_view disposition);

// A name of a file in the current folder made of the user's id and the device's name: one
// holding "/", and an empty name, "." and "..", are an error naming it.
util::Error CheckPlainFileName(std::string_view name);

}  // namespace zarn::session
