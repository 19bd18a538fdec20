#pragma once
// Pieces shared by the layered packaging, the package input and the envelope builder: their
// time-stamped work folders and the rule for links in trees that come from outside.
#include <sys/types.h>

#include <string>

#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace zarn::docker {

// A new folder in parent named by the local time (YYYYMMDDhhmmss) and the nanoseconds within the
// second, private unless another mode (before the umask) is given. Its path is parent joined
// with the name; it is in the clean-up registry from the moment it exists until the TempName
// ends, so the caller registers its own removal while holding it.
util::Result<util::TempName> MakeStampedDir(const std::string& parent, mode_t mode = 0700);

// path must be a regular file, or a link that leads to a regular file inside root; the result
// is what to read. Anything else is an error naming path.
util::Result<std::string> RegularFileInside(const std::string& root, const std::string& path);

// Every link below the folder tree (itself no link) must lead to a regular file inside it; the
// first one that does not is an error naming it.
util::Error CheckLinksInsideTree(const std::string& tree);

}  // namespace zarn::docker
